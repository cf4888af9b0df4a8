/*
 * Tests the chain between log records: each record holds in `prev` the digest of the one before
 * it, across rotated files too. A fixture writes a log that has rotated, and the tests read it
 * back or alter it on disk; CheckChain must then accept it or say where it first breaks. The
 * remaining tests strain the writer itself with two processes on one log, a line cut short, and a
 * disk that fills and gets room again. After a loss the writer must add a log-gap record that
 * counts it and is itself part of the chain.
 */
#include "session/log_chain.h"
#include "session/session_log.h"

#include "file_lines.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace tarnel {

namespace {

using testing_support::FileLines;
using testing_support::WriteLines;

// An empty object stands for every failure: malformed text gives a null document, and object() is
// empty for that and for JSON that is not an object. Callers test for emptiness to see whether a
// line is whole.
QJsonObject Parse(const QByteArray& line)
{
    return QJsonDocument::fromJson(line).object();
}

// A log of 60 records that rotated several times: PATH.3, .2, .1 and PATH, the oldest records dropped.
class Chain : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("session.log"));
        // The small limit makes 60 records rotate more often than there are older files to keep.
        // With a larger limit or fewer records, the four files and the dropped first records that
        // the tests rely on might not come about.
        session::SessionLog log(m_path, 1500);
        for (int i = 0; i < 60; ++i)
            ASSERT_TRUE(log.Write(QStringLiteral("status"), {{QStringLiteral("n"), i}}));
        // Taken before a test touches the files, so it still stands for the last record as written
        // even when that record is later edited on disk.
        m_head = log.Head();
        m_files = session::SessionLog::WithOlderFiles(m_path);
        ASSERT_EQ(m_files.size(), 4);
    }

    QString Old(int n) const { return session::SessionLog::OldFile(m_path, n); }

    QTemporaryDir m_dir;
    QString m_path;
    QByteArray m_head;
    // Oldest first, the order in which the chain runs: .3, .2, .1, then the current log.
    QStringList m_files;
};

TEST_F(Chain, AnUntouchedLogHoldsAcrossItsRotationsAndEndsAtItsHead)
{
    const session::ChainCheck check = session::CheckChain(m_files, m_head);
    EXPECT_TRUE(check.broken.isEmpty()) << check.broken.toStdString();
    EXPECT_EQ(check.head, m_head);
    EXPECT_TRUE(check.headFound);
    int records = 0;
    for (const QString& file : m_files)
        records += static_cast<int>(FileLines(file).size());
    EXPECT_EQ(check.records, records);
    // The first file's first record names one that rotated away.
    EXPECT_EQ(check.startsAfter.toLatin1(),
              Parse(FileLines(m_files.first()).first()).value("prev").toString().toLatin1());
    // Without this, the comparison above would also pass with both sides empty, as for a log that
    // has lost no records.
    EXPECT_FALSE(check.startsAfter.isEmpty());
    // Each new file's first record names the last of the file it rotated from.
    EXPECT_EQ(Parse(FileLines(m_path).first()).value("prev").toString().toLatin1(),
              session::RecordDigest(FileLines(Old(1)).last()));
}

// An edit of the log, and where the chain must be found broken ("FILE:LINE").
struct Edit
{
    const char* name;
    std::function<void(const QString& path)> apply;
    const char* file; // "", ".1", ".2": the file where the break is named
    // Counted from 1 in the file as it stands after the edit; 0 means the place after the last
    // whole line, which depends on how many records fitted.
    int line;
    const char* words; // what the break says
};

void PrintTo(const Edit& edit, std::ostream* os)
{
    *os << edit.name;
}

class EditedChain : public Chain, public ::testing::WithParamInterface<Edit>
{
};

TEST_P(EditedChain, IsFoundAtTheFirstRecordWhereItBreaks)
{
    const Edit& edit = GetParam();
    const QString file = m_path + QLatin1String(edit.file);
    const int line = edit.line > 0 ? edit.line : static_cast<int>(FileLines(file).size()) + 1; // 0: after the last
    edit.apply(m_path);
    // The list is made anew, because one row removes .2: the last record of .3 is then followed by
    // the first of .1, which names a record that is gone. No head is given, so the records alone
    // must show the break.
    const session::ChainCheck check = session::CheckChain(session::SessionLog::WithOlderFiles(m_path));
    const QString where = QStringLiteral("%1:%2").arg(file).arg(line);
    EXPECT_TRUE(check.broken.startsWith(where + QLatin1Char(':')))
        << check.broken.toStdString() << "\nnot at " << where.toStdString();
    EXPECT_TRUE(check.broken.contains(QLatin1String(edit.words))) << check.broken.toStdString();
}

const Edit kEdits[] = {
    {"AChangedOutcome",
     [](const QString& path) {
         QList<QByteArray> lines = FileLines(path + ".1");
         lines[2].replace("\"status\"", "\"updated\"");
         WriteLines(path + ".1", lines);
     },
     ".1", 4, "changed"},
    {"ARemovedLine",
     [](const QString& path) {
         QList<QByteArray> lines = FileLines(path + ".2");
         lines.removeAt(3);
         WriteLines(path + ".2", lines);
     },
     ".2", 4, "removed"},
    // A line forged to name the record before it: the one after it still names that record.
    {"AnInsertedLine",
     [](const QString& path) {
         QList<QByteArray> lines = FileLines(path);
         lines.insert(2, session::SessionLog::Record(QStringLiteral("2026-12-16T12:00:00.000+00:00"),
                                                     QStringLiteral("unit-ended"),
                                                     {{QStringLiteral("outcome"), QStringLiteral("updated")}},
                                                     session::RecordDigest(lines[1])));
         WriteLines(path, lines);
     },
     "", 4, "inserted"},
    {"ARotatedFileRemoved", [](const QString& path) { QFile::remove(path + ".2"); }, ".1", 1, "removed"},
    {"ALineCutShort",
     [](const QString& path) {
         QFile file(path);
         ASSERT_TRUE(file.open(QIODevice::Append));
         file.write(R"({"time":"2026-12-16T12:00:00)");
     },
     "", 0, "not whole"},
};

INSTANTIATE_TEST_SUITE_P(Edits, EditedChain, ::testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Chain, ALastRecordChangedIsFoundOnlyAgainstAHeadKeptElsewhere)
{
    QList<QByteArray> lines = FileLines(m_path);
    lines.last().replace("\"status\"", "\"updated\"");
    WriteLines(m_path, lines);
    const session::ChainCheck alone = session::CheckChain(m_files);
    EXPECT_TRUE(alone.broken.isEmpty()) << "nothing after it names it";
    // The changed record has another digest than m_head, and no other record in the files has that
    // digest either, so the head is not found.
    const session::ChainCheck withHead = session::CheckChain(m_files, m_head);
    EXPECT_FALSE(withHead.headFound);
}

TEST(ChainWriters, TwoProcessesAppendingToOneLogStillChain)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("tarnel/session.log"));
    ASSERT_TRUE(session::SessionLog(path).Write(QStringLiteral("status")));
    constexpr int kRecords = 300;
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A small limit: both rotate the log under each other's feet too.
            session::SessionLog log(path, 20000);
            // Write stands to the left of `&& all` so that it is still called for each record
            // after one has failed.
            bool all = true;
            for (int i = 0; i < kRecords; ++i)
                all = log.Write(QStringLiteral("status"),
                                {{QStringLiteral("writer"), child}, {QStringLiteral("n"), i}}) &&
                      all;
            // _exit skips destructors. Returning instead would let the child go on with the rest
            // of the test and remove the temporary folder that its sibling and the parent still
            // use.
            _exit(all ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const QStringList files = session::SessionLog::WithOlderFiles(path);
    const session::ChainCheck check = session::CheckChain(files);
    EXPECT_TRUE(check.broken.isEmpty()) << check.broken.toStdString();
    EXPECT_GT(files.size(), 1) << "the log rotated";
    // Every line is one whole record (the two writers never interleave inside a line).
    for (const QString& file : files)
        for (const QByteArray& line : FileLines(file))
            EXPECT_FALSE(Parse(line).isEmpty()) << line.toStdString();
}

TEST(ChainWriters, ALineCutByAToolThatEndedIsTakenBackAndCounted)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("session.log"));
    {
        session::SessionLog log(path);
        ASSERT_TRUE(log.Write(QStringLiteral("status"), {{QStringLiteral("n"), 1}}));
    }
    QFile cut(path);
    ASSERT_TRUE(cut.open(QIODevice::Append));
    cut.write(R"({"time":"2026-12-16T12:00:00.000+00:00","event":"unit-en)");
    cut.close();
    session::SessionLog log(path);
    ASSERT_TRUE(log.Write(QStringLiteral("status"), {{QStringLiteral("n"), 2}}));
    const QList<QByteArray> lines = FileLines(path);
    // The first record, a log-gap and the new record: the cut piece is gone, and one Write added
    // two lines.
    ASSERT_EQ(lines.size(), 3);
    const QJsonObject gap = Parse(lines[1]);
    EXPECT_EQ(gap.value("event").toString(), QStringLiteral("log-gap"));
    EXPECT_EQ(gap.value("lost").toInt(), 1);
    EXPECT_EQ(gap.value("cut").toInt(), 1);
    EXPECT_EQ(Parse(lines[2]).value("n").toInt(), 2);
    EXPECT_TRUE(session::CheckChain({path}).broken.isEmpty());
}

// A disk that really fills and gets room again: a tmpfs of 64 KiB in a mount namespace of a child process.
// The child writes what it saw to `out` (outside the tmpfs); the test reads it there.
struct FullDiskRun
{
    // Must stay the first member: the early returns of RunOnAFullDisk fill it with `return {text}`
    // and leave the others at their defaults.
    QString error{}; // why the run could not be made
    int written = 0;
    int failed = 0;
    QStringList warnings{};
    QByteArray log{};
};

FullDiskRun RunOnAFullDisk(const QString& work)
{
    const QString out = work + QStringLiteral("/out.json");
    const QString mnt = work + QStringLiteral("/mnt");
    QDir().mkpath(mnt);
    const pid_t pid = fork();
    if (pid < 0)
        return {QStringLiteral("fork: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))};
    if (pid == 0) {
        QJsonObject result;
        // Ends the child and does not return, so statements after a call to it are not reached.
        // The exit status is 0 for errors too; the parent learns of them from the file.
        const auto finish = [&](const QString& error) {
            if (!error.isEmpty())
                result.insert(QStringLiteral("error"), error);
            QFile file(out);
            if (file.open(QIODevice::WriteOnly))
                file.write(QJsonDocument(result).toJson());
            file.close();
            _exit(0);
        };
        // The order matters: first a mount namespace of the child's own, then every mount in it
        // made private so that nothing spreads back to the parent, then the tmpfs. The mount goes
        // away with the child, so there is no unmount, and the log must be read before the child
        // ends.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", QFile::encodeName(mnt).constData(), "tmpfs", 0, "size=64k") != 0)
            finish(QStringLiteral("no tmpfs of our own: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        const QString path = mnt + QStringLiteral("/tarnel/session.log");
        session::SessionLog log(path);
        QJsonArray warnings;
        log.SetWarning([&](const QString& reason) { warnings.append(reason); });
        int written = 0;
        for (int i = 0; i < 3; ++i)
            written += log.Write(QStringLiteral("status"), {{QStringLiteral("n"), written}}) ? 1 : 0;
        // The rest of the disk taken by another file.
        QFile filler(mnt + QStringLiteral("/filler"));
        // Unbuffered, so that write() itself reports the short write; through QFile's buffer it
        // could accept bytes for which the disk has no room.
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            finish(QStringLiteral("filler: %1").arg(filler.errorString()));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size()) {
        }
        filler.close();
        // Records until one fails (the log's last page may still have room), then three more that fail.
        int failed = 0;
        for (int i = 0; i < 100 && failed == 0; ++i) {
            if (log.Write(QStringLiteral("status"), {{QStringLiteral("n"), written}}))
                ++written;
            else
                ++failed;
        }
        // The loop above leaves `failed` at 1 at most, so all three of these must fail to reach
        // the 4 the test asks for.
        for (int i = 0; i < 3; ++i)
            failed += log.Write(QStringLiteral("status"), {{QStringLiteral("lost"), i}}) ? 0 : 1;
        // Room again.
        QFile::remove(mnt + QStringLiteral("/filler"));
        // This one call adds two lines, the log-gap for the failures and the record itself, but
        // counts once in `written`.
        written += log.Write(QStringLiteral("status"), {{QStringLiteral("n"), written}}) ? 1 : 0;
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        result.insert(QStringLiteral("log"), QString::fromUtf8(file.readAll()));
        result.insert(QStringLiteral("written"), written);
        result.insert(QStringLiteral("failed"), failed);
        result.insert(QStringLiteral("warnings"), warnings);
        finish({});
    }
    int status = 0;
    waitpid(pid, &status, 0);
    QFile file(out);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("the child left no result")};
    const QJsonObject result = QJsonDocument::fromJson(file.readAll()).object();
    FullDiskRun run;
    run.error = result.value("error").toString();
    run.written = result.value("written").toInt();
    run.failed = result.value("failed").toInt();
    for (const QJsonValue value : result.value("warnings").toArray())
        run.warnings << value.toString();
    run.log = result.value("log").toString().toUtf8();
    return run;
}

TEST(FullDisk, EveryLineStaysWholeAndTheLossIsRecordedOnceThereIsRoom)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const FullDiskRun run = RunOnAFullDisk(dir.path());
    // The prefix must match the text RunOnAFullDisk gives when the mount fails. Root may still
    // lack the right to mount, as in some containers; other errors fail the test.
    if (run.error.startsWith(QStringLiteral("no tmpfs of our own")))
        GTEST_SKIP() << run.error.toStdString();
    ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString();
    ASSERT_GE(run.failed, 4);
    // One warning for the outage, with the system's reason.
    ASSERT_EQ(run.warnings.size(), 1) << run.warnings.join('|').toStdString();
    EXPECT_EQ(run.warnings[0], QStringLiteral("No space left on device"));

    ASSERT_TRUE(run.log.endsWith('\n'));
    QList<QByteArray> lines = run.log.split('\n');
    lines.removeLast();
    // Every record written, one log-gap before the last, and no other line: nothing cut, nothing glued.
    ASSERT_EQ(lines.size(), run.written + 1) << run.log.toStdString();
    for (const QByteArray& line : lines)
        EXPECT_FALSE(Parse(line).isEmpty()) << line.toStdString();
    const QJsonObject gap = Parse(lines[lines.size() - 2]);
    EXPECT_EQ(gap.value("event").toString(), QStringLiteral("log-gap"));
    EXPECT_EQ(gap.value("lost").toInt(), run.failed);
    EXPECT_EQ(gap.value("reason").toString(), QStringLiteral("No space left on device"));
    EXPECT_FALSE(gap.value("since").toString().isEmpty());
    // Records are numbered by the count written before them: with 10 written, the last holds 9.
    EXPECT_EQ(Parse(lines.last()).value("n").toInt(), run.written - 1);

    const QString copy = dir.filePath(QStringLiteral("copy.log"));
    WriteLines(copy, lines);
    const session::ChainCheck check = session::CheckChain({copy});
    EXPECT_TRUE(check.broken.isEmpty()) << check.broken.toStdString();
}

} // namespace

} // namespace tarnel
