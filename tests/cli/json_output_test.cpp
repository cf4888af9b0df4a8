#include "cli_fixture.h"
#include "json_schema.h"
#include "pcs_sim.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <vector>

namespace tarnel {

using cli_testing::Cli;
using cli_testing::CliRun;
using testing_support::JsonSchemaErrors;
using testing_support::JsonStreamErrors;
using testing_support::PcsSim;

// tarnel-cli --json: every line of whole runs against the schema, and the schema checker itself.
// Simulated PCS on 127.0.60.140-.179.
namespace {

std::vector<QJsonObject> Objects(const CliRun& run, const QString& type = {})
{
    std::vector<QJsonObject> objects;
    for (const QString& line : run.OutLines()) {
        const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
        if (type.isEmpty() || object.value(QStringLiteral("type")).toString() == type)
            objects.push_back(object);
    }
    return objects;
}

QJsonObject Json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// The README's example of each type passes; each fault put into one of them is found.
TEST(JsonSchema, FindsEveryKindOfFault)
{
    const char* good[] = {
        R"j({"type":"run","run":"r1","command":"update","version":"1.4.0","host":"laptop","start":"2026-12-16T12:34:56.789+01:00"})j",
        R"j({"type":"firmware","run":"r1","name":"pcs.bin","path":"/srv/fw/pcs.bin","size":100,"sha256":"afad13822c919e217f7516a5c79062c8296e3090f6355d3c9bd3f6d210c48389"})j",
        R"j({"type":"identity","run":"r1","pcs":"10.0.0.11","outcome":"confirmed","identity":"TRQ517","ms":12})j",
        R"j({"type":"login","run":"r1","pcs":"10.0.0.11","local":"10.0.0.2:6000","masked":"*********10.0.0.2"})j",
        R"j({"type":"panel","run":"r1","pcs":"10.0.0.11","panel":"10.0.0.11:40112","outcome":"acknowledged","bytes":100,"size":100,"seconds":1.5,"mbps":0.0,"sha256":""})j",
        R"j({"type":"panel","run":"r1","panel":"10.0.0.99:40113","outcome":"refused","detail":"no unit is waiting"})j",
        R"j({"type":"progress","run":"r1","pcs":"10.0.0.11","panel":"10.0.0.11:40112","bytes":5,"size":100,"mbps":2.5})j",
        R"j({"type":"unit","run":"r1","pcs":"10.0.0.11","outcome":"updated","bytes":100,"sha256":"afad13822c919e217f7516a5c79062c8296e3090f6355d3c9bd3f6d210c48389","back_after":3.2})j",
        R"j({"type":"batch-write","run":"r1","pcs":"10.0.0.11","step":"write","line":1,"register":4097,"value":300,"outcome":"acknowledged"})j",
        R"j({"type":"batch-write","run":"r1","pcs":"10.0.0.11","step":"verify","line":1,"register":4097,"value":300,"outcome":"no answer","read":null})j",
        R"j({"type":"batch-write","run":"r1","step":"dry run","line":1,"register":4464,"value":0,"outcome":"not sent","file_register":70000,"file_value":0,"notes":[]})j",
        R"j({"type":"summary","run":"r1","command":"update","units":2,"updated":1,"not_reached":["10.0.0.12"],"exit":3})j",
        R"j({"type":"error","run":"r1","level":"error","message":"no firmware given (--firmware)","exit":2})j",
    };
    for (const char* text : good)
        EXPECT_EQ(JsonSchemaErrors(Json(text), QStringLiteral("update")).size(), 0) << text;

    const struct
    {
        const char* text;
        const char* command;
        const char* found;
    } bad[] = {
        {R"j({"type":"end","run":"r1"})j", "", "type \"end\""},
        {R"j({"type":"identity","pcs":"10.0.0.11","outcome":"confirmed","identity":"","ms":12})j", "", "no run id"},
        {R"j({"type":"identity","run":"r1","pcs":"10.0.0.11","outcome":"confirmed","identity":"","ms":1.5})j", "",
         "ms is not an integer"},
        {R"j({"type":"identity","run":"r1","pcs":"10.0.0.11","result":"confirmed","identity":"","ms":1})j", "",
         "outcome is missing"},
        {R"j({"type":"identity","run":"r1","pcs":"10.0.0.11","outcome":"completed","identity":"","ms":1})j", "",
         "outcome \"completed\""},
        {R"j({"type":"panel","run":"r1","pcs":"10.0.0.11","panel":"10.0.0.11:1","outcome":"acknowledged","bytes":1,"size":1,"seconds":1,"mbps":1,"sha256":"ABC"})j",
         "", "sha256 \"ABC\""},
        {R"j({"type":"panel","run":"r1","pcs":"10.0.0.11","panel":"10.0.0.11","outcome":"reset","bytes":1,"size":1,"seconds":1,"mbps":1,"sha256":""})j",
         "", "panel \"10.0.0.11\""},
        {R"j({"type":"panel","run":"r1","pcs":"10.0.0.11","panel":"10.0.0.11:1","outcome":"reset","size":1,"seconds":1,"mbps":1,"sha256":""})j",
         "", "bytes is missing"},
        {R"j({"type":"progress","run":"r1","pcs":"10.0.0.11","panel":"10.0.0.11:1","bytes":7,"size":5,"mbps":1})j", "",
         "bytes beyond size"},
        {R"j({"type":"unit","run":"r1","pcs":"10.0.0.11","outcome":"written"})j", "update", "outcome \"written\""},
        {R"j({"type":"unit","run":"r1","pcs":"10.0.0.11","outcome":"updated","end":"completed"})j", "",
         "end is not a field of unit"},
        {R"j({"type":"batch-write","run":"r1","step":"write","line":1,"register":1,"value":2,"outcome":"acknowledged"})j",
         "", "pcs is missing"},
        {R"j({"type":"batch-write","run":"r1","pcs":"10.0.0.11","step":"write","line":1,"register":70000,"value":2,"outcome":"acknowledged"})j",
         "", "register 70000 is not 16 bits"},
        {R"j({"type":"summary","run":"r1","command":"identify","units":1,"exit":0})j", "", "confirmed is missing"},
        {R"j({"type":"error","run":"r1","level":"fatal","message":"x"})j", "", "level \"fatal\""},
        {R"j({"type":"firmware","run":"r1","name":"pcs.bin","path":"/srv/fw/pcs.bin","size":100,"sha256":""})j", "",
         "sha256 \"\" is not of its form"},
        {R"j({"type":"firmware","run":"r1","name":"pcs.bin","size":100,"sha256":"afad13822c919e217f7516a5c79062c8296e3090f6355d3c9bd3f6d210c48389"})j",
         "", "path is missing"},
        {R"j({"type":"firmware","run":"r1","name":"pcs.bin","path":"/p","size":0,"sha256":"afad13822c919e217f7516a5c79062c8296e3090f6355d3c9bd3f6d210c48389"})j",
         "", "size is not positive"},
        {R"j({"type":"firmware","run":"r1","name":"pcs.bin","path":"/p","size":1,"sha256":"afad13822c919e217f7516a5c79062c8296e3090f6355d3c9bd3f6d210c48389"})j",
         "batch", "a firmware object in a run of batch"},
        {R"j({"type":"identity","run":"r1","pcs":"10.0.0.11","outcome":"confirmed","ms":12})j", "",
         "identity is missing"},
    };
    for (const auto& row : bad) {
        const QStringList errors = JsonSchemaErrors(Json(row.text), QLatin1String(row.command));
        EXPECT_TRUE(errors.join('|').contains(QLatin1String(row.found))) << row.text << "\n"
                                                                         << errors.join('|').toStdString();
    }

    // A stream: the run first, one run id, and the end says the exit.
    const QString run = QString::fromLatin1(good[0]) + '\n';
    const QString summary =
        QStringLiteral(
            R"j({"type":"summary","run":"r1","command":"update","units":0,"updated":0,"not_reached":[],"exit":0})j") +
        '\n';
    EXPECT_EQ(JsonStreamErrors(run + summary, 0), QStringList());
    EXPECT_FALSE(JsonStreamErrors(summary, 0).isEmpty());                 // no run object first
    EXPECT_FALSE(JsonStreamErrors(run, 0).isEmpty());                     // no end
    EXPECT_FALSE(JsonStreamErrors(run + summary, 3).isEmpty());           // another exit
    EXPECT_FALSE(JsonStreamErrors(run + summary + summary, 0).isEmpty()); // two summaries
    EXPECT_FALSE(JsonStreamErrors(run + QString(summary).replace("r1", "r2"), 0).isEmpty());
    EXPECT_FALSE(JsonStreamErrors(run + "not json\n" + summary, 0).isEmpty());
    // The image named once, before any unit, and every panel fed that image's size.
    const QString firmware = QString::fromLatin1(good[1]) + '\n';
    const QString panel = QString::fromLatin1(good[4]) + '\n';
    const QString login = QString::fromLatin1(good[3]) + '\n';
    EXPECT_EQ(JsonStreamErrors(run + firmware + login + panel + summary, 0), QStringList());
    EXPECT_TRUE(JsonStreamErrors(run + firmware + firmware + summary, 0).join('|').contains("a second firmware"));
    EXPECT_TRUE(JsonStreamErrors(run + login + firmware + summary, 0).join('|').contains("after a unit's"));
    EXPECT_TRUE(JsonStreamErrors(run + firmware + QString(panel).replace("\"size\":100", "\"size\":99") + summary, 0)
                    .join('|')
                    .contains("a size other than the firmware's"));
}

TEST_F(Cli, EveryLineOfIdentifyFollowsTheSchema)
{
    START_SIM(confirmed, "127.0.60.140");
    START_SIM(other, "127.0.60.141", QStringLiteral("--identity"), QStringLiteral("OTHER1"));
    // A PCS given twice is a warning, in the stream too.
    const CliRun run =
        RunCli({"identify", "--pcs", "127.0.60.140,127.0.60.141,127.0.60.142", "--pcs", "127.0.60.140", "--json"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(JsonStreamErrors(run.out, run.exitCode), QStringList()) << run.out.toStdString();
    ASSERT_EQ(Objects(run, "identity").size(), 3u);
    const std::vector<QJsonObject> warnings = Objects(run, "error");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].value("level").toString(), QStringLiteral("warning"));
    EXPECT_TRUE(warnings[0].value("message").toString().contains("127.0.60.140 was given before"));
    const QJsonObject summary = Objects(run, "summary").at(0);
    EXPECT_EQ(summary.value("units").toInt(), 3);
    EXPECT_EQ(summary.value("confirmed").toInt(), 1);
    // The run id of the output is the session log's.
    const QString id = Objects(run, "run").at(0).value("run").toString();
    QFile log(SessionLogPath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    int lines = 0;
    for (const QByteArray& line : log.readAll().split('\n'))
        if (!line.isEmpty()) {
            ++lines;
            EXPECT_EQ(QJsonDocument::fromJson(line).object().value("run").toString(), id) << line.toStdString();
        }
    EXPECT_GE(lines, 5); // run-started, three identity reads, run-ended
}

TEST_F(Cli, EveryLineOfBatchRunsFollowsTheSchema)
{
    START_SIM(altered, "127.0.60.143", QStringLiteral("--alter"), QStringLiteral("4098:9"));
    START_SIM(refusing, "127.0.60.144", QStringLiteral("--wrong-register"), QStringLiteral("4098"));
    START_SIM(closing, "127.0.60.145", QStringLiteral("--close-after"), QStringLiteral("3"));
    const QString file = WriteFile(QStringLiteral("default.ini"), "4097\n300\n4098\n5\n");
    const QString windowFile = WriteFile(QStringLiteral("window.ini"), "4097\n0x10\n4098\n70000\n");
    const QString badFile = WriteFile(QStringLiteral("bad.ini"), "4097\n0x10\n");
    const struct
    {
        QStringList arguments;
        int exitCode;
        const char* unitOutcome; // empty: no unit object
    } rows[] = {
        {{"--pcs", "127.0.60.143", "--file", file, "--verify"}, 1, "verify failed"},
        {{"--pcs", "127.0.60.144", "--file", file}, 1, "write refused"},
        {{"--pcs", "127.0.60.145", "--file", file, "--verify"}, 1, "verify failed"},
        {{"--pcs", "127.0.60.146", "--file", file}, 3, "pcs failed"}, // nothing listens there
        {{"--file", windowFile, "--as-window", "--dry-run"}, 0, ""},
        {{"--pcs", "127.0.60.143", "--file", badFile}, 2, ""},
        {{"--pcs", "127.0.60.143", "--file", m_home.filePath("missing.ini")}, 2, ""},
        {{"--pcs", "127.0.60.143", "--file", file, "--file", file}, 2, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments.join(' ').toStdString());
        const CliRun run = RunCli(QStringList{"batch", "--json"} + row.arguments);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err.toStdString();
        EXPECT_EQ(JsonStreamErrors(run.out, run.exitCode), QStringList()) << run.out.toStdString();
        const std::vector<QJsonObject> units = Objects(run, "unit");
        if (*row.unitOutcome == '\0') {
            EXPECT_TRUE(units.empty());
        } else {
            ASSERT_EQ(units.size(), 1u);
            EXPECT_EQ(units[0].value("outcome").toString(), QLatin1String(row.unitOutcome));
        }
        // A run that could not start says why on stderr as well.
        if (row.exitCode != 0 && units.empty()) {
            EXPECT_TRUE(run.err.startsWith("tarnel-cli: ")) << run.err.toStdString();
        }
    }
    // The refused write is the batch-write object that says so, after the acknowledged one.
    const CliRun refused = RunCli({"batch", "--json", "--pcs", "127.0.60.144", "--file", file});
    const std::vector<QJsonObject> writes = Objects(refused, "batch-write");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].value("outcome").toString(), QStringLiteral("acknowledged"));
    EXPECT_EQ(writes[1].value("outcome").toString(), QStringLiteral("wrong register"));
    EXPECT_EQ(writes[1].value("line").toInt(), 3);
    // The dry run gives the file's own value beside the 16 bits that would be written.
    const CliRun dry = RunCli({"batch", "--json", "--file", windowFile, "--as-window", "--dry-run"});
    const std::vector<QJsonObject> pairs = Objects(dry, "batch-write");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].value("value").toInt(), 4464);
    EXPECT_EQ(pairs[1].value("file_value").toInt(), 70000);
    EXPECT_EQ(pairs[0].value("notes").toArray(), QJsonArray{"line 2 `0x10` reads as 0"});
}

TEST_F(Cli, StartUpErrorsAreAnErrorObjectWithTheExitCode)
{
    const QString missing = m_home.filePath(QStringLiteral("no-such-list.txt"));
    const QStringList rows[] = {
        {"identify", "--bogus", "--json"},
        {"identify", "--json"},
        {"identify", "--json", "--pcs-file", missing},
        {"identify", "--json", "--pcs", "127.0.60.150", "--parallel", "2", "--parallel", "3"},
        {"identify", "--json", "--pcs", "127.0.60.150", "stray"},
        {"frobnicate", "--json"},
        {"batch", "--json", "--pcs", "127.0.60.150"},
        {"update", "--json", "--pcs", "127.0.60.150"},
        {"update", "--json", "--pcs", "127.0.60.150", "--firmware", m_home.filePath(QStringLiteral("missing.bin"))},
        {"update", "--json", "--pcs", "127.0.60.150", "--first", "127.0.60.151", "--firmware", missing},
    };
    for (const QStringList& arguments : rows) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const CliRun run = RunCli(arguments);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(JsonStreamErrors(run.out, 2), QStringList()) << run.out.toStdString();
        const std::vector<QJsonObject> objects = Objects(run);
        ASSERT_EQ(objects.size(), 2u); // the run and the error
        const QString message = objects[1].value("message").toString();
        EXPECT_FALSE(message.isEmpty());
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("tarnel-cli: ") + message.section('\n', 0, 0)))
            << run.err.toStdString();
    }
}

TEST_F(Cli, ARepeatedSingleValueOptionIsAnError)
{
    const QString file = WriteFile(QStringLiteral("default.ini"), "4097\n300\n");
    const struct
    {
        QStringList arguments;
        const char* says;
    } rows[] = {
        {{"batch", "--pcs", "127.0.60.151", "--file", file, "--file", "other.ini"},
         R"(--file is given 2 times ("%1", "other.ini"); give it once)"},
        {{"identify", "--pcs-file", "a.txt", "--pcs-file", "b.txt"},
         R"(--pcs-file is given 2 times ("a.txt", "b.txt"); give it once)"},
        {{"identify", "--pcs", "127.0.60.151", "--parallel", "2", "--parallel", "2"},
         R"(--parallel is given 2 times ("2", "2"); give it once)"},
        {{"update", "--pcs", "127.0.60.151", "--firmware", "a.bin", "--firmware", "b.bin"},
         R"(--firmware is given 2 times ("a.bin", "b.bin"); give it once)"},
        {{"update", "--pcs", "127.0.60.151,127.0.60.152", "--first", "127.0.60.151", "--first", "127.0.60.152",
          "--firmware", file},
         R"(--first is given 2 times ("127.0.60.151", "127.0.60.152"); give it once)"},
    };
    for (const auto& row : rows) {
        const CliRun run = RunCli(row.arguments);
        EXPECT_EQ(run.exitCode, 2) << row.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("tarnel-cli: ") + QString::fromLatin1(row.says).arg(file)))
            << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
    }
}

TEST_F(Cli, QuietLeavesOnlyTheSummaryAndErrors)
{
    START_SIM(sim, "127.0.60.152");
    const CliRun text = RunCli({"identify", "--pcs", "127.0.60.152,127.0.60.153", "--quiet"});
    EXPECT_EQ(text.exitCode, 3);
    // The PCS that failed keeps its line; the confirmed one's goes.
    const QStringList lines = text.OutLines();
    ASSERT_EQ(lines.size(), 2) << text.out.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^127\\.0\\.60\\.153 +refused +\\d+ ms$")).match(lines[0]).hasMatch())
        << lines[0].toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("2 PCS: 1 confirmed, 1 refused"));
    const CliRun failed = RunCli({"identify", "--pcs", "127.0.60.153", "--quiet", "--json"});
    EXPECT_EQ(failed.exitCode, 3);
    std::vector<QString> failedTypes;
    for (const QJsonObject& object : Objects(failed))
        failedTypes.push_back(object.value("type").toString());
    EXPECT_EQ(failedTypes, (std::vector<QString>{"identity", "summary"}));
    const CliRun json = RunCli({"identify", "--pcs", "127.0.60.152,127.0.60.152", "--quiet", "--json"});
    EXPECT_EQ(json.exitCode, 0);
    std::vector<QString> types;
    for (const QJsonObject& object : Objects(json))
        types.push_back(object.value("type").toString());
    EXPECT_EQ(types, (std::vector<QString>{"error", "summary"})); // the warning of the address given twice
}

TEST_F(Cli, TheIdentityTextIsGivenAsReadWithControlCharactersEscaped)
{
    START_SIM(sim, "127.0.60.154", QStringLiteral("--identity"),
              QStringLiteral("PC\t\x7F"
                             "12345678"));
    const CliRun run = RunCli({"identify", "--pcs", "127.0.60.154", "--json"});
    EXPECT_EQ(run.exitCode, 3); // another device
    const std::vector<QJsonObject> identity = Objects(run, "identity");
    ASSERT_EQ(identity.size(), 1u);
    EXPECT_EQ(identity[0].value("identity").toString(), QStringLiteral("PC\\x09\\x7F12345678"));
    EXPECT_EQ(identity[0].value("outcome").toString(), QStringLiteral("other device"));
}

} // namespace

} // namespace tarnel
