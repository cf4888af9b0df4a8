/*
 * Answers for the terminal through POSIX calls, with a flushed write in the locale's encoding and
 * SIGPIPE ignored for the whole process.
 */
#include "terminal.h"

#include <csignal>

#include <sys/ioctl.h>
#include <unistd.h>

namespace tarnel::cli {

bool IsTerminal(std::FILE* stream)
{
    return ::isatty(::fileno(stream)) == 1;
}

TerminalSize SizeOf(std::FILE* stream)
{
    winsize size{};
    // Zero columns count as unknown too: the caller gets the defaults, 80 columns and 0 rows.
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return {};
    return {size.ws_col, size.ws_row};
}

bool WriteText(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    const std::size_t written = std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    // fwrite may only fill the buffer, so a failed write can first show at the flush.
    return std::fflush(stream) == 0 && written == static_cast<std::size_t>(bytes.size());
}

void IgnoreBrokenPipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace tarnel::cli
