#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QWidget;

// What the window does differently per platform: window_platform_windows.cpp on Windows,
// window_platform_other.cpp elsewhere.
namespace tarnel {

// Appends the About item (`text`, command `id`) to the window's own system menu; false where the
// platform gives no system menu to extend, so that the item lives in the window's context menu.
bool AddAboutToSystemMenu(QWidget* window, const QString& text, unsigned id);
// True where AddAboutToSystemMenu puts the item into a real system menu.
bool HasSystemMenu();
// The command of a system-menu message the window received (its low four bits are the
// system's own); nullopt for any other message.
std::optional<unsigned> SystemMenuCommand(const QByteArray& eventType, const void* message);
// GB18030 text (what panels of the Chinese code page send) as a string: Qt's decoder where it offers
// one, Windows' code page 54936 on Windows (Qt there is built without ICU); nullopt where neither is.
std::optional<QString> FromGb18030(const QByteArray& bytes);

// Prints the answer to --help or --version on standard output (`error`: standard error). A Windows
// program of the window subsystem has no console of its own: it writes to the console of the
// command prompt it was typed in, or to the pipe or file its output goes to.
void PrintAnswer(const QString& text, bool error);

// Where the window works (and batch setting finds default.ini): started in its own program
// folder, which the operator cannot write to once installed, it works in Documents\Tarnel instead,
// made when missing. Elsewhere the folder it was started in. Returns the folder it moved to, or
// an empty string when it stayed.
QString MoveToWritableWorkingFolder();
// The decision behind it: the folder to move to, or an empty string to stay.
QString WorkingFolderToUse(const QString& current, const QString& programFolder, bool currentWritable,
                           const QString& documents);

} // namespace tarnel
