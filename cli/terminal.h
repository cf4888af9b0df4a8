#pragma once

#include <QString>

#include <cstdio>

// What the progress display asks of the terminal: terminal_posix.cpp, terminal_windows.cpp.
namespace tarnel::cli {

struct TerminalSize
{
    int columns = 80;
    int rows = 0; // 0: unknown
};

// True when `stream` is a terminal (a console on Windows), which then also takes the display's
// cursor movements.
bool IsTerminal(std::FILE* stream);
// Asked at every redraw, so that the display follows a resize at once; the defaults when unknown.
TerminalSize SizeOf(std::FILE* stream);
// Writes `text` and flushes: to a Windows console as UTF-16, so that every character reads right
// whatever the console's code page; to a pipe or a file as UTF-8 (on POSIX: the locale's encoding).
// False when the stream did not take all of it; errno then says why where the C library knows.
bool WriteText(std::FILE* stream, const QString& text);
// A reader that goes away (a closed pipe) makes a write fail instead of ending the process.
void IgnoreBrokenPipe();

} // namespace tarnel::cli
