#include "delivery/image.h"
#include "delivery/sha256.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::delivery {
namespace {

// SHA-256 of "abc", the published vector.
constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class ImageTest : public ::testing::Test
{
protected:
    QString Path(const QString& name) const { return QDir::toNativeSeparators(m_dir.filePath(name)); }

    QString Write(const QString& name, const QByteArray& bytes) const
    {
        QString path = Path(name);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        return path;
    }

    // Bytes that are no repeating block, over several of the hashing loop's blocks (1 MiB).
    static QByteArray Pattern(qsizetype size)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
        return bytes;
    }

    static QByteArray Reference(const QByteArray& bytes)
    {
        return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    }

    QTemporaryDir m_dir;
};

TEST_F(ImageTest, OpenImageHoldsTheFileAndNamesItAndItsDigestIsOfTheOpenFile)
{
    const QString path = Write(QStringLiteral("pcs.bin"), "abc");
    OpenedImage opened = OpenImage(path);
    ASSERT_EQ(opened.fault, FileFault::None);
    Image& image = opened.image;
    EXPECT_TRUE(image.file.IsOpen());
    EXPECT_EQ(image.path, path);
    EXPECT_EQ(image.name, QStringLiteral("pcs.bin"));
    EXPECT_EQ(image.Length(), 3U);
    EXPECT_TRUE(image.sha256.isEmpty()); // taken only when asked for
    // The path now names other bytes: the digest is still that of the file opened.
    ASSERT_TRUE(QFile::remove(path));
    Write(QStringLiteral("pcs.bin"), "xyz");
    ASSERT_TRUE(image.TakeDigest());
    EXPECT_EQ(image.sha256, QByteArray(kAbcSha256));
    // A digest taken from the open file already (an approval's pass) is kept as it is.
    const QByteArray known(64, 'e');
    ASSERT_TRUE(image.TakeDigest(known));
    EXPECT_EQ(image.sha256, known);
}

TEST_F(ImageTest, TheDigestOfAnImageThatBecameShorterIsNone)
{
    const QString path = Write(QStringLiteral("pcs.bin"), Pattern(5000));
    OpenedImage opened = OpenImage(path);
    ASSERT_EQ(opened.fault, FileFault::None);
    ASSERT_TRUE(QFile::resize(path, 4000));
    EXPECT_FALSE(opened.image.TakeDigest());
    EXPECT_TRUE(opened.image.sha256.isEmpty());
}

// Each way a path is not an image that can be sent: nothing is held, the fault and the system's code told.
TEST_F(ImageTest, OpenImageTellsEachFaultAndHoldsNothing)
{
    const QString folder = Path(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString pipe = Path(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(pipe.toUtf8().constData(), 0600), 0);
    const struct
    {
        QString path;
        FileFault fault;
        int error;
    } rows[] = {
        {QString(), FileFault::NoFileChosen, 0},
        {Path(QStringLiteral("missing.bin")), FileFault::OpenFailed, ENOENT},
        {folder, FileFault::IsDirectory, 0},
        {pipe, FileFault::NotRegularFile, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        const OpenedImage opened = OpenImage(row.path);
        EXPECT_EQ(opened.fault, row.fault);
        EXPECT_EQ(opened.error, row.error);
        EXPECT_FALSE(opened.image.file.IsOpen());
        EXPECT_EQ(opened.image.path, row.path);
    }
}

// What the digest's thread reported, and on which thread.
struct DoneCalls
{
    BackgroundDigest::Done Recorder()
    {
        return [this](const FileDigest& digest, const std::stop_token& /*stop*/) {
            std::lock_guard lock(mutex);
            digests.push_back(digest);
            threads.push_back(std::this_thread::get_id());
        };
    }
    std::mutex mutex;
    std::vector<FileDigest> digests;
    std::vector<std::thread::id> threads;
};

TEST_F(ImageTest, ABackgroundDigestIsOfTheOpenFileTakenOnAThreadOfItsOwn)
{
    const QByteArray bytes = Pattern((qsizetype{1} << 20) * 3 + 12345);
    const QString path = Write(QStringLiteral("pcs.bin"), bytes);
    OpenedImage opened = OpenImage(path);
    ASSERT_EQ(opened.fault, FileFault::None);
    for (const BackgroundDigest::Reads reads :
         {BackgroundDigest::Reads::GivenHandle, BackgroundDigest::Reads::SecondHandle}) {
        DoneCalls calls;
        BackgroundDigest digest(opened.image.file, opened.image.Length(), reads, calls.Recorder());
        EXPECT_FALSE(digest.Result().has_value()); // nothing before it starts
        digest.Start();
        digest.Start(); // once only
        const FileDigest result = digest.Wait();
        EXPECT_EQ(result.sha256, Reference(bytes));
        EXPECT_EQ(result.size, bytes.size());
        EXPECT_TRUE(result.error.isEmpty());
        EXPECT_FALSE(result.stopped);
        ASSERT_TRUE(digest.Result().has_value());
        EXPECT_EQ(digest.Result()->sha256, result.sha256);
        std::lock_guard lock(calls.mutex);
        ASSERT_EQ(calls.digests.size(), 1U);
        EXPECT_EQ(calls.digests[0].sha256, result.sha256);
        EXPECT_NE(calls.threads[0], std::this_thread::get_id());
    }
    // A beginning of the file: the digest of exactly those bytes.
    BackgroundDigest prefix(opened.image.file, 1000, BackgroundDigest::Reads::SecondHandle);
    EXPECT_EQ(prefix.Wait().sha256, Reference(bytes.first(1000)));
}

// Through a handle of its own: the digest is taken also once the transfer has closed the file.
TEST_F(ImageTest, ABackgroundDigestOnASecondHandleOutlivesTheFileGiven)
{
    const QByteArray bytes = Pattern(100000);
    OpenedImage opened = OpenImage(Write(QStringLiteral("pcs.bin"), bytes));
    ASSERT_EQ(opened.fault, FileFault::None);
    BackgroundDigest digest(opened.image.file, opened.image.Length(), BackgroundDigest::Reads::SecondHandle);
    opened.image.file.Close();
    EXPECT_EQ(digest.Wait().sha256, Reference(bytes));
}

TEST_F(ImageTest, AStoppedBackgroundDigestGivesNone)
{
    const QString path = Write(QStringLiteral("pcs.bin"), Pattern(qsizetype{1} << 21));
    OpenedImage opened = OpenImage(path);
    ASSERT_EQ(opened.fault, FileFault::None);
    DoneCalls calls;
    BackgroundDigest digest(opened.image.file, opened.image.Length(), BackgroundDigest::Reads::SecondHandle,
                            calls.Recorder());
    digest.Stop();
    const FileDigest result = digest.Wait();
    EXPECT_TRUE(result.stopped);
    EXPECT_TRUE(result.sha256.isEmpty());
    std::lock_guard lock(calls.mutex);
    ASSERT_EQ(calls.digests.size(), 1U); // told, so that a wait on it can end
    EXPECT_TRUE(calls.digests[0].stopped);
}

// A writer that ignored the locks: the digest is of the image opened or none, never of a mix.
TEST_F(ImageTest, ABackgroundDigestOfAFileWrittenToMeanwhileIsNone)
{
    const QString path = Write(QStringLiteral("pcs.bin"), Pattern(100000));
    OpenedImage opened = OpenImage(path);
    ASSERT_EQ(opened.fault, FileFault::None);
    {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::Append));
        out.write("more");
    }
    BackgroundDigest digest(opened.image.file, opened.image.Length(), BackgroundDigest::Reads::SecondHandle);
    const FileDigest result = digest.Wait();
    EXPECT_TRUE(result.sha256.isEmpty());
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_FALSE(result.stopped);
}

TEST_F(ImageTest, ABackgroundDigestOfAPathReadsItAsTheChosenFileIsRead)
{
    const QByteArray bytes = Pattern((qsizetype{1} << 20) + 7);
    const QString path = Write(QStringLiteral("pcs.bin"), bytes);
    DoneCalls calls;
    BackgroundDigest digest(path, calls.Recorder());
    digest.Start();
    const FileDigest result = digest.Wait();
    EXPECT_EQ(result.sha256, Reference(bytes));
    EXPECT_EQ(result.size, bytes.size());
    {
        std::lock_guard lock(calls.mutex);
        ASSERT_EQ(calls.threads.size(), 1U);
        EXPECT_NE(calls.threads[0], std::this_thread::get_id());
    }
    BackgroundDigest folder(m_dir.path());
    EXPECT_EQ(folder.Wait().error, QStringLiteral("it is a folder"));
    EXPECT_TRUE(folder.Result()->sha256.isEmpty());
}

// Another digest taken in the same pass sees every byte once, in order.
TEST_F(ImageTest, TheHashingLoopShowsEveryBlockInOrder)
{
    const QByteArray bytes = Pattern((qsizetype{1} << 20) * 2 + 999);
    OpenedImage opened = OpenImage(Write(QStringLiteral("pcs.bin"), bytes));
    ASSERT_EQ(opened.fault, FileFault::None);
    QByteArray seen;
    int blocks = 0;
    const FileRangeDigest read =
        HashFileRange(opened.image.file.Fd(), opened.image.Length(), {}, [&](std::span<const std::uint8_t> block) {
            seen.append(reinterpret_cast<const char*>(block.data()), static_cast<qsizetype>(block.size()));
            ++blocks;
        });
    EXPECT_TRUE(read.complete);
    EXPECT_EQ(read.sha256, Reference(bytes));
    EXPECT_EQ(seen, bytes);
    EXPECT_EQ(blocks, 3);
}

} // namespace
} // namespace tarnel::delivery
