/*
 * Ties the window to Win32: it extends the system menu and picks its commands out of native
 * messages, decodes GB18030 through the system code page, prints to a console, pipe or file, and
 * moves the process out of a program folder it cannot write to. The id given to
 * AddAboutToSystemMenu comes back through SystemMenuCommand. For the folder,
 * MoveToWritableWorkingFolder probes and acts, while WorkingFolderToUse decides from its arguments
 * alone.
 */
#include "window_platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryFile>
#include <QWidget>

#include <windows.h>

#include <string>

namespace tarnel {

bool AddAboutToSystemMenu(QWidget* window, const QString& text, unsigned id)
{
    // FALSE asks for the window's own modifiable copy of the menu; TRUE would reset it to the
    // default one.
    HMENU menu = ::GetSystemMenu(reinterpret_cast<HWND>(window->winId()), FALSE);
    if (menu == nullptr)
        return false;
    const std::wstring item = text.toStdWString();
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, id, item.c_str());
    return true;
}

bool HasSystemMenu()
{
    return true;
}

std::optional<unsigned> SystemMenuCommand(const QByteArray& eventType, const void* message)
{
    if (eventType != "windows_generic_MSG" && eventType != "windows_dispatcher_MSG")
        return std::nullopt;
    // The cast holds only after the check above: for these two event types Qt passes a MSG.
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message != WM_SYSCOMMAND)
        return std::nullopt;
    // The low four bits are still in the value, so a caller masks them before comparing: 0x0013 &
    // 0xFFF0 gives 0x0010.
    return static_cast<unsigned>(msg->wParam);
}

std::optional<QString> FromGb18030(const QByteArray& bytes)
{
    constexpr UINT kGb18030 = 54936;
    // MultiByteToWideChar fails on a length of zero, which would look like a missing code page.
    if (bytes.isEmpty())
        return QString();
    const int size = static_cast<int>(bytes.size());
    // The call without a buffer only measures; the second one fills. With an explicit length the
    // count includes no terminator.
    const int wide = ::MultiByteToWideChar(kGb18030, 0, bytes.constData(), size, nullptr, 0);
    if (wide <= 0)
        return std::nullopt;
    std::wstring text(static_cast<std::size_t>(wide), L'\0');
    ::MultiByteToWideChar(kGb18030, 0, bytes.constData(), size, text.data(), wide);
    return QString::fromStdWString(text);
}

void PrintAnswer(const QString& text, bool error)
{
    const DWORD which = error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE;
    HANDLE out = ::GetStdHandle(which);
    // Typed in a command prompt, the program has no standard handles: it takes the prompt's console.
    const bool none = out == nullptr || out == INVALID_HANDLE_VALUE || ::GetFileType(out) == FILE_TYPE_UNKNOWN;
    const bool attached = none && ::AttachConsole(ATTACH_PARENT_PROCESS);
    if (attached)
        out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    else if (none)
        return;
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    DWORD mode = 0;
    DWORD written = 0;
    // GetConsoleMode succeeds only on a console, which takes UTF-16 whatever its code page; a pipe
    // or file gets UTF-8 bytes below.
    if (::GetConsoleMode(out, &mode)) {
        // The prompt does not wait for a windowed program and has shown its next line: begin below it.
        const QString shown = (attached ? QStringLiteral("\n") : QString()) + text;
        ::WriteConsoleW(out, reinterpret_cast<const wchar_t*>(shown.utf16()), static_cast<DWORD>(shown.size()),
                        &written, nullptr);
        return;
    }
    const QByteArray bytes = text.toUtf8();
    ::WriteFile(out, bytes.constData(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

QString WorkingFolderToUse(const QString& current, const QString& programFolder, bool currentWritable,
                           const QString& documents)
{
    if (currentWritable || documents.isEmpty())
        return {};
    // Only the program's own folder is left. Case and a trailing slash do not matter:
    // C:/Tools/Tarnel equals c:/tools/tarnel/.
    if (QDir::cleanPath(current).compare(QDir::cleanPath(programFolder), Qt::CaseInsensitive) != 0)
        return {};
    return QDir::cleanPath(documents + QStringLiteral("/Tarnel"));
}

QString MoveToWritableWorkingFolder()
{
    const QString current = QDir::currentPath();
    // Only a file made there tells: the folder's attributes say nothing of its access rules.
    QTemporaryFile probe(current + QStringLiteral("/.tarnel-write-probe-XXXXXX"));
    const bool writable = probe.open();
    probe.remove();
    QString target = WorkingFolderToUse(current, QCoreApplication::applicationDirPath(), writable,
                                        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    // mkpath also succeeds on a folder that exists. If a step fails, the current folder stays as
    // it was.
    if (target.isEmpty() || !QDir().mkpath(target) || !QDir::setCurrent(target))
        return {};
    return target;
}

} // namespace tarnel
