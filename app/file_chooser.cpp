#include "file_chooser.h"

#include <QFileDialog>
#include <QFileInfo>

namespace tarnel {

std::optional<QString> QtFileChooser::ChooseFile(QWidget* owner)
{
    // No filter: every file is listed.
    const QString path = QFileDialog::getOpenFileName(owner);
    if (path.isEmpty())
        return std::nullopt;
    return QFileInfo(path).absoluteFilePath();
}

} // namespace tarnel
