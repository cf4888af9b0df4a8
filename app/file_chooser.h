#pragma once

#include <QString>

#include <optional>

class QWidget;

namespace tarnel {

// The open-file dialog of "Choose firmware". The window asks through this
// interface, so a test can answer it itself.
class FileChooser
{
public:
    virtual ~FileChooser() = default;
    // The chosen file's full path, or nullopt when the operator cancelled.
    virtual std::optional<QString> ChooseFile(QWidget* owner) = 0;
};

// The real dialog: every file listed, modal over the window.
class QtFileChooser : public FileChooser
{
public:
    std::optional<QString> ChooseFile(QWidget* owner) override;
};

} // namespace tarnel
