/*
 * Tests the session log as a reader of the file finds it: records go in through SessionLog or the
 * event functions, and the file is read back and compared as raw text or as parsed fields. This
 * covers the layout of a line, what the events carry, the default path, rotation, and the single
 * warning of a log that cannot be written. Tests that write use a temporary folder of their own,
 * but all share the process and with it the run id and the environment. One call gives one line
 * here, so line indexes follow the order of the calls.
 */
#include "session/events.h"
#include "session/session_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <ostream>
#include <vector>

namespace tarnel {

namespace {

// A file that cannot be opened gives an empty list, so callers check the size before using an
// index. The newline ending the last line leaves one empty element after the split, which is
// dropped; an empty line elsewhere is kept and shows in the count.
QStringList ReadLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

// A line that is not valid JSON fails the calling test without ending it: the caller goes on with
// an empty object, and its own checks of the fields then fail too.
QJsonObject Parse(const QString& line)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
    return document.object();
}

TEST(SessionLog, EachWriteIsOneJsonLineWithTimeEventAndFields)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state/tarnel/session.log")); // folders made on the way
    session::SessionLog log(path);
    // One millisecond of slack at the lower end, since the stamp read back has no part finer than
    // milliseconds.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    ASSERT_TRUE(
        log.Write(QStringLiteral("box"), {{QStringLiteral("text"), QStringLiteral("Wrong password!\nsecond")}}));
    ASSERT_TRUE(log.Write(QStringLiteral("panel-lost"),
                          {{QStringLiteral("panel"), QStringLiteral("10.0.0.3")}, {QStringLiteral("bytes"), 4096}}));

    const QStringList lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 2) << lines.join('|').toStdString();
    // Time and event lead each line, for a reader of the file (then the run and the host, then the fields).
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("{\"time\":\""))) << lines[0].toStdString();
    // The order can be seen in the raw text alone: QJsonObject keeps its keys sorted, so a parsed
    // line would list `event` before `time` however it was written.
    EXPECT_TRUE(lines[0].contains(QStringLiteral("\",\"event\":\"box\",\"run\":"))) << lines[0].toStdString();
    // `prev` ends each line: the first record of a new log names none, the next the digest of the first.
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(",\"text\":\"Wrong password!\\nsecond\",\"prev\":\"\"}")))
        << lines[0].toStdString();
    // The digest is taken of the line as read, without its newline. It depends on the exact bytes,
    // so the line must not be parsed and written out again first: that would sort the keys and
    // give another digest.
    EXPECT_EQ(Parse(lines[1]).value("prev").toString().toLatin1(), session::RecordDigest(lines[0].toUtf8()));
    EXPECT_EQ(log.Head(), session::RecordDigest(lines[1].toUtf8()));
    const QJsonObject first = Parse(lines[0]);
    EXPECT_EQ(first.value("event").toString(), QStringLiteral("box"));
    EXPECT_EQ(first.value("text").toString(), QStringLiteral("Wrong password!\nsecond"));
    const QJsonObject second = Parse(lines[1]);
    EXPECT_EQ(second.value("event").toString(), QStringLiteral("panel-lost"));
    EXPECT_EQ(second.value("bytes").toInt(), 4096);
    // ISO 8601 with milliseconds and the offset from UTC, e.g. 2026-12-16T12:07:16.123+00:00.
    const QString time = first.value("time").toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)"))
                    .match(time)
                    .hasMatch())
        << time.toStdString();
    const QDateTime written = QDateTime::fromString(time, Qt::ISODateWithMs);
    EXPECT_TRUE(written >= before && written <= QDateTime::currentDateTime()) << time.toStdString();
}

TEST(SessionLog, IdentityEventNamesPcsResultAndRoundTrip)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("session.log"));
    session::SessionLog log(path);
    // The last argument comes back as `ms`. The identity text is left at its default here; the
    // table of events in a later test passes one and checks it.
    session::LogIdentity(log, QStringLiteral("10.0.0.7"), QStringLiteral("other device"), 1234);

    const QStringList lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 1);
    const QJsonObject line = Parse(lines[0]);
    EXPECT_EQ(line.value("event").toString(), QStringLiteral("identity"));
    EXPECT_EQ(line.value("pcs").toString(), QStringLiteral("10.0.0.7"));
    EXPECT_EQ(line.value("result").toString(), QStringLiteral("other device"));
    EXPECT_EQ(line.value("ms").toInt(), 1234);
}

TEST(SessionLog, EveryLineCarriesTheRunIdAndTheHostAfterTimeAndEvent)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("session.log"));
    session::SessionLog log(path);
    // Fields of those names given by a caller do not replace them.
    ASSERT_TRUE(log.Write(QStringLiteral("status"), {{QStringLiteral("run"), QStringLiteral("mine")},
                                                     {QStringLiteral("host"), QStringLiteral("elsewhere")},
                                                     {QStringLiteral("text"), QStringLiteral("a")}}));
    session::SessionLog other(path); // a second log of the process: the same run
    session::LogStatus(other, QStringLiteral("b"));

    const QStringList lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_FALSE(session::RunId().isEmpty());
    EXPECT_FALSE(session::HostName().isEmpty());
    for (const QString& line : lines) {
        // The match starts at the quote that closes the time and runs up to the key of the host,
        // so no field can stand between them, not even the `run` that the caller gave.
        EXPECT_TRUE(
            line.contains(QStringLiteral("\",\"event\":\"status\",\"run\":\"%1\",\"host\":").arg(session::RunId())))
            << line.toStdString();
        const QJsonObject object = Parse(line);
        // The first line shows that the caller's value did not win, the second that another
        // SessionLog object in the same process does not begin a new run.
        EXPECT_EQ(object.value("run").toString(), session::RunId());
        EXPECT_EQ(object.value("host").toString(), session::HostName());
    }
    // A UUID: runs of two processes, or two machines, never share it.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(session::RunId())
                    .hasMatch())
        << session::RunId().toStdString();
}

// Each event function writes its event with the PCS it concerns.
TEST(SessionLog, EveryEventNamesThePcsItConcerns)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("session.log"));
    session::SessionLog log(path);
    const QString pcs = QStringLiteral("10.0.0.11");
    const session::Firmware firmware{QStringLiteral("pcs.bin"), QStringLiteral("/tmp/pcs.bin"), 100, QString()};
    // The rows run in order and each must write exactly one line, because line i is checked
    // against row i. The lambdas refer to the locals above, so they can be called only while this
    // test runs.
    const struct
    {
        const char* event;
        std::function<void()> write;
    } rows[] = {
        {"box", [&] { session::LogBox(log, QStringLiteral("Done"), pcs); }},
        {"status", [&] { session::LogStatus(log, QStringLiteral("sent"), pcs); }},
        {"server-started",
         [&] {
             session::LogServerStarted(log, QStringLiteral("10.0.0.2"), false, session::ServerResult::Started, pcs);
         }},
        {"panel-joined", [&] { session::LogPanelJoined(log, pcs, QStringLiteral("10.0.0.11:40112")); }},
        {"panel-lost", [&] { session::LogPanelLost(log, pcs, QStringLiteral("10.0.0.11:40112"), 7); }},
        {"login-sent", [&] { session::LogLoginSent(log, pcs, QStringLiteral("*********10.0.0.2")); }},
        {"transfer-ended", [&] { session::LogTransferEnded(log, pcs, firmware, QStringLiteral("acknowledged"), {}); }},
        {"identity",
         [&] { session::LogIdentity(log, pcs, QStringLiteral("confirmed"), 12, QStringLiteral("TRQ517")); }},
        {"batch-ended", [&] { session::LogBatchEnded(log, pcs, QStringLiteral("complete"), 3, QStringLiteral("ok")); }},
        {"unit-ended", [&] { session::LogUnitEnded(log, {.pcs = pcs, .outcome = QStringLiteral("updated")}); }},
    };
    for (const auto& row : rows)
        row.write();
    const QStringList lines = ReadLines(path);
    ASSERT_EQ(lines.size(), static_cast<qsizetype>(std::size(rows)));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QJsonObject object = Parse(lines[i]);
        EXPECT_EQ(object.value("event").toString(), QLatin1String(rows[i].event));
        EXPECT_EQ(object.value("pcs").toString(), pcs) << lines[i].toStdString();
    }
    // Row 7, counted from 0, is `identity`; a row added above it moves this index.
    EXPECT_EQ(Parse(lines[7]).value("identity").toString(), QStringLiteral("TRQ517"));
}

TEST(SessionLog, EachPanelOfATransferCarriesItsUnitAndTheDigestOfItsBytes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("session.log"));
    session::SessionLog log(path);
    const QString digest = QStringLiteral("afad13822c919e217f7516a5c79062c8296e3090f6355d3c9bd3f6d210c48389");
    const session::Firmware firmware{QStringLiteral("pcs.bin"), QStringLiteral("/tmp/pcs.bin"), 3145733, digest};
    session::LogTransferEnded(log, QStringLiteral("10.0.0.11"), firmware, QStringLiteral("failed"),
                              {{.panel = QStringLiteral("10.0.0.11:40112"),
                                .bytes = 3145733,
                                .outcome = QStringLiteral("acknowledged"),
                                .pcs = QStringLiteral("10.0.0.11"),
                                .sha256 = digest},
                               {.panel = QStringLiteral("10.0.0.11:40113"),
                                .bytes = 1000,
                                .outcome = QStringLiteral("reset"),
                                .pcs = QStringLiteral("10.0.0.11"),
                                .sha256 = {}}});
    const QStringList lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 1);
    const QJsonObject transfer = Parse(lines[0]);
    EXPECT_EQ(transfer.value("pcs").toString(), QStringLiteral("10.0.0.11"));
    EXPECT_EQ(transfer.value("sha256").toString(), digest); // the file's
    // A missing field reads as undefined, and toString() turns that into empty text as well. The
    // unknown digest below is therefore compared as a QJsonValue, which tells an empty string from
    // an absent field.
    const QJsonArray panels = transfer.value("panels").toArray();
    ASSERT_EQ(panels.size(), 2);
    EXPECT_EQ(panels[0].toObject().value("sha256").toString(), digest);
    EXPECT_EQ(panels[0].toObject().value("pcs").toString(), QStringLiteral("10.0.0.11"));
    EXPECT_EQ(panels[0].toObject().value("bytes").toInteger(), 3145733);
    // Unknown is said as such: an empty digest, never the file's.
    EXPECT_EQ(panels[1].toObject().value("sha256"), QJsonValue(QString()));
    EXPECT_EQ(panels[1].toObject().value("outcome").toString(), QStringLiteral("reset"));
}

// "Which unit runs which image, since when, and what became of the others" from the log alone.
TEST(SessionLog, ARunEndsWithEveryUnitsOutcome)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("session.log"));
    session::SessionLog log(path);
    const QString digest = QStringLiteral("0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9");
    // Three ways to end: with all bytes and a digest, after part of the bytes with a detail but no
    // digest, and not reached, where the members not named keep their defaults.
    const std::vector<session::UnitEnd> units{
        {.pcs = QStringLiteral("10.0.0.11"), .outcome = QStringLiteral("updated"), .bytes = 4096, .sha256 = digest},
        {.pcs = QStringLiteral("10.0.0.12"),
         .outcome = QStringLiteral("panel lost"),
         .bytes = 1000,
         .sha256 = {},
         .detail = QStringLiteral("panel 10.0.0.12:40001 reset after 1000 bytes")},
        {.pcs = QStringLiteral("10.0.0.13"), .outcome = QStringLiteral("not reached")},
    };
    session::LogRunStarted(log, QStringLiteral("update"), QStringLiteral("1.4.0"));
    for (const session::UnitEnd& unit : units)
        session::LogUnitEnded(log, unit);
    // The units are passed a second time because the run-ended line carries the whole list itself.
    // The exit code is the caller's value, and the line must repeat it unchanged.
    session::LogRunEnded(log, QStringLiteral("update"), units, 5);

    const QStringList lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(Parse(lines[0]).value("event").toString(), QStringLiteral("run-started"));
    EXPECT_EQ(Parse(lines[0]).value("command").toString(), QStringLiteral("update"));
    // Each unit's line as it ended: when, and with what.
    QStringList reconstructed;
    for (int i = 1; i <= 3; ++i) {
        const QJsonObject unit = Parse(lines[i]);
        EXPECT_EQ(unit.value("event").toString(), QStringLiteral("unit-ended"));
        EXPECT_FALSE(unit.value("time").toString().isEmpty());
        reconstructed << unit.value("pcs").toString() + " " + unit.value("outcome").toString() + " " +
                             unit.value("sha256").toString();
    }
    // The two units without a digest leave a trailing space, since toString() is empty for an
    // empty `sha256` and for a missing one alike.
    EXPECT_EQ(reconstructed,
              (QStringList{"10.0.0.11 updated " + digest, "10.0.0.12 panel lost ", "10.0.0.13 not reached "}));
    const QJsonObject end = Parse(lines[4]);
    EXPECT_EQ(end.value("event").toString(), QStringLiteral("run-ended"));
    EXPECT_EQ(end.value("exit").toInt(), 5);
    const QJsonArray all = end.value("units").toArray();
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0].toObject().value("sha256").toString(), digest);
    EXPECT_EQ(all[0].toObject().value("bytes").toInteger(), 4096);
    EXPECT_EQ(all[1].toObject().value("detail").toString(), units[1].detail);
    EXPECT_EQ(all[2].toObject().value("outcome").toString(), QStringLiteral("not reached"));
    // Asked with contains(), because toInt() would give 0 both for a missing field and for a
    // recorded 0.
    EXPECT_FALSE(all[2].toObject().contains("bytes")); // nothing was sent to it
    for (const QString& line : lines)
        EXPECT_EQ(Parse(line).value("run").toString(), session::RunId());
}

TEST(SessionLog, DefaultPathFollowsXdgStateHome)
{
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", "/somewhere/state");
    EXPECT_EQ(session::DefaultLogPath(), QStringLiteral("/somewhere/state/tarnel/session.log"));
    // Unset in the first round, set but empty in the second: the XDG base directory rules treat
    // the two alike, so both must lead to the folder under the home directory.
    for (const bool set : {false, true}) {
        if (set)
            qputenv("XDG_STATE_HOME", "");
        else
            qunsetenv("XDG_STATE_HOME");
        EXPECT_EQ(session::DefaultLogPath(), QDir::homePath() + QStringLiteral("/.local/state/tarnel/session.log"));
    }
    qputenv("XDG_STATE_HOME", saved);
}

TEST(SessionLog, RotationKeepsThreeOldFilesAndTheNewestLines)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("session.log"));
    // Four files of at most 1000 bytes hold 4000 bytes in all. The run id alone takes 36
    // characters of each line, so 200 lines need more than 7200 bytes and the oldest must be
    // dropped.
    constexpr qint64 kLimit = 1000;
    session::SessionLog log(path, kLimit);
    constexpr int kLines = 200; // some 80 bytes each: about 16 files' worth
    for (int i = 0; i < kLines; ++i)
        ASSERT_TRUE(log.Write(QStringLiteral("status"), {{QStringLiteral("n"), i}}));

    // The exact list also shows that no fourth older file stays behind and that no other visible
    // file is left beside the log.
    const QStringList files = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(files, (QStringList{"session.log", "session.log.1", "session.log.2", "session.log.3"}));
    // Newest first: session.log, then .1, .2, .3; together they hold the last lines without a gap.
    QList<int> numbers;
    for (const char* name : {"session.log.3", "session.log.2", "session.log.1", "session.log"}) {
        const QString file = dir.filePath(QLatin1String(name));
        // This holds if the log rotates before writing the line that would pass the limit;
        // rotating after that line would leave files larger than 1000 bytes.
        EXPECT_LE(QFile(file).size(), kLimit) << name;
        EXPECT_GT(QFile(file).size(), 0) << name;
        // A line without `n`, such as a log-gap, reads as -1 and breaks the sequence: 57, -1, 58
        // fails on both sides of the -1.
        for (const QString& line : ReadLines(file))
            numbers.append(Parse(line).value("n").toInt(-1));
    }
    ASSERT_FALSE(numbers.isEmpty());
    EXPECT_EQ(numbers.back(), kLines - 1);
    for (qsizetype i = 1; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "gap before line " << numbers[i];
    EXPECT_GT(numbers.front(), 0) << "the oldest lines were dropped";
}

// A log that cannot be written: one warning with the reason, later failures silent, no write succeeds.
struct UnwritableRow
{
    const char* name;
    // Puts the obstacle in place under `dir` and returns the path to give to the log; a row may
    // ignore `dir`.
    std::function<QString(const QString& dir)> makePath;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UnwritableRow. Without it, a failing row would be printed as raw bytes.
void PrintTo(const UnwritableRow& row, std::ostream* out)
{
    *out << row.name;
}

class UnwritableLog : public ::testing::TestWithParam<UnwritableRow>
{
};

TEST_P(UnwritableLog, WarnsOnceAndGoesOn)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = GetParam().makePath(dir.path());
    session::SessionLog log(path);
    QStringList warnings;
    log.SetWarning([&](const QString& reason) { warnings << reason; });
    // The first failure calls the handler; the other four must still return false but leave the
    // list of warnings at one entry.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(log.Write(QStringLiteral("status"), {{QStringLiteral("n"), i}}));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_FALSE(warnings[0].isEmpty());
}

// None of these places depends on permission bits, which do not hold root back, so the rows expect
// the same result whoever runs them. The array must stay above the instantiation that copies it,
// since both are initialized in the order of the file.
const UnwritableRow kUnwritable[] = {
    {"PathIsADirectory",
     [](const QString& dir) {
         QDir(dir).mkpath(QStringLiteral("tarnel/session.log"));
         return dir + QStringLiteral("/tarnel/session.log");
     }},
    {"FolderIsAFile",
     [](const QString& dir) {
         // Opening for writing creates an empty file where the log's folder would have to be, so
         // that folder cannot be made.
         QFile file(dir + QStringLiteral("/tarnel"));
         EXPECT_TRUE(file.open(QIODevice::WriteOnly));
         return dir + QStringLiteral("/tarnel/session.log");
     }},
    // Every write to /dev/full fails as on a full disk.
    {"DiskFull", [](const QString&) { return QStringLiteral("/dev/full"); }},
};

// The row's name becomes part of the test's name, so it must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Places, UnwritableLog, ::testing::ValuesIn(kUnwritable),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

} // namespace tarnel
