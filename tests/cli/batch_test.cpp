/*
 * Runs the real tarnel-cli batch command against a simulated PCS and checks the exit code, the
 * output and the writes the simulator accepted. A test starts a simulator on its own address,
 * writes a parameter file of alternating register and value lines, runs the command, then stops
 * the simulator to get its JSON summary. That summary is the evidence of what reached the device,
 * independent of what the command claims. The expected exit codes are 2 for a file that is
 * refused, 3 for a PCS that is silent or the wrong device, 1 for a refused write or a failed
 * verify, and 130 after SIGTERM.
 */
#include "cli_fixture.h"
#include "pcs_sim.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <signal.h> // NOLINT(modernize-deprecated-headers): POSIX kill

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using cli_testing::Cli;
using cli_testing::CliRun;
using testing_support::PcsSim;

// tarnel-cli batch: the strict reading of the parameter file, the window's reading on request, the identity
// read before the first write, and what a refused write or a read-back says. Simulated PCS on 127.0.60.100-.139.
namespace {

// Register/value pairs the simulator accepted, in order.
std::vector<std::pair<int, int>> Accepted(const QJsonObject& summary)
{
    std::vector<std::pair<int, int>> pairs;
    // Keeps the order of the summary, so the comparisons also check the order of the writes. A
    // summary without the list gives no pairs.
    for (const auto& write : summary.value(QStringLiteral("writes_accepted")).toArray())
        pairs.emplace_back(write.toObject().value(QStringLiteral("register")).toInt(),
                           write.toObject().value(QStringLiteral("value")).toInt());
    return pairs;
}

TEST_F(Cli, StrictReadingRefusesAFileBeforeAnythingIsWritten)
{
    // The simulator runs although no connection is expected: its count of connections is what
    // proves that none was made.
    START_SIM(sim, "127.0.60.100");
    const struct
    {
        const char* name;
        QByteArray content;
        int line;
        const char* reason;
    } rows[] = {
        {"blank line", "4097\n300\n\n5\n", 3, "a blank line where a register should be"},
        {"comment", "# volts\n4097\n300\n", 1, "register \"# volts\": a comment"},
        {"hexadecimal", "4097\n0x10\n", 2, "value \"0x10\": a hexadecimal number (write it in decimal)"},
        {"trailing text", "4097 main voltage\n300\n", 1, "register \"4097 main voltage\": text after the number"},
        {"trailing blank", "4097\n300 \n", 2, "value \"300 \": white space after the number"},
        {"leading blank", " 4097\n300\n", 1, "register \" 4097\": white space before the number"},
        {"value beyond 16 bits", "4097\n70000\n", 2, "value \"70000\": outside -32768..65535"},
        {"value below -32768", "4097\n-32769\n", 2, "value \"-32769\": outside -32768..65535"},
        {"register beyond 16 bits", "65536\n1\n", 1, "register \"65536\": outside 0..65535"},
        {"negative register", "-1\n1\n", 1, "register \"-1\": outside 0..65535"},
        {"a sign alone", "4097\n-\n", 2, "value \"-\": not a decimal number"},
        {"CR-only line ends", "4097\r300\r", 1, R"(register "4097\x0D300\x0D": text after the number)"},
        {"register without a value", "4097\n300\n4098\n", 3, "register 4098 has no value line after it"},
        {"fault after good pairs", "4097\n300\n4098\n5\n4099\nseven\n", 6, "value \"seven\": not a decimal number"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString file = WriteFile(QStringLiteral("default.ini"), row.content);
        // The strict reading applies to a dry run as well, which must not show pairs that a real
        // run would refuse.
        for (const char* mode : {"--verify", "--dry-run"}) {
            const CliRun run = RunCli({"batch", "--pcs", "127.0.60.100", "--file", file, mode});
            EXPECT_EQ(run.exitCode, 2) << mode;
            EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
            // Compares the start of the message, so the file, the line and the reason must match
            // exactly while more text may follow.
            EXPECT_TRUE(run.err.startsWith(
                QStringLiteral("tarnel-cli: %1:%2: %3; nothing written").arg(file).arg(row.line).arg(row.reason)))
                << run.err.toStdString();
        }
    }
    // Judged before any connection: the PCS never heard of them.
    EXPECT_EQ(sim.Stop().value(QStringLiteral("connections")).toInt(-1), 0);
}

TEST_F(Cli, StrictReadingWritesSignsAndLeadingZerosAsTheNumbersTheyAre)
{
    START_SIM(sim, "127.0.60.101");
    // A negative value is its 16-bit pattern, which the PCS echoes and so confirms.
    const QString file =
        WriteFile(QStringLiteral("default.ini"), "4097\n-1\n+4098\n00300\n0\n-32768\n65535\n65535\r\n");
    // The verify has to compare 16-bit patterns. If it compared the -1 of the file with the 65535
    // read back, the register would count as different.
    const CliRun run = RunCli({"batch", "--pcs", "127.0.60.101", "--file", file, "--verify"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.OutLines(),
              (QStringList{"127.0.60.101  Parameter setting complete", "verify: 4 registers read back, 0 differ"}));
    // Negative values gain 65536: -1 becomes 65535 and -32768 becomes 32768. The plus sign and the
    // leading zeros drop out, so "00300" is 300 and not an octal number. The last line ends in CR
    // LF, which is accepted although CR alone is not.
    EXPECT_EQ(Accepted(sim.Stop()),
              (std::vector<std::pair<int, int>>{{4097, 65535}, {4098, 300}, {0, 32768}, {65535, 65535}}));
}

TEST_F(Cli, AsWindowDryRunMarksEveryLineThatReadingChanges)
{
    START_SIM(sim, "127.0.60.102");
    // Each pair holds something the strict reading refuses. The number ends at the first character
    // that does not belong to it, so "0x10" gives 0, and a number too large keeps its low 16 bits:
    // 70000 - 65536 = 4464.
    const QString file = WriteFile(QStringLiteral("default.ini"), "4097\n0x10\n4098 main\n70000\n-1\n5\n");
    const CliRun run = RunCli({"batch", "--pcs", "127.0.60.102", "--file", file, "--as-window", "--dry-run"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(
        run.OutLines(),
        (QStringList{"register 4097  value 0  (lines 1-2)  line 2 `0x10` reads as 0",
                     // A value beyond 16 bits: the file's own number beside the one that would go out.
                     "register 4098  value 4464  (lines 3-4)  line 3 `4098 main` reads as 4098; line 4 `70000` is sent "
                     "as 4464, which the PCS's echo cannot confirm",
                     "register 65535  value 5  (lines 5-6)  line 5 `-1` is sent as register 65535",
                     "3 pairs; nothing sent"}));
    // The -1 is what a summary without this entry would give, so a missing count cannot pass for
    // zero connections.
    EXPECT_EQ(sim.Stop().value(QStringLiteral("connections")).toInt(-1), 0);
}

TEST_F(Cli, AsWindowWritesWhatTheWindowWould)
{
    START_SIM(sim, "127.0.60.103");
    // The window's reading: the blank line is register 0, and 4099 its value.
    const QString file = WriteFile(QStringLiteral("default.ini"), "4097 volts\n300\n\n4099\n");
    const CliRun run = RunCli({"batch", "--pcs", "127.0.60.103", "--file", file, "--as-window"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // A blank line is not skipped in this reading. It takes a register's place, so the 4099 after
    // it is written as a value to register 0.
    EXPECT_EQ(Accepted(sim.Stop()), (std::vector<std::pair<int, int>>{{4097, 300}, {0, 4099}}));
}

TEST_F(Cli, TheIdentityIsReadBeforeTheFirstWrite)
{
    const QString file = WriteFile(QStringLiteral("default.ini"), "4097\n300\n");
    // The first two rows show the check stopping the run before a write. The other two repeat the
    // same simulators with the check turned off: the wrong device then accepts the write, and the
    // silent one is noticed when the write gets no echo.
    const struct
    {
        const char* address;
        QStringList simArguments;
        bool check;
        int exitCode;
        const char* says; // on stderr
        std::size_t writes;
    } rows[] = {
        {"127.0.60.104",
         {"--identity", "OTHER1"},
         true,
         3,
         "tarnel-cli: 127.0.60.104: another device answered the identity read (\"OTHER1\"); nothing written",
         0},
        {"127.0.60.105",
         {"--silent"},
         true,
         3,
         "tarnel-cli: 127.0.60.105: no answer to the identity read within 5 s; nothing written",
         0},
        {"127.0.60.106", {"--identity", "OTHER1"}, false, 0, "", 1},
        // Without the check a silent PCS is found at the first write.
        {"127.0.60.107",
         {"--silent"},
         false,
         3,
         "line 1: register 4097, value 300: no answer within 5 s; 0 of 1 pairs were written before it",
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        // Built directly, since the arguments differ from row to row.
        PcsSim sim(QStringList{"--listen", QString::fromLatin1(row.address) + ":502"} + row.simArguments);
        // The skip ends the whole test and not just this row.
        if (!sim.Listening())
            GTEST_SKIP() << "pcs-sim cannot listen on port 502 (it needs root)";
        QStringList arguments{"batch", "--pcs", row.address, "--file", file};
        if (!row.check)
            arguments << "--no-identity-check";
        const CliRun run = RunCli(arguments);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(row.says))) << run.err.toStdString();
        // Counts what the simulator accepted, so a write that went out in spite of an error
        // message would show here.
        EXPECT_EQ(Accepted(sim.Stop()).size(), row.writes);
    }
}

TEST_F(Cli, ARefusedWriteNamesItsLineRegisterValueAndTheWritesBeforeIt)
{
    START_SIM(sim, "127.0.60.108", QStringLiteral("--wrong-register"), QStringLiteral("4099"));
    const QString file = WriteFile(QStringLiteral("default.ini"), "4097\n300\n4098\n5\n4099\n7\n4100\n8\n");
    const CliRun run = RunCli({"batch", "--pcs", "127.0.60.108", "--file", file});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(
        QStringLiteral("%1: line 5: register 4099, value 7: wrong register; 2 of 4 pairs were written before it")
            .arg(file)))
        << run.err.toStdString();
    // Register 4100 is absent: the batch stops at the refused write. The two earlier writes stay
    // in the PCS and are not undone.
    EXPECT_EQ(Accepted(sim.Stop()), (std::vector<std::pair<int, int>>{{4097, 300}, {4098, 5}}));
}

TEST_F(Cli, AReadBackWithoutAnswerFailsTheVerify)
{
    // The PCS closes the connection after the identity read and the two writes: neither read-back is answered.
    START_SIM(sim, "127.0.60.109", QStringLiteral("--close-after"), QStringLiteral("3"));
    const QString file = WriteFile(QStringLiteral("default.ini"), "4097\n300\n4098\n5\n");
    const CliRun run = RunCli({"batch", "--pcs", "127.0.60.109", "--file", file, "--verify"});
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    // The setting itself is reported complete, as both writes were echoed. A register that gives
    // no answer counts as read back and as different, so the verify ends with 2 and 2 and the run
    // fails.
    EXPECT_EQ(run.OutLines(),
              (QStringList{"127.0.60.109  Parameter setting complete", "register 4097: written 300, read: no answer",
                           "register 4098: written 5, read: no answer", "verify: 2 registers read back, 2 differ"}));
}

TEST_F(Cli, SigtermDuringTheReadBackExits130)
{
    // Every reply takes 2 s: the read-back of the one register is under way for that long.
    START_SIM(sim, "127.0.60.110", QStringLiteral("--delay"), QStringLiteral("2000"));
    const QString file = WriteFile(QStringLiteral("default.ini"), "4097\n300\n");
    // Started by hand, because the test needs the process id while the command is still running.
    QProcess process;
    process.setProcessEnvironment(Environment());
    process.start(QStringLiteral(TARNEL_CLI), {"batch", "--pcs", "127.0.60.110", "--file", file, "--verify"});
    ASSERT_TRUE(process.waitForStarted(5000));
    // The simulator's own line marks the moment of the write, so the test need not guess how long
    // the start and the delayed identity reply take. Fifteen seconds leaves ample room for both.
    ASSERT_FALSE(sim.WaitForLine(QStringLiteral("write register 4097"), 15s).isEmpty());
    // The write's echo is in; after the 100 ms pause the read goes out and waits for its reply.
    std::this_thread::sleep_for(700ms);
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(10000));
    // NormalExit means the command handled the signal and returned by itself. A process killed by
    // SIGTERM would be reported as a crash exit.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 130);
    // The write was confirmed before the signal, so its line stays. There is no "verify:" line,
    // because the read-back did not finish; the message on stderr tells how far it got.
    EXPECT_EQ(QString::fromUtf8(process.readAllStandardOutput()),
              QStringLiteral("127.0.60.110  Parameter setting complete\n"));
    EXPECT_TRUE(process.readAllStandardError().contains("stopped while reading back: 0 of 1 registers read back"));
}

} // namespace

} // namespace tarnel
