/*
 * Shows modal message boxes and keeps the application title.
 */
#include "message_boxes.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace tarnel {

namespace {

// A function-local static, so the title is constructed at first use.
QString& StoredTitle()
{
    static QString title;
    return title;
}

} // namespace

void QtMessageBoxes::Show(QWidget* owner, const QString& text, const QString& caption, BoxIcon icon)
{
    const QMessageBox::Icon qtIcon = icon == BoxIcon::Warning    ? QMessageBox::Warning
                                     : icon == BoxIcon::Critical ? QMessageBox::Critical
                                                                 : QMessageBox::NoIcon;
    QMessageBox box(qtIcon, caption, text, QMessageBox::Ok, owner);
    box.setWindowModality(Qt::ApplicationModal);
    // Runs a nested event loop until the box is closed, so the box can live on the stack.
    box.exec();
}

QString AppTitle()
{
    // Until a title is set, it is derived from the program path on each call; without an
    // application object the result is empty.
    if (StoredTitle().isEmpty() && QCoreApplication::instance() != nullptr)
        return QFileInfo(QCoreApplication::arguments().value(0)).completeBaseName();
    return StoredTitle();
}

void SetAppTitle(const QString& title)
{
    StoredTitle() = title;
}

} // namespace tarnel
