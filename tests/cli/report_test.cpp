/*
 * Runs the built tarnel-cli and judges its `report` command, and its session log, by exit code,
 * text and JSON lines. The plain Cli tests read fixture logs or a log placed in the run's own
 * state folder; the ReportVerify tests have the program write a log first, split it in two and
 * then check, edit or shorten it. The log files on disk are what the steps of a test share, so
 * each edit has to be written back before the run that is to notice it.
 */
#include "cli_fixture.h"
#include "file_lines.h"
#include "json_schema.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <unistd.h>

namespace tarnel {

namespace {

using cli_testing::Cli;
using cli_testing::CliRun;

QString FixtureLog(const char* name)
{
    // TARNEL_FLEET_LOGS has to be a string literal, because it is joined to "/" at compile time.
    return QStringLiteral(TARNEL_FLEET_LOGS "/") + QLatin1String(name);
}

using testing_support::FileLines;
using testing_support::WriteLines;

// Parses stdout line by line. A line that is not a JSON object becomes an empty object, whose type
// reads as an empty string, so it drops out without an error.
std::vector<QJsonObject> Objects(const CliRun& run, const QString& type)
{
    std::vector<QJsonObject> found;
    for (const QString& line : run.OutLines()) {
        const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
        if (object.value(QStringLiteral("type")).toString() == type)
            found.push_back(object);
    }
    return found;
}

TEST_F(Cli, ReportHelpNamesItsOwnExitCodesAndNotUpdates)
{
    const CliRun help = RunCli({"report", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains(QStringLiteral("--verify"))) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains(QStringLiteral("1    --verify: a chain is broken"))) << help.out.toStdString();
    for (const char* update : {"no panel joined", "--settle", "--timeout", "Ctrl-C"})
        EXPECT_FALSE(help.out.contains(QLatin1String(update))) << update << "\n" << help.out.toStdString();
    // update's own help keeps the whole table.
    EXPECT_TRUE(RunCli({"update", "--help"}).out.contains(QStringLiteral("no panel joined within --timeout")));
}

TEST_F(Cli, ReportNeedsAttentionListsOnlyUnitsNotUpdated)
{
    const CliRun run =
        RunCli({"report", "--needs-attention", "--csv", FixtureLog("site-a.log"), FixtureLog("site-b.log")});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    QStringList units;
    // mid(1) drops the CSV header, and section 0 to 2 keeps the first three comma-separated
    // fields, so later columns can change without breaking this test.
    for (const QString& line : run.OutLines().mid(1))
        units << line.section(QLatin1Char(','), 0, 2);
    EXPECT_EQ(units,
              (QStringList{"laptop-7,10.1.0.11,lost", "laptop-7,10.2.0.13,handed", "site-b,10.2.0.12,pcs failed"}));
}

TEST_F(Cli, ReportReadsALogThatHasJustRotatedFromItsOlderFile)
{
    ASSERT_TRUE(QDir().mkpath(StateDir() + QStringLiteral("/tarnel")));
    // QFile::copy makes no folders, hence the mkpath before it. Only the .1 file exists
    // afterwards; session.log itself is absent.
    ASSERT_TRUE(QFile::copy(FixtureLog("site-a.log"), SessionLogPath() + QStringLiteral(".1")));
    // The log is found both as the default and when named, although the named path does not exist.
    for (const QStringList& args : {QStringList{"report", "--csv"}, QStringList{"report", "--csv", SessionLogPath()}}) {
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.OutLines().size(), 4) << run.out.toStdString(); // the header and site-a's three units
    }
}

// A log written by tarnel-cli itself (identify runs against nothing that listens), split as a rotation splits
// it: session.log.1 and session.log.
class ReportVerify : public Cli
{
protected:
    void SetUp() override
    {
        Cli::SetUp();
        // Five runs of three records should give 15 lines. The check below asks for 12, enough to
        // leave at least six in each file.
        for (int i = 0; i < 5; ++i) // three records each
            ASSERT_EQ(RunCli({"identify", "--pcs", "127.0.60.90"}).exitCode, 3);
        const QList<QByteArray> lines = FileLines(SessionLogPath());
        ASSERT_GE(lines.size(), 12);
        // Six lines are two whole runs, so the cut falls between runs. Both parts come from the
        // copy in memory.
        WriteLines(SessionLogPath() + QStringLiteral(".1"), lines.mid(0, 6));
        WriteLines(SessionLogPath(), lines.mid(6));
        // The head is the SHA-256 of the last line in hex, worked out here independently of the
        // program.
        m_head = QCryptographicHash::hash(lines.last(), QCryptographicHash::Sha256).toHex();
    }

    QByteArray m_head;
};

TEST_F(ReportVerify, AnUntouchedLogHoldsAcrossItsRotationAndHoldsTheHead)
{
    const CliRun run = RunCli({"report", "--verify", "--head", QString::fromLatin1(m_head)});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString() << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("the chain holds; head ") + QString::fromLatin1(m_head)))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("in 2 file(s)"))) << run.out.toStdString();

    const CliRun json = RunCli({"report", "--verify", "--json", SessionLogPath()});
    EXPECT_EQ(json.exitCode, 0) << json.err.toStdString();
    EXPECT_EQ(testing_support::JsonStreamErrors(json.out, 0), QStringList());
    const std::vector<QJsonObject> chains = Objects(json, QStringLiteral("chain"));
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_TRUE(chains[0].value("holds").toBool());
    EXPECT_EQ(chains[0].value("head").toString().toLatin1(), m_head);
}

TEST_F(ReportVerify, AChangedLineIsNamedAndTheRunFails)
{
    QList<QByteArray> lines = FileLines(SessionLogPath() + QStringLiteral(".1"));
    // Index 4 is the second record of the second run. The check makes sure that the replacement
    // below hits an identity record.
    ASSERT_TRUE(lines[4].contains("\"event\":\"identity\"")) << lines[4].toStdString();
    lines[4].replace("\"refused\"", "\"confirmed\"");
    WriteLines(SessionLogPath() + QStringLiteral(".1"), lines);
    const CliRun run = RunCli({"report", "--verify"});
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("the chain is broken at %1.1:6:").arg(SessionLogPath())))
        << run.out.toStdString();

    const CliRun json = RunCli({"report", "--verify", "--json"});
    EXPECT_EQ(json.exitCode, 1);
    EXPECT_EQ(testing_support::JsonStreamErrors(json.out, 1), QStringList());
}

TEST_F(ReportVerify, AHeadTheLogNoLongerHoldsFailsTheRun)
{
    QList<QByteArray> lines = FileLines(SessionLogPath());
    lines.removeLast(); // the last records cut away: the chain itself still holds
    WriteLines(SessionLogPath(), lines);
    // Without --head a shortened log passes, since the remaining records still link up. Only a
    // head kept from before, as m_head is, shows the loss.
    EXPECT_EQ(RunCli({"report", "--verify"}).exitCode, 0);
    const CliRun run = RunCli({"report", "--verify", "--head", QString::fromLatin1(m_head)});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("no log holds the record ") + QString::fromLatin1(m_head)))
        << run.err.toStdString();
}

// A session log on a disk that is full: a tmpfs of the run's own, in a mount namespace (unshare --mount).
TEST_F(Cli, ALogOnAFullDiskWarnsWithTheSystemsReasonAlsoInJson)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_TRUE(QDir().mkpath(StateDir()));
    // The "sh" after the script fills $0, so $1 is the state folder and $2 the program. dd is
    // meant to fail once the tmpfs is full, hence the `true`. exec hands on the program's own exit
    // code, while 77 marks a failed mount.
    const QString script = QStringLiteral("mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 77; "
                                          "(dd if=/dev/zero of=\"$1/filler\" bs=4096 2>/dev/null; true) && "
                                          "exec \"$2\" identify --pcs 127.0.60.91 --json");
    const CliRun run = RunProgram(QStringLiteral("unshare"),
                                  {"--mount", "sh", "-c", script, "sh", StateDir(), QStringLiteral(TARNEL_CLI)});
    if (run.exitCode == 77 || run.err.startsWith(QStringLiteral("unshare:")))
        GTEST_SKIP() << "no mount namespace with a tmpfs of its own: " << run.err.toStdString();
    // Exit code 3 is the same as in SetUp, where the log can be written: the full disk adds a
    // warning but does not change the result.
    ASSERT_EQ(run.exitCode, 3) << run.err.toStdString();
    // Exactly one warning is expected for the whole run.
    EXPECT_EQ(run.err.count(QStringLiteral("session log cannot be written (No space left on device)")), 1)
        << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(QStringLiteral("going on without it"))) << run.err.toStdString();
    EXPECT_EQ(testing_support::JsonStreamErrors(run.out, 3), QStringList());
    const std::vector<QJsonObject> errors = Objects(run, QStringLiteral("error"));
    ASSERT_EQ(errors.size(), 1u) << run.out.toStdString();
    EXPECT_EQ(errors[0].value("level").toString(), QStringLiteral("warning"));
    EXPECT_TRUE(errors[0].value("message").toString().contains(QStringLiteral("No space left on device")));
}

} // namespace

} // namespace tarnel
