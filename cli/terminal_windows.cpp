#include "terminal.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

namespace tarnel::cli {

namespace {

HANDLE ConsoleOf(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
}

} // namespace

bool IsTerminal(std::FILE* stream)
{
    DWORD mode = 0;
    const HANDLE console = ConsoleOf(stream);
    if (::_isatty(::_fileno(stream)) == 0 || !::GetConsoleMode(console, &mode))
        return false;
    // The display moves the cursor with escape sequences, which a console takes once asked to.
    return ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

TerminalSize SizeOf(std::FILE* stream)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(ConsoleOf(stream), &info))
        return {};
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    return columns > 0 ? TerminalSize{columns, rows} : TerminalSize{};
}

bool WriteText(std::FILE* stream, const QString& text)
{
    std::fflush(stream);
    const HANDLE console = ConsoleOf(stream);
    DWORD mode = 0;
    if (::GetConsoleMode(console, &mode)) {
        // The console takes UTF-16 whatever its code page: Chinese names and "！" read right on an
        // English Windows too.
        const auto* wide = reinterpret_cast<const wchar_t*>(text.utf16());
        qsizetype left = text.size();
        while (left > 0) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<qsizetype>(left, 8192));
            if (!::WriteConsoleW(console, wide, chunk, &written, nullptr) || written == 0) {
                errno = EIO;
                return false;
            }
            wide += written;
            left -= written;
        }
        return true;
    }
    // A pipe or a file gets UTF-8, as on Linux, whatever the system's code page.
    const QByteArray bytes = text.toUtf8();
    const std::size_t written = std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    return std::fflush(stream) == 0 && written == static_cast<std::size_t>(bytes.size());
}

void IgnoreBrokenPipe()
{
    // Windows has no SIGPIPE: a write to a closed pipe fails.
}

} // namespace tarnel::cli
