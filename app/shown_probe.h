#pragma once

class QDialog;

namespace tarnel {

// For the installed-package test, and only when TARNEL_EXIT_WHEN_SHOWN is set
// in the environment: once `dialog` has been shown, print "window shown: " and
// its caption on standard output, then close it as Escape would.
void CloseWhenShownIfAsked(QDialog& dialog);

} // namespace tarnel
