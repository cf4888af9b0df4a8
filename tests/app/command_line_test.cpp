#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tarnel {

// Runs the built tarnel executable. Its Qt platform is one that does not
// exist, so a run that started the window system would fail: a zero exit with
// the expected text shows the command line was answered without a window.
namespace {

const QString kNoPlatform = QStringLiteral("tarnel-no-such-platform");

struct Case
{
    std::string name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string out; // standard output, exactly
    std::string err; // standard error, exactly
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

struct ProcessResult
{
    int exitCode = -1;
    bool crashed = false;
    QString out;
    QString err;
};

ProcessResult RunTarnel(const std::vector<std::string>& args)
{
    QStringList arguments;
    for (const std::string& a : args)
        arguments << QString::fromStdString(a);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), kNoPlatform);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(TARNEL_EXECUTABLE), arguments);
    ProcessResult run;
    if (!process.waitForStarted(10000) || !process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(5000);
        run.crashed = true;
        return run;
    }
    run.crashed = process.exitStatus() != QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

const char* const kHelp =
    "Usage: tarnel [options]\n"
    "Updates the firmware of a power conversion system (PCS) over Ethernet\n"
    "and writes batches of its parameters over Modbus TCP.\n\n"
    "Options:\n"
    "  -h, --help     Displays this help and exits.\n"
    "  -v, --version  Displays the version and exits.\n"
    "\nSettings: ~/.config/Tarnel/Tarnel.ini on Linux, %APPDATA%\\Tarnel\\Tarnel.ini on Windows.\n"
    "Session log: $XDG_STATE_HOME/tarnel/session.log (~/.local/state/tarnel/session.log when\n"
    "XDG_STATE_HOME is unset) on Linux, %LOCALAPPDATA%\\tarnel\\session.log on Windows.\n";
const char* const kVersion = "tarnel " PROJECT_VERSION "\n";

// What a refusal prints: the reason, then where to look.
std::string Refused(const std::string& reason)
{
    return "tarnel: " + reason + "\nTry 'tarnel --help' for more information.\n";
}

const Case kCases[] = {
    {"LongVersion", {"--version"}, 0, kVersion, ""},
    {"ShortVersion", {"-v"}, 0, kVersion, ""},
    {"LongHelp", {"--help"}, 0, kHelp, ""},
    {"ShortHelp", {"-h"}, 0, kHelp, ""},
    {"UnknownOption", {"--bogus"}, 2, "", Refused("Unknown option 'bogus'.")},
    {"QtOwnOption", {"-platform", "offscreen"}, 2, "", Refused("Unknown option 'platform'.")},
    {"FileArgument", {"firmware.bin"}, 2, "", Refused("Unexpected argument 'firmware.bin'.")},
    {"VersionWithExtraArgument", {"--version", "extra"}, 2, "", Refused("Unexpected argument 'extra'.")},
    {"UnknownOptionBeforeHelp", {"-x", "--help"}, 2, "", Refused("Unknown option 'x'.")},
};

class CommandLine : public ::testing::TestWithParam<Case>
{
};

TEST_P(CommandLine, IsAnsweredWithoutAWindow)
{
    const Case& c = GetParam();
    const ProcessResult run = RunTarnel(c.arguments);
    ASSERT_FALSE(run.crashed) << "stderr: " << run.err.toStdString();
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out.toStdString(), c.out);
    EXPECT_EQ(run.err.toStdString(), c.err);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The other side of the probe above: with no argument the tool goes for its
// window, and the missing platform stops it.
TEST(CommandLineControl, NoArgumentStartsTheWindowSystem)
{
    const ProcessResult run = RunTarnel({});
    EXPECT_TRUE(run.crashed || run.exitCode != 0);
    EXPECT_TRUE(run.err.contains(kNoPlatform)) << "stderr: " << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty());
}

} // namespace

} // namespace tarnel
