/*
 * Exercises the session log against real files in temporary folders: the shape of a line, rotation
 * by size, and what happens when nothing can be written. Those tests write through the log, then
 * read the files back with ReadLines and decode the lines with Parse, so they see what another
 * reader of the file would see. The default path is tested through the process environment
 * instead. The unwritable places are table rows that share one test body.
 */
#include "session/events.h"
#include "session/session_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace tarnel {

namespace {

// Drops the empty piece that a final newline leaves, so "a\nb\n" gives two lines, while a blank
// line in the middle is kept. A file that cannot be opened gives an empty list, just as an empty
// file does.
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

// A malformed line records a failure but does not stop the test; the object returned is then empty
// and lookups in it give default values.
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
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    // The text holds a line break, which has to be escaped in the JSON; written raw, it would make
    // three lines of these two events.
    ASSERT_TRUE(
        log.Write(QStringLiteral("box"), {{QStringLiteral("text"), QStringLiteral("Wrong password!\nsecond")}}));
    ASSERT_TRUE(log.Write(QStringLiteral("panel-lost"),
                          {{QStringLiteral("panel"), QStringLiteral("10.0.0.3")}, {QStringLiteral("bytes"), 4096}}));

    const QStringList lines = ReadLines(path);
    // This has to be an ASSERT, because both lines are indexed below.
    ASSERT_EQ(lines.size(), 2) << lines.join('|').toStdString();
    // Time and event lead each line, for a reader of the file.
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("{\"time\":\""))) << lines[0].toStdString();
    // The order is checked on the raw text, since a QJsonObject sorts its keys and would no longer
    // show it.
    EXPECT_TRUE(lines[0].contains(QStringLiteral("\",\"event\":\"box\",\"text\":"))) << lines[0].toStdString();
    const QJsonObject first = Parse(lines[0]);
    EXPECT_EQ(first.value("event").toString(), QStringLiteral("box"));
    EXPECT_EQ(first.value("text").toString(), QStringLiteral("Wrong password!\nsecond"));
    const QJsonObject second = Parse(lines[1]);
    EXPECT_EQ(second.value("event").toString(), QStringLiteral("panel-lost"));
    EXPECT_EQ(second.value("bytes").toInt(), 4096);
    // ISO 8601 with milliseconds and the offset from UTC, e.g. 2026-12-16T12:07:16.123+00:00.
    const QString time = first.value("time").toString();
    // The offset must be spelled out in digits; a bare Z for UTC would not match.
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
    session::LogIdentity(log, QStringLiteral("10.0.0.7"), QStringLiteral("other device"), 1234);

    const QStringList lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 1);
    const QJsonObject line = Parse(lines[0]);
    EXPECT_EQ(line.value("event").toString(), QStringLiteral("identity"));
    EXPECT_EQ(line.value("pcs").toString(), QStringLiteral("10.0.0.7"));
    EXPECT_EQ(line.value("result").toString(), QStringLiteral("other device"));
    EXPECT_EQ(line.value("ms").toInt(), 1234);
}

TEST(SessionLog, DefaultPathFollowsXdgStateHome)
{
    // Saved ahead of the changes, because the variable belongs to the whole process and not to
    // this test.
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", "/somewhere/state");
    EXPECT_EQ(session::DefaultLogPath(), QStringLiteral("/somewhere/state/tarnel/session.log"));
    // A variable that is set but empty must count as unset, so both rounds expect the folder below
    // the home directory.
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
    constexpr qint64 kLimit = 1000;
    session::SessionLog log(path, kLimit);
    constexpr int kLines = 200; // some 80 bytes each: about 16 files' worth
    for (int i = 0; i < kLines; ++i)
        ASSERT_TRUE(log.Write(QStringLiteral("status"), {{QStringLiteral("n"), i}}));

    const QStringList files = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(files, (QStringList{"session.log", "session.log.1", "session.log.2", "session.log.3"}));
    // Newest first: session.log, then .1, .2, .3; together they hold the last lines without a gap.
    QList<int> numbers;
    // Goes from the oldest file to the newest, so the numbers must rise by one across the file
    // borders as well as within each file.
    for (const char* name : {"session.log.3", "session.log.2", "session.log.1", "session.log"}) {
        const QString file = dir.filePath(QLatin1String(name));
        // A file may reach the limit but not pass it, so the log has to rotate before the line
        // that would overflow.
        EXPECT_LE(QFile(file).size(), kLimit) << name;
        EXPECT_GT(QFile(file).size(), 0) << name;
        // A line without a numeric n counts as -1, which fails the checks below wherever it
        // stands.
        for (const QString& line : ReadLines(file))
            numbers.append(Parse(line).value("n").toInt(-1));
    }
    ASSERT_FALSE(numbers.isEmpty());
    EXPECT_EQ(numbers.back(), kLines - 1);
    for (qsizetype i = 1; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "gap before line " << numbers[i];
    // Four files of 1000 bytes hold about 50 lines of 80 bytes, so the first number left should be
    // near 150.
    EXPECT_GT(numbers.front(), 0) << "the oldest lines were dropped";
}

// A log that cannot be written: one warning with the reason, later failures silent, no write succeeds.
struct UnwritableRow
{
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Gets the test's temporary folder, sets up the obstacle there if one is needed, and returns
    // the path to log to.
    std::function<QString(const QString& dir)> makePath;
};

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
    // Set before the first write, so that the first of the five failures is the one reported.
    log.SetWarning([&](const QString& reason) { warnings << reason; });
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(log.Write(QStringLiteral("status"), {{QStringLiteral("n"), i}}));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_FALSE(warnings[0].isEmpty());
}

// None of these rows relies on permission bits, which would not stop a test run as root.
const UnwritableRow kUnwritable[] = {
    {"PathIsADirectory",
     [](const QString& dir) {
         // A directory already has the log's own name, so the folder exists but the file cannot be
         // opened.
         QDir(dir).mkpath(QStringLiteral("tarnel/session.log"));
         return dir + QStringLiteral("/tarnel/session.log");
     }},
    {"FolderIsAFile",
     [](const QString& dir) {
         // Opening creates a plain file where the log needs a folder.
         QFile file(dir + QStringLiteral("/tarnel"));
         EXPECT_TRUE(file.open(QIODevice::WriteOnly));
         return dir + QStringLiteral("/tarnel/session.log");
     }},
    // Every write to /dev/full fails as on a full disk.
    {"DiskFull", [](const QString&) { return QStringLiteral("/dev/full"); }},
};

INSTANTIATE_TEST_SUITE_P(Places, UnwritableLog, ::testing::ValuesIn(kUnwritable),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

} // namespace tarnel
