/*
 * Checks how opening a firmware file reacts to the answers a file system can give to its lock
 * calls. The two wrapped functions return -1 with the errno kept in a shared atomic, or pass the
 * call on while that atomic is 0. Each table row loads both atomics just before the open and
 * clears them right after it. The test then expects either a readable file or a refusal whose text
 * gives the reason.
 */
#include "delivery/firmware_transfer.h"

#include <QDir>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>

// The lock calls of the firmware file, as a file system answers them: this
// program is linked with --wrap, so the tool's own calls come here first.
namespace {

std::atomic<int> g_flockAnswer{0}; // 0: the real call
std::atomic<int> g_recordLockAnswer{0};

} // namespace

// The linker's names for the wrapped and the real calls are reserved identifiers by design.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
// With --wrap, the linker sends calls to flock to __wrap_flock and resolves __real_flock to the
// library's function; fcntl works the same way.
int __real_flock(int fd, int operation);
int __real_fcntl(int fd, int command, ...);
int __wrap_flock(int fd, int operation)
{
    if (const int error = g_flockAnswer.load(); error != 0) {
        errno = error;
        return -1;
    }
    return __real_flock(fd, operation);
}
int __wrap_fcntl(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*); // every command the tool uses takes one word or none
    va_end(arguments);
    // Only this command can be made to fail. Other fcntl commands reach the real call even while
    // an error is set.
    if (command == F_OFD_SETLK) {
        if (const int error = g_recordLockAnswer.load(); error != 0) {
            errno = error;
            return -1;
        }
    }
    return __real_fcntl(fd, command, argument);
}
// NOLINTEND(bugprone-reserved-identifier)
}

namespace {

struct LockRow
{
    const char* name;
    int flockError;
    int recordLockError;
    tarnel::delivery::FileFault fault;
    // Looked for as a part of the message, and only in rows whose fault is not None.
    const char* reason; // in the box, for a refusal
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const LockRow& row, std::ostream* out)
{
    *out << row.name;
}

class FirmwareLockTest : public ::testing::TestWithParam<LockRow>
{
protected:
    // Clears the answers even if the test body is left early, so no error leaks into the next row.
    void TearDown() override
    {
        g_flockAnswer = 0;
        g_recordLockAnswer = 0;
    }
};

TEST_P(FirmwareLockTest, OnlyAConflictingLockRefusesTheFile)
{
    const LockRow& row = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = QDir(dir.path()).filePath(QStringLiteral("firmware.bin")).toStdString();
    const std::string firmware = "firmware image bytes";
    std::ofstream(path, std::ios::binary) << firmware;

    g_flockAnswer = row.flockError;
    g_recordLockAnswer = row.recordLockError;
    tarnel::delivery::FirmwareFile::Opened opened = tarnel::delivery::FirmwareFile::Open(path);
    g_flockAnswer = 0;
    g_recordLockAnswer = 0;

    EXPECT_EQ(opened.fault, row.fault);
    if (row.fault == tarnel::delivery::FileFault::None) {
        ASSERT_TRUE(opened.file.IsOpen());
        std::uint8_t buffer[64] = {};
        const long n = opened.file.Read(buffer, sizeof buffer);
        // A failed read may give a negative count, which would turn into a huge size_t; clamped to
        // 0 it gives an empty string, and the comparison fails cleanly.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(std::max(n, 0L))),
                  firmware);
    } else {
        EXPECT_FALSE(opened.file.IsOpen());
        const QString text = tarnel::delivery::FileFaultText(QString::fromStdString(path), opened.fault, opened.error);
        EXPECT_TRUE(text.contains(QString::fromLocal8Bit(row.reason))) << text.toStdString();
        // A lock that merely failed never claims another program holds the file.
        if (row.fault == tarnel::delivery::FileFault::LockFailed) {
            EXPECT_FALSE(text.contains(QStringLiteral("Another program"))) << text.toStdString();
        }
    }
}

using tarnel::delivery::FileFault;

// Errors that mean locks are unavailable (ENOLCK, EOPNOTSUPP, EINVAL) still open the file, while a
// conflict refuses it. For example, EACCES from the record lock gives Locked, but ENOMEM from
// flock gives LockFailed with the system's own error text.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, FirmwareLockTest,
    ::testing::Values(LockRow{"Real", 0, 0, FileFault::None, ""},
                      LockRow{"NoLocksAtAll", ENOLCK, ENOLCK, FileFault::None, ""},
                      LockRow{"FileLocksNotSupported", EOPNOTSUPP, 0, FileFault::None, ""},
                      LockRow{"RecordLocksRefusedAsInvalid", 0, EINVAL, FileFault::None, ""},
                      LockRow{"ConflictingFileLock", EWOULDBLOCK, 0, FileFault::Locked, "Another program holds"},
                      LockRow{"ConflictingRecordLock", 0, EAGAIN, FileFault::Locked, "Another program holds"},
                      LockRow{"RecordLockDenied", 0, EACCES, FileFault::Locked, "Another program holds"},
                      LockRow{"OutOfMemory", ENOMEM, 0, FileFault::LockFailed, std::strerror(ENOMEM)}),
    [](const ::testing::TestParamInfo<LockRow>& info) { return std::string(info.param.name); });

} // namespace
