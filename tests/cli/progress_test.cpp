#include "cli_fixture.h"
#include "json_schema.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace tarnel {

using cli_testing::Cli;
using cli_testing::CliRun;

// The progress display of tarnel-cli's Report, drawn by a probe process on a pseudo-terminal whose size the
// test sets (and changes), and read back through a small terminal model.
namespace {

// What a terminal of `width` columns makes of the bytes: the lines on screen, where the cursor is, and
// whether anything reached past the last column (which a terminal would wrap).
class Terminal
{
public:
    explicit Terminal(int width) : m_width(width) {}
    void Resize(int width) { m_width = width; }

    void Feed(const QByteArray& bytes)
    {
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                qsizetype end = i + 2;
                while (end < bytes.size() && (bytes[end] < '@' || bytes[end] > '~'))
                    ++end;
                if (end == bytes.size())
                    return;
                Control(bytes[end], bytes.mid(i + 2, end - i - 2).toInt());
                i = end;
            } else if (c == '\r') {
                m_col = 0;
            } else if (c == '\n') {
                ++m_row;
                Line();
            } else if (static_cast<unsigned char>(c) >= 0x20 && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                if (m_col >= m_width) {
                    m_wrapped = true;
                    ++m_row;
                    m_col = 0;
                }
                std::string& line = Line();
                line.resize(std::max<std::size_t>(line.size(), static_cast<std::size_t>(m_col) + 1), ' ');
                line[static_cast<std::size_t>(m_col)] = c;
                ++m_col;
                m_widest = std::max(m_widest, m_col);
            }
        }
    }

    bool Wrapped() const { return m_wrapped; }
    int Widest() const { return m_widest; }
    std::size_t RowsUsed() const { return m_lines.size(); }
    // The lines on screen that hold anything.
    std::vector<std::string> Screen() const
    {
        std::vector<std::string> shown;
        for (const std::string& line : m_lines)
            if (!line.empty())
                shown.push_back(line);
        return shown;
    }

private:
    std::string& Line()
    {
        if (m_lines.size() <= static_cast<std::size_t>(m_row))
            m_lines.resize(static_cast<std::size_t>(m_row) + 1);
        return m_lines[static_cast<std::size_t>(m_row)];
    }

    void Control(char command, int n)
    {
        switch (command) {
        case 'A':
            m_row = std::max(0, m_row - std::max(1, n));
            break;
        case 'K':
            Line().resize(std::min(Line().size(), static_cast<std::size_t>(m_col)));
            break;
        case 'J':
            Line().resize(std::min(Line().size(), static_cast<std::size_t>(m_col)));
            m_lines.resize(static_cast<std::size_t>(m_row) + 1);
            break;
        default:
            break;
        }
    }

    int m_width;
    int m_row = 0;
    int m_col = 0;
    bool m_wrapped = false;
    int m_widest = 0;
    std::vector<std::string> m_lines;
};

struct PtyRun
{
    QByteArray before; // what the terminal got before the resize (all of it without one)
    QByteArray after;
    int exitCode = -1;
};

// Runs the probe with `arguments` on a pseudo-terminal of `columns` columns (its stdout and stderr); after
// `resizeAfterMs` (when not 0) the terminal becomes `resizedColumns` wide, as a window resize makes it.
PtyRun RunOnTerminal(const QStringList& arguments, int columns, int resizeAfterMs = 0, int resizedColumns = 0)
{
    std::vector<std::string> strings{TARNEL_CLI_PROBE};
    for (const QString& argument : arguments)
        strings.push_back(argument.toStdString());
    std::vector<char*> argv;
    argv.reserve(strings.size() + 1);
    for (std::string& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    PtyRun run;
    if (pid < 0)
        return run;
    QElapsedTimer timer;
    timer.start();
    bool resized = resizeAfterMs == 0;
    for (;;) {
        if (!resized && timer.elapsed() >= resizeAfterMs) {
            size.ws_col = static_cast<unsigned short>(resizedColumns);
            ::ioctl(master, TIOCSWINSZ, &size);
            resized = true;
        }
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 20) < 0 && errno != EINTR)
            break;
        if ((p.revents & (POLLIN | POLLHUP)) == 0) {
            if (timer.elapsed() > 30000)
                break;
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) // EIO once the probe has closed the terminal
            break;
        (resizeAfterMs != 0 && resized ? run.after : run.before).append(buffer, n);
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(Progress, OnA30ColumnTerminalNothingWrapsAndTheLinesAreRedrawnInPlace)
{
    // Three panels, 30 frames.
    const PtyRun run = RunOnTerminal({"progress", "3", "30", "30"}, 30);
    ASSERT_EQ(run.exitCode, 0);
    Terminal terminal(30);
    terminal.Feed(run.before);
    EXPECT_FALSE(terminal.Wrapped()) << run.before.toStdString();
    EXPECT_LE(terminal.Widest(), 29);
    // Three lines of display and the line below them, redrawn over and over: never more rows.
    EXPECT_LE(terminal.RowsUsed(), 5u);
    // The display has gone before the result line.
    EXPECT_EQ(terminal.Screen(), std::vector<std::string>{"done"});
    // A frame as it was shown: one line per panel, its address and its percentage first.
    const QString frame = QString::fromLatin1(run.before).section(QStringLiteral("\033[J"), 3, 3);
    const QStringList lines = frame.split(QStringLiteral("\033[K"), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 3) << frame.toStdString();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\s*127\.255\.255\.20%1\s+\d+%)").arg(i))
                        .match(lines[i].trimmed())
                        .hasMatch())
            << lines[i].toStdString();
}

TEST(Progress, FollowsAResizeOfTheTerminal)
{
    // 40 frames 50 ms apart; the terminal grows from 30 to 60 columns after 600 ms.
    const PtyRun run = RunOnTerminal({"progress", "2", "40", "50"}, 30, 600, 60);
    ASSERT_EQ(run.exitCode, 0);
    ASSERT_FALSE(run.after.isEmpty());
    Terminal narrow(30);
    narrow.Feed(run.before);
    EXPECT_FALSE(narrow.Wrapped());
    EXPECT_LE(narrow.Widest(), 29);
    Terminal wide(60);
    wide.Feed(run.before);
    wide.Feed(run.after);
    EXPECT_FALSE(wide.Wrapped());
    // The whole line fits now: "127.255.255.200  100%  123.4 MB/s  ETA 0:00" and the like.
    EXPECT_GT(wide.Widest(), 29);
    EXPECT_LE(wide.Widest(), 59);
    EXPECT_TRUE(run.after.contains("MB/s  ETA ")) << run.after.toStdString();
}

TEST(Progress, ManyPanelsOnAShortTerminalAreCountedOnTheLastLine)
{
    const PtyRun run = RunOnTerminal({"progress", "40", "5", "30"}, 50);
    ASSERT_EQ(run.exitCode, 0);
    Terminal terminal(50);
    terminal.Feed(run.before);
    EXPECT_FALSE(terminal.Wrapped());
    EXPECT_LE(terminal.RowsUsed(), 24u); // never scrolls a 24-row terminal
    EXPECT_TRUE(run.before.contains("+18 more panels")) << run.before.toStdString();
}

TEST(Progress, QuietShowsNoProgressOnATerminal)
{
    const PtyRun run = RunOnTerminal({"progress", "2", "10", "20", "--quiet"}, 30);
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.before, QByteArray("done\r\n"));
}

TEST_F(Cli, WithoutATerminalThereIsNoProgressAndJsonGivesOneObjectASecondPerPanel)
{
    const CliRun text = RunProgram(QStringLiteral(TARNEL_CLI_PROBE), {"progress", "2", "10", "20"});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(text.out, QStringLiteral("done\n"));
    EXPECT_TRUE(text.err.isEmpty()) << text.err.toStdString();

    // 50 frames 50 ms apart: 2.5 s, so each panel's progress is given three times (at 0, 1 and 2 s).
    const CliRun json = RunProgram(QStringLiteral(TARNEL_CLI_PROBE), {"progress", "2", "50", "50", "--json"});
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_EQ(testing_support::JsonStreamErrors(json.out, 0), QStringList()) << json.out.toStdString();
    std::map<QString, int> perPanel;
    for (const QString& line : json.OutLines()) {
        const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
        if (object.value("type").toString() == QLatin1String("progress"))
            ++perPanel[object.value("panel").toString()];
    }
    ASSERT_EQ(perPanel.size(), 2u);
    for (const auto& [panel, count] : perPanel) {
        EXPECT_GE(count, 2) << panel.toStdString();
        EXPECT_LE(count, 3) << panel.toStdString();
    }
}

TEST_F(Cli, AMalformedStoredAccessCodeNamesTheSettingsFile)
{
    const QString settings = ConfigDir() + QStringLiteral("/Tarnel/Tarnel.ini");
    ASSERT_TRUE(QDir().mkpath(ConfigDir() + QStringLiteral("/Tarnel")));
    const struct
    {
        QByteArray content; // empty: no settings file
        int exitCode;
        const char* out;
    } rows[] = {
        {"", 0, "QTZ415263\n"},
        {"[General]\nAccessCode=ABC123456\n", 0, "ABC123456\n"},
        {"[General]\nAccessCode=abc12345\n", 2, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.content.toStdString());
        QFile::remove(settings);
        if (!row.content.isEmpty())
            WriteFile(QStringLiteral("config/Tarnel/Tarnel.ini"), row.content);
        const CliRun run = RunProgram(QStringLiteral(TARNEL_CLI_PROBE), {"access-code"});
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_EQ(run.out, QLatin1String(row.out));
        if (row.exitCode == 2) {
            EXPECT_TRUE(run.err.startsWith(QStringLiteral("tarnel-cli: %1: the stored access code (AccessCode) is "
                                                          "not well formed")
                                               .arg(settings)))
                << run.err.toStdString();
            // What is stored is never repeated.
            EXPECT_FALSE(run.err.contains(QStringLiteral("abc12345")));
            const CliRun json = RunProgram(QStringLiteral(TARNEL_CLI_PROBE), {"access-code", "--json"});
            EXPECT_EQ(testing_support::JsonStreamErrors(json.out, 2), QStringList()) << json.out.toStdString();
        }
    }
}

} // namespace

} // namespace tarnel
