#include "terminal.h"

#include <io.h>
#include <windows.h>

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

void IgnoreBrokenPipe()
{
    // Windows has no SIGPIPE: a write to a closed pipe fails.
}

} // namespace tarnel::cli
