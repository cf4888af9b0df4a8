#pragma once

#include <QString>

class QWidget;

namespace tarnel {

enum class BoxIcon
{
    None,
    Warning,  // the exclamation icon
    Critical, // the stop icon
};

// Modal message boxes with an OK button only. The window shows every report
// through this interface, so a test can answer the boxes itself.
class MessageBoxes
{
public:
    virtual ~MessageBoxes() = default;
    // Returns when the operator has closed the box.
    virtual void Show(QWidget* owner, const QString& text, const QString& caption, BoxIcon icon) = 0;
};

// Real QMessageBox boxes.
class QtMessageBoxes : public MessageBoxes
{
public:
    void Show(QWidget* owner, const QString& text, const QString& caption, BoxIcon icon) override;
};

// The application title: the executable's file name without its extension.
// It is the caption of every box that names none.
QString AppTitle();
void SetAppTitle(const QString& title);

} // namespace tarnel
