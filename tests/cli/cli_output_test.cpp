/*
 * Runs tarnel-cli as a child process and holds its help, standard output, standard error and exit
 * code against fixed expectations; the progress line alone is tested by a direct call to
 * ProgressText. Where a case needs a device, it starts a simulated or scripted PCS first, runs the
 * command to its end, and then asks the PCS what it received. Objects and Accepted turn the
 * command's JSON lines and the simulator's summary into vectors that can be compared. Cases share
 * no state: the fixture gives each its own temporary folder, so several can use the name
 * default.ini.
 */
#include "cli/cli_common.h"
#include "cli_fixture.h"
#include "fake_pcs.h"
#include "pcs_sim.h"
#include "write_replies.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using cli_testing::Cli;
using cli_testing::CliRun;
using testing_support::PcsSim;

// What tarnel-cli says and accepts: option limits and exit codes in each command's help, the bytes of a PCS
// file shown escaped, a parameter file that begins with a byte-order mark or holds no pair, a write answered
// with a wrong echo, and the progress line of a panel that takes nothing. Simulated PCS on 127.0.60.160-.179.
namespace {

// Parses each line as a JSON document of its own. A line that is not JSON gives an empty object,
// whose type reads as an empty string, so it is passed over in silence; callers check the number
// of objects returned before they index into them.
std::vector<QJsonObject> Objects(const CliRun& run, const QString& type)
{
    std::vector<QJsonObject> objects;
    for (const QString& line : run.OutLines()) {
        const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
        if (object.value(QStringLiteral("type")).toString() == type)
            objects.push_back(object);
    }
    return objects;
}

// Register/value pairs the simulator accepted, in order.
std::vector<std::pair<int, int>> Accepted(const QJsonObject& summary)
{
    // A missing writes_accepted reads as an empty array, and a missing register or value as 0, so
    // a summary of another form fails the caller's comparison instead of crashing here.
    std::vector<std::pair<int, int>> pairs;
    for (const auto& write : summary.value(QStringLiteral("writes_accepted")).toArray())
        pairs.emplace_back(write.toObject().value(QStringLiteral("register")).toInt(),
                           write.toObject().value(QStringLiteral("value")).toInt());
    return pairs;
}

// Takes the two limits from the error message and looks for the same two numbers in the help, so
// no limit is written down here and a changed one needs no edit, as long as the rows' values stay
// out of range.
TEST_F(Cli, EveryNumberOptionsLimitsAreInItsHelp)
{
    // The limits an error names are the ones the help gave.
    const struct
    {
        QStringList arguments; // the command, then the option with a value out of its range
    } rows[] = {
        {{"identify", "--pcs", "127.0.60.160", "--parallel", "0"}},
        {{"update", "--pcs", "127.0.60.160", "--timeout", "0"}},
        {{"update", "--pcs", "127.0.60.160", "--settle", "0"}},
        {{"update", "--pcs", "127.0.60.160", "--parallel", "100000"}},
        {{"update", "--pcs", "127.0.60.160", "--stall", "0"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments.join(' ').toStdString());
        const CliRun run = RunCli(row.arguments);
        EXPECT_EQ(run.exitCode, 2);
        const QRegularExpressionMatch limits =
            QRegularExpression(QStringLiteral("is not a number from (\\d+) to (\\d+)")).match(run.err);
        // Without a match both captures are empty and the range pattern built from them below
        // would mean nothing, so the case ends here.
        ASSERT_TRUE(limits.hasMatch()) << run.err.toStdString();
        const CliRun help = RunCli({row.arguments.first(), "--help"});
        // Found by position, the last argument being the value: in the identify row, with five
        // arguments, index 3 is --parallel. A new row has to end with the option under test and
        // its value.
        const QString option = row.arguments[row.arguments.size() - 2];
        // The option's own entry (it may run over several lines) names the range.
        const qsizetype at = help.out.indexOf(QStringLiteral("  %1 <").arg(option));
        ASSERT_GE(at, 0) << help.out.toStdString();
        // The entry runs up to the next line that starts with two spaces and a dash. For the last
        // option there is none: indexOf gives -1, the length comes out negative, and mid() then
        // takes the rest of the text.
        const QString entry = help.out.mid(at, help.out.indexOf(QStringLiteral("\n  -"), at + 1) - at);
        // "(1-86400)", or "(1-1024 here: ...)" where the system sets the bound.
        const QRegularExpression range(QStringLiteral("\\(%1-%2\\D").arg(limits.captured(1), limits.captured(2)));
        // The \D that ends the pattern keeps a longer number from matching: for the limits 1 and
        // 1024, "(1-10240)" is not accepted.
        EXPECT_TRUE(range.match(entry.simplified()).hasMatch()) << entry.toStdString();
    }
}

TEST_F(Cli, EachCommandsHelpGivesItsOwnExitCodesAndUpdatesNamesTheStallSetting)
{
    const struct
    {
        const char* command;
        QStringList has;
        // Sought from the exit codes heading on, with the spacing kept: "  4    " means an entry
        // in the column of codes, so a 4 inside a sentence is not taken for one.
        QStringList hasNot;
    } rows[] = {
        {"update",
         {"PanelStallSeconds", "--stall <seconds>", "--sha256 <hex>", "  4    no panel joined", "  6    "},
         {"--verify found"}},
        {"batch", {"  1    a write refused", "holds no pair"}, {"  4    ", "  5    ", "  6    ", "PanelStallSeconds"}},
        {"identify", {"  3    ", "  130  "}, {"  1    ", "  4    ", "  5    ", "  6    "}},
        {"report", {"  0    ", "  2    "}, {"  3    ", "  4    ", "  5    ", "  6    "}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        const CliRun run = RunCli({QString::fromLatin1(row.command), "--help"});
        EXPECT_EQ(run.exitCode, 0);
        const QString codes = run.out.mid(run.out.indexOf(QStringLiteral("Exit codes:")));
        ASSERT_FALSE(codes.isEmpty()) << run.out.toStdString();
        // The simplified forms are compared as well, so that a phrase still matches where the help
        // breaks it across two lines.
        for (const QString& text : row.has)
            EXPECT_TRUE(run.out.contains(text) || run.out.simplified().contains(text.simplified()))
                << text.toStdString() << "\n"
                << run.out.toStdString();
        // PanelStallSeconds is the one text sought in the whole help, since a setting could be
        // named beside an option as well as among the codes.
        for (const QString& text : row.hasNot)
            EXPECT_FALSE(codes.contains(text) || (text == QLatin1String("PanelStallSeconds") && run.out.contains(text)))
                << text.toStdString() << "\n"
                << codes.toStdString();
    }
}

// Each form of output is tried, because the message leaves by two ways: as text on standard error
// in both runs, and with --json also inside an error object.
TEST_F(Cli, ThePcsFilesBytesAreShownEscaped)
{
    // An escape sequence and other control bytes in a PCS file reach neither the terminal nor the JSON raw.
    const QString list = WriteFile(QStringLiteral("site.txt"), "127.0.60.161\n\x1b[2J\x1b]0;owned\x07\n");
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json);
        QStringList arguments{"identify", "--pcs-file", list};
        if (json)
            arguments << "--json";
        const CliRun run = RunCli(arguments);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_FALSE(run.err.contains(QLatin1Char('\x1b'))) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains(QLatin1Char('\x07')));
        EXPECT_TRUE(
            run.err.contains(QStringLiteral("site.txt:2: \"\\x1B[2J\\x1B]0;owned\\x07\" is not an IPv4 address")))
            << run.err.toStdString();
        if (json) {
            const std::vector<QJsonObject> errors = Objects(run, QStringLiteral("error"));
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_FALSE(errors[0].value(QStringLiteral("message")).toString().contains(QLatin1Char('\x1b')));
        }
    }
    // A panel= word is shown so too.
    const QString panel = WriteFile(QStringLiteral("panel.txt"), "127.0.60.161 panel=\x1b[31m\n");
    const CliRun run = RunCli({"identify", "--pcs-file", panel});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains(QStringLiteral("\"\\x1B[31m\" is not a panel's IPv4 address")))
        << run.err.toStdString();
}

TEST_F(Cli, AParameterFilesControlCharactersAreShownEscaped)
{
    // The window's reading takes "4097" from a line that goes on with an escape sequence; the PCS refuses the
    // register, and the window's message joins the line as read to its text. A C1 control (U+009B, a CSI) too.
    START_SIM(sim, "127.0.60.166", QStringLiteral("--wrong-register"), QStringLiteral("4097"));
    // The literal is split after \x9B because a hex escape takes in every hex digit that follows,
    // and the 2 of "2J" would become part of it. \xC2\x9B is U+009B in UTF-8.
    const QString file = WriteFile(QStringLiteral("default.ini"), "4097\x1b[2J\xC2\x9B"
                                                                  "2J\n300\n");
    const CliRun run = RunCli({"batch", "--pcs", "127.0.60.166", "--file", file, "--as-window"});
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    // The two bytes of U+009B come out as one \x9B, so escaping works on the decoded characters
    // and not on the file's bytes.
    EXPECT_EQ(run.OutLines(), QStringList{QStringLiteral("127.0.60.166  4097\\x1B[2J\\x9B2JWrong register")});
    const CliRun dry = RunCli({"batch", "--file", file, "--as-window", "--dry-run"});
    EXPECT_EQ(dry.exitCode, 0);
    for (const CliRun* output : {&run, &dry}) {
        EXPECT_FALSE(output->out.contains(QChar(0x1B)) || output->out.contains(QChar(0x9B)))
            << output->out.toStdString();
        EXPECT_FALSE(output->err.contains(QChar(0x1B)) || output->err.contains(QChar(0x9B)))
            << output->err.toStdString();
    }
    EXPECT_TRUE(dry.out.contains(QStringLiteral("line 1 `4097\\x1B[2J\\x9B2J` reads as 4097")))
        << dry.out.toStdString();
}

TEST_F(Cli, AByteOrderMarkIsSkippedByTheStrictReadingAndKeptByTheWindows)
{
    START_SIM(sim, "127.0.60.162");
    // Split for the same reason as a hex escape elsewhere: the digits of 4096 would otherwise be
    // read as part of \xBF.
    const QString file = WriteFile(QStringLiteral("default.ini"), "\xEF\xBB\xBF"
                                                                  "4096\n300\n4097\n5\n");
    const CliRun run = RunCli({"batch", "--pcs", "127.0.60.162", "--file", file});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(
        QStringLiteral("%1:1: the UTF-8 byte-order mark at the start of the file is skipped").arg(file)))
        << run.err.toStdString();
    // Stop() hands back the summary, so it comes after the command has ended. Register 4096 in the
    // first pair shows that the mark was gone before the number was read.
    EXPECT_EQ(Accepted(sim.Stop()), (std::vector<std::pair<int, int>>{{4096, 300}, {4097, 5}}));

    // The window's reading, on request, is the window's: the first register reads as 0, and the warning says so.
    const CliRun window = RunCli({"batch", "--file", file, "--as-window", "--dry-run", "--json"});
    EXPECT_EQ(window.exitCode, 0) << window.err.toStdString();
    const std::vector<QJsonObject> writes = Objects(window, QStringLiteral("batch-write"));
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].value(QStringLiteral("register")).toInt(), 0);
    // The mark spoils the first line alone; the pairing of lines is unchanged, so the second
    // register reads as it does in the strict reading.
    EXPECT_EQ(writes[1].value(QStringLiteral("register")).toInt(), 4097);
    EXPECT_TRUE(window.err.contains(QStringLiteral("byte-order mark")) &&
                window.err.contains(QStringLiteral("its register reads as 0")))
        << window.err.toStdString();
}

// Each row writes over the same default.ini, which WriteFile truncates, and all rows share one
// simulator, whose connections are counted once after the last of them.
TEST_F(Cli, AParameterFileWithoutAPairWritesNothingAndSaysSo)
{
    START_SIM(sim, "127.0.60.163");
    const struct
    {
        const char* name;
        QByteArray content;
        QStringList extra;
        const char* says;
    } rows[] = {
        {"empty", "", {}, "the file is empty; nothing written"},
        {"empty, as the window", "", {"--as-window"}, "the file is empty; nothing written"},
        {"one line, as the window", "4097\n", {"--as-window"}, "holds no register/value pair"},
        {"empty, dry run", "", {"--dry-run"}, "the file is empty; nothing written"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString file = WriteFile(QStringLiteral("default.ini"), row.content);
        const CliRun run = RunCli(QStringList{"batch", "--pcs", "127.0.60.163", "--file", file} + row.extra);
        EXPECT_EQ(run.exitCode, 2) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(row.says))) << run.err.toStdString();
        EXPECT_FALSE(run.out.contains(QStringLiteral("Parameter setting complete"))) << run.out.toStdString();
    }
    // Counts connections and not just writes: the file is turned down before the command so much
    // as connects to the PCS.
    EXPECT_EQ(sim.Stop().value(QStringLiteral("connections")).toInt(), 0);
}

TEST_F(Cli, ALastRegisterWithoutItsValueIsToldAsTheWindowsReadingLeavesIt)
{
    START_SIM(sim, "127.0.60.165");
    const QString file = WriteFile(QStringLiteral("default.ini"), "4097\n300\n4098\n");
    const CliRun run = RunCli({"batch", "--pcs", "127.0.60.165", "--file", file, "--as-window"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("line 3 `4098`: a register without a value line is not written")))
        << run.err.toStdString();
    EXPECT_EQ(Accepted(sim.Stop()), (std::vector<std::pair<int, int>>{{4097, 300}}));
}

TEST_F(Cli, AWriteAnsweredWithAWrongEchoIsRefusedNotAPcsFailure)
{
    // The PCS answers, but its echo holds another value: it did not confirm the write.
    testing_support::FakePcs pcs("127.0.60.164");
    if (!pcs.Listening())
        GTEST_SKIP() << "cannot listen on 127.0.60.164:502 (it needs root)";
    // Set up before the command starts. The reply differs from a true confirmation in the value
    // alone, 301 where the file says 300.
    pcs.Script({testing_support::WriteEcho(4097, 301)});
    const QString file = WriteFile(QStringLiteral("default.ini"), "4097\n300\n4098\n5\n");
    // Without the identity check the write is the first request the PCS gets. The script holds a
    // single reply, and the request count at the end relies on this too.
    const CliRun run = RunCli({"batch", "--pcs", "127.0.60.164", "--file", file, "--no-identity-check", "--json"});
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    const std::vector<QJsonObject> unit = Objects(run, QStringLiteral("unit"));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("write refused"));
    // The write was sent but not confirmed, so it does not count as written.
    EXPECT_EQ(unit[0].value(QStringLiteral("written")).toInt(), 0);
    // One write went out; the second pair never did.
    EXPECT_EQ(pcs.Requests().size(), 1u);
}

TEST(ProgressLine, APanelThatTakesNothingNamesItsStallLimitInsteadOfAnEta)
{
    using tarnel::cli::ProgressRow;
    using tarnel::cli::ProgressText;
    // One row is changed step by step, and each expectation depends on the fields set before it.
    // 300 of 1000 bytes give the 30%, and at a speed of 0.0 no remaining time can be worked out,
    // hence "--:--".
    ProgressRow row{"192.168.1.11", "192.168.1.11:40112", 300, 1000, 0.0};
    row.stallLimit = 120;
    row.quietSeconds = 1.5; // a short pause: still the ETA
    EXPECT_EQ(ProgressText(row, 200), QStringLiteral("192.168.1.11   30%  0.0 MB/s  ETA --:--"));
    row.quietSeconds = 20.4;
    EXPECT_EQ(ProgressText(row, 200),
              QStringLiteral("192.168.1.11   30%  no acknowledgement for 20 s; given up at 120 s"));
    row.stallLimit = 0; // not known
    EXPECT_EQ(ProgressText(row, 200), QStringLiteral("192.168.1.11   30%  no acknowledgement for 20 s"));
    // quietSeconds is still 20.4 here, so this shows that a finished transfer takes precedence
    // over the silence. With nothing left to send the ETA is 0:00 even at a speed of 0.
    row.bytes = 1000; // all of it: nothing to wait for
    row.stallLimit = 120;
    EXPECT_EQ(ProgressText(row, 200), QStringLiteral("192.168.1.11  100%  0.0 MB/s  ETA 0:00"));
}

TEST_F(Cli, TheManualPageHoldsEveryCommandsHelpWithEachExampleOnALineOfItsOwn)
{
#ifndef TARNEL_CLI_MAN_PAGE
    GTEST_SKIP() << "no manual page was built (help2man missing)";
#else
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"), {"-dc", QStringLiteral(TARNEL_CLI_MAN_PAGE)});
    ASSERT_TRUE(gzip.waitForFinished(30000));
    ASSERT_EQ(gzip.exitCode(), 0);
    const QString page = QString::fromUtf8(gzip.readAllStandardOutput());
    // The page's lines as roff gives them, and the lines it shows unfilled (between .nf and .fi).
    const QStringList lines = page.split(QLatin1Char('\n'));
    QStringList unfilled;
    // True between .nf and .fi. Outside them roff fills lines into paragraphs, where one example
    // would run into the next.
    bool inside = false;
    for (const QString& line : lines) {
        if (line == QLatin1String(".nf"))
            inside = true;
        else if (line == QLatin1String(".fi"))
            inside = false;
        else if (inside)
            unfilled << QString(line).replace(QStringLiteral("\\-"), QStringLiteral("-"));
    }
    // The page writes a hyphen as \- and the help as a plain one, so the page is brought to the
    // help's form before the two are compared.
    const QString plain = QString(page).replace(QStringLiteral("\\-"), QStringLiteral("-"));
    // The empty name stands for the program's own --help, for which no COMMAND heading is looked
    // for.
    for (const char* command : {"", "identify", "update", "batch", "report"}) {
        SCOPED_TRACE(command);
        const QString name = QString::fromLatin1(command);
        const CliRun help = RunCli(name.isEmpty() ? QStringList{"--help"} : QStringList{name, "--help"});
        ASSERT_EQ(help.exitCode, 0);
        if (!name.isEmpty()) {
            EXPECT_TRUE(page.contains(QStringLiteral(".SH \"COMMAND: %1\"").arg(name.toUpper()))) << page.toStdString();
        }
        // Every example, one to a line, unfilled.
        const QString examples =
            help.out.section(QStringLiteral("Examples:\n"), 1).section(QStringLiteral("\n\n"), 0, 0);
        // section() gives an empty string when the heading is missing, and the loop below would
        // then check nothing and pass.
        ASSERT_FALSE(examples.isEmpty());
        // The list is searched for whole lines, so two examples joined on one line would not be
        // found. Only the help's indentation is trimmed off.
        for (const QString& example : examples.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            EXPECT_TRUE(unfilled.contains(example.trimmed())) << example.toStdString();
        // Every option it names, and every exit code's text.
        static const QRegularExpression option(QStringLiteral("^  (?:-\\w, )?(--[\\w-]+)"),
                                               QRegularExpression::MultilineOption);
        // Takes the long name with or without a short one before it: a line that starts "  -h,
        // --help" gives "--help".
        for (auto match = option.globalMatch(help.out); match.hasNext();) {
            const QString found = match.next().captured(1);
            EXPECT_TRUE(plain.contains(found)) << found.toStdString();
        }
        const QString codes = help.out.section(QStringLiteral("Exit codes:\n"), 1);
        static const QRegularExpression code(QStringLiteral("^  (\\d+) +(\\S.*)$"),
                                             QRegularExpression::MultilineOption);
        int count = 0;
        for (auto match = code.globalMatch(codes); match.hasNext(); ++count) {
            const QRegularExpressionMatch found = match.next();
            // In roff a .TP paragraph has its tag on the next line and its text on the one after,
            // so "  4    no panel joined" is sought as .TP, then 4, then the text.
            EXPECT_TRUE(plain.contains(QStringLiteral(".TP\n%1\n%2").arg(found.captured(1), found.captured(2))))
                << found.captured(0).toStdString();
        }
        // If the help's layout changed so that the pattern matched nothing, the loop would pass
        // without a check; the count prevents that.
        EXPECT_GT(count, 1);
    }
    EXPECT_TRUE(plain.contains(QStringLiteral("PanelStallSeconds")));
#endif
}

} // namespace

} // namespace tarnel
