#include "delivery/file_sha256.h"
#include "delivery/firmware_transfer.h"
#include "delivery/panel_feed.h"
#include "delivery/sha256.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

namespace tarnel::delivery {
namespace {

std::span<const std::uint8_t> Bytes(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct VectorRow
{
    const char* name;
    std::string input;
    const char* sha256;
};

void PrintTo(const VectorRow& row, std::ostream* out)
{
    *out << row.name;
}

class Sha256Vectors : public ::testing::TestWithParam<VectorRow>
{
};

// The published test vectors, whole and fed in uneven parts.
TEST_P(Sha256Vectors, GivesThePublishedDigest)
{
    const VectorRow& row = GetParam();
    EXPECT_EQ(Sha256::Hex(Bytes(row.input)), QByteArray(row.sha256));
    Sha256 parts;
    const std::span<const std::uint8_t> bytes = Bytes(row.input);
    for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 + 1)
        parts.Add(bytes.subspan(at, std::min(step, bytes.size() - at)));
    EXPECT_EQ(parts.HexResult(), QByteArray(row.sha256));
}

INSTANTIATE_TEST_SUITE_P(
    Nist, Sha256Vectors,
    ::testing::Values(VectorRow{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                      VectorRow{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                      VectorRow{"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                                "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                      VectorRow{"MillionA", std::string(1000000, 'a'),
                                "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const ::testing::TestParamInfo<VectorRow>& info) { return std::string(info.param.name); });

class FileDigests : public ::testing::Test
{
protected:
    // A file of `size` bytes that are not a repeating block, and Qt's digest of its first `length`.
    std::string Write(std::size_t size)
    {
        m_bytes.resize(size);
        for (std::size_t i = 0; i < size; ++i)
            m_bytes[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
        std::string path = m_dir.filePath(QStringLiteral("image.bin")).toStdString();
        std::ofstream(path, std::ios::binary).write(m_bytes.data(), static_cast<std::streamsize>(size));
        return path;
    }
    QByteArray Reference(std::size_t length) const
    {
        return QCryptographicHash::hash(QByteArrayView(m_bytes.data(), static_cast<qsizetype>(length)),
                                        QCryptographicHash::Sha256)
            .toHex();
    }

    QTemporaryDir m_dir;
    std::string m_bytes;
};

// Every helper gives the same digest as an independent implementation, across the loop's block
// boundary (1 MiB), and refuses a range the file does not hold.
TEST_F(FileDigests, EveryHelperAgreesWithAnIndependentDigest)
{
    constexpr std::size_t kSize = (std::size_t{1} << 20) * 3 + 12345;
    const std::string path = Write(kSize);
    FirmwareFile::Opened opened = FirmwareFile::Open(path);
    ASSERT_EQ(opened.fault, FileFault::None);
    const FirmwareFile& file = opened.file;

    const FileDigest whole = FileSha256(QString::fromStdString(path));
    EXPECT_TRUE(whole.error.isEmpty());
    EXPECT_EQ(whole.size, static_cast<std::int64_t>(kSize));
    EXPECT_EQ(whole.sha256, Reference(kSize));
    EXPECT_EQ(file.Sha256(kSize), Reference(kSize));
    EXPECT_EQ(HashFileRange(file.Fd(), kSize).sha256, Reference(kSize));
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1, kSize - 1}) {
        EXPECT_EQ(file.Sha256(static_cast<std::uint32_t>(length)), Reference(length)) << length;
        EXPECT_EQ(HashFileRange(file.Fd(), length).sha256, Reference(length)) << length;
    }
    // Beyond the end: no digest, never that of the shorter file.
    EXPECT_TRUE(file.Sha256(kSize + 1).isEmpty());
    EXPECT_TRUE(HashFileRange(file.Fd(), kSize + 1).sha256.isEmpty());
    const FileRangeDigest beyond = HashFileRange(file.Fd(), kSize + 1);
    EXPECT_TRUE(beyond.endedEarly);
    EXPECT_FALSE(beyond.complete);
    EXPECT_EQ(beyond.bytes, kSize);

    // A stop before the end gives no digest.
    std::stop_source stop;
    stop.request_stop();
    const FileRangeDigest stopped = HashFileRange(file.Fd(), kSize, stop.get_token());
    EXPECT_TRUE(stopped.stopped);
    EXPECT_TRUE(stopped.sha256.isEmpty());
    EXPECT_TRUE(FileSha256(QString::fromStdString(path), stop.get_token()).stopped);
}

} // namespace
} // namespace tarnel::delivery
