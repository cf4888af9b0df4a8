#pragma once

#include <QLocale>
#include <QProgressBar>
#include <QString>

namespace tarnel {

// The transfer's progress bar. It moves after every chunk, and at every move
// QProgressBar asks for its text (to see whether its drawing changes), which
// formats a number each time; with the default format the text is only the
// percentage, so it is made again only when the percentage changes. What the
// bar shows and its text stay exactly QProgressBar's.
class CProgressBar : public QProgressBar
{
public:
    using QProgressBar::QProgressBar;
    QString text() const override;

    // Moves the bar to `position` when that changes what it draws (its filled width, in the
    // device's pixels) or its percentage, which is what assistive technology reads out; at
    // its ends always. Between such steps setValue would only cost time: its value-changed
    // signal, accessibility event and repaint check come at every call.
    void Follow(int position);

private:
    mutable int m_percent = -1;
    mutable int m_minimum = 0;
    mutable int m_maximum = 0;
    mutable QLocale m_locale;
    mutable QString m_text;
};

} // namespace tarnel
