#include "firmware_window_fixture.h"

// The firmware file misbehaves before and during the window's transfer.
namespace tarnel {

namespace {

// ---------------------------------------------------------------------------
// The firmware file misbehaves before the transfer

struct OpenFaultRow
{
    const char* name;
    // Makes the fault; returns the path "Choose firmware" gives, or nullopt for Cancel.
    std::function<std::optional<std::string>(FirmwareTransferTest&, std::vector<int>&)> make;
    QString reason;
};

void PrintTo(const OpenFaultRow& row, std::ostream* out)
{
    *out << row.name;
}

class FirmwareOpenFaultTest : public FirmwareTransferTest, public ::testing::WithParamInterface<OpenFaultRow>
{
};

TEST_P(FirmwareOpenFaultTest, ShowsTheFileErrorAndSendsNothing)
{
    const OpenFaultRow& row = GetParam();
    ASSERT_TRUE(StartServer());
    PanelClient& panel = Join();
    std::vector<int> held; // descriptors the fault keeps open
    const std::optional<std::string> path = row.make(*this, held);
    panel.Start({.quiet = 300ms});
    const int linesBefore = g_statusList.Count();
    ASSERT_TRUE(UpdateNow()->isEnabled());
    const int descriptorsBefore = testing_support::OpenDescriptorCount();
    UpdateNow()->click();
    // A refused file keeps no descriptor.
    EXPECT_EQ(testing_support::OpenDescriptorCount(), descriptorsBefore);
    panel.Join();
    for (int fd : held)
        ::close(fd);

    ExpectFileBox(path.value_or(""), row.reason);
    EXPECT_EQ(panel.Received(), 0u);
    EXPECT_EQ(progress.bars, 0);
    EXPECT_TRUE(UpdateNow()->isEnabled());
    EXPECT_TRUE(LinesFrom(linesBefore).empty());
}

std::optional<std::string> ChooseAndThen(FirmwareTransferTest& test, const std::string& path,
                                         const std::function<void()>& after)
{
    test.Choose(path);
    after();
    return path;
}

INSTANTIATE_TEST_SUITE_P(Faults, FirmwareOpenFaultTest,
                         ::testing::Values(
                             OpenFaultRow{"CancelledBeforeAnyChoice",
                                          [](FirmwareTransferTest& t, std::vector<int>&) -> std::optional<std::string> {
                                              t.Choose(std::nullopt);
                                              return std::nullopt;
                                          },
                                          kNoFileText},
                             OpenFaultRow{"DeletedAfterChoosing",
                                          [](FirmwareTransferTest& t, std::vector<int>&) {
                                              const std::string path = t.WriteFile("firmware.bin", 5000);
                                              return ChooseAndThen(t, path, [path] { ::unlink(path.c_str()); });
                                          },
                                          kMissingText},
                             OpenFaultRow{"Directory",
                                          [](FirmwareTransferTest& t, std::vector<int>&) {
                                              const std::string path = t.Path("folder");
                                              ::mkdir(path.c_str(), 0700);
                                              return ChooseAndThen(t, path, [] {});
                                          },
                                          kFolderText},
                             OpenFaultRow{"Pipe",
                                          [](FirmwareTransferTest& t, std::vector<int>&) {
                                              const std::string path = t.Path("firmware.bin");
                                              ::mkfifo(path.c_str(), 0600);
                                              return ChooseAndThen(t, path, [] {});
                                          },
                                          kNotOrdinaryText},
                             OpenFaultRow{"SparseFourGiB",
                                          [](FirmwareTransferTest& t, std::vector<int>&) {
                                              return ChooseAndThen(t, t.WriteSparse("huge.bin", 4 * kGiB), [] {});
                                          },
                                          kTooLargeText},
                             OpenFaultRow{"SparseFiveGiB",
                                          [](FirmwareTransferTest& t, std::vector<int>&) {
                                              return ChooseAndThen(t, t.WriteSparse("huge.bin", 5 * kGiB + 1), [] {});
                                          },
                                          kTooLargeText},
                             OpenFaultRow{"WriterHoldsAFileLock",
                                          [](FirmwareTransferTest& t, std::vector<int>& held) {
                                              const std::string path = t.WriteFile("firmware.bin", 5000);
                                              return ChooseAndThen(t, path, [&held, path] {
                                                  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                                                  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
                                                  held.push_back(fd);
                                              });
                                          },
                                          kLockedText},
                             OpenFaultRow{"WriterHoldsARecordLock",
                                          [](FirmwareTransferTest& t, std::vector<int>& held) {
                                              const std::string path = t.WriteFile("firmware.bin", 5000);
                                              return ChooseAndThen(t, path, [&held, path] {
                                                  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                                                  struct flock range
                                                  {
                                                  };
                                                  range.l_type = F_WRLCK;
                                                  range.l_whence = SEEK_SET;
                                                  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &range), 0);
                                                  held.push_back(fd);
                                              });
                                          },
                                          kLockedText}),
                         [](const ::testing::TestParamInfo<OpenFaultRow>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The firmware file misbehaves during the transfer

// The window's descriptor for `path`.
int DescriptorOf(const std::string& path)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == path)
            return std::stoi(entry.path().filename().string());
    }
    return -1;
}

struct DuringRow
{
    const char* name;
    std::function<void(const std::string& path)> fault; // on the panel's thread, mid-transfer
    bool completes;
    QString reason;     // of the file-error box when it does not complete
    bool sentAsItWas;   // the bytes sent are the file's beginning before the fault
    bool grows = false; // the panel reads on past the counted length, to see that nothing more comes
};

void PrintTo(const DuringRow& row, std::ostream* out)
{
    *out << row.name;
}

// The same size, and a clock that still reads the second of the open: only the nanoseconds tell.
void RewriteInTheSameSecond(const std::string& path)
{
    struct stat atOpen
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &atOpen), 0);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(kLarge - 1)), 1);
    byte = static_cast<char>(~byte);
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(kLarge - 1)), 1);
    const timespec times[2] = {{0, UTIME_OMIT}, {atOpen.st_mtim.tv_sec, (atOpen.st_mtim.tv_nsec + 1) % 1000000000}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

void Grow(const std::string& path)
{
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(64 * kKiB, 'G');
}

class FirmwareDuringTest : public FirmwareTransferTest, public ::testing::WithParamInterface<DuringRow>
{
};

TEST_P(FirmwareDuringTest, NeverReportsAFaultySendAsSuccess)
{
    const DuringRow& row = GetParam();
    ASSERT_TRUE(StartServer());
    PanelClient& panel = Join();
    // Not a whole number of chunks: the last read wants less than a chunk.
    constexpr std::size_t kSize = kLarge + 100;
    const std::string path = WriteFile("firmware.bin", kSize);
    const QByteArray original = FileSha256(path);
    const std::string copy = Path("copy.bin");
    std::filesystem::copy_file(path, copy);
    Choose(path);
    const std::size_t expected = row.grows ? SIZE_MAX : kSize;
    panel.Start({.expected = expected, .threshold = 64 * kKiB, .atThreshold = [&] { row.fault(path); }});
    const int linesBefore = g_statusList.Count();
    UpdateNow()->click();
    panel.Join();

    EXPECT_FALSE(BarShown());
    EXPECT_LE(panel.Received(), kSize) << "more than the length counted at the open";
    if (row.completes) {
        EXPECT_TRUE(boxes.shown.empty());
        EXPECT_EQ(panel.Sha256(), original);
        EXPECT_EQ(LinesFrom(linesBefore), (std::vector<QString>{kSent, kWaitForHmi}));
        EXPECT_TRUE(UpdateNow()->isEnabled());
        return;
    }
    ExpectFileBox(path, row.reason);
    EXPECT_TRUE(LinesFrom(linesBefore).empty());
    // What went out is the file's beginning, as it was when read.
    EXPECT_EQ(panel.Sha256(), FileSha256(row.sentAsItWas ? copy : path, panel.Received()));
    // "UPDATE NOW" waits for "Choose firmware".
    EXPECT_FALSE(UpdateNow()->isEnabled());
    Choose(std::nullopt);
    EXPECT_TRUE(UpdateNow()->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FirmwareDuringTest,
    ::testing::Values(DuringRow{"Deleted", [](const std::string& path) { ::unlink(path.c_str()); }, true, {}, true},
                      DuringRow{"Truncated",
                                [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 128 * kKiB), 0); },
                                false, kShorterText, true},
                      DuringRow{"OverwrittenInPlace",
                                [](const std::string& path) {
                                    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                                    const char byte = 0x5A;
                                    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(kLarge - 1)), 1);
                                    ::close(fd);
                                },
                                false, kChangedText, false},
                      DuringRow{"RewrittenInTheSameSecond", RewriteInTheSameSecond, false, kChangedText, false},
                      DuringRow{"Grown", Grow, false, kChangedText, true, true},
                      DuringRow{"ReadFails",
                                [](const std::string& path) {
                                    // The window's descriptor now reads a directory: every read fails.
                                    const int fd = DescriptorOf(path);
                                    ASSERT_GE(fd, 0);
                                    const int directory = ::open("/", O_RDONLY | O_CLOEXEC);
                                    ASSERT_EQ(::dup2(directory, fd), fd);
                                    ::close(directory);
                                },
                                false, kReadFailedText, true}),
    [](const ::testing::TestParamInfo<DuringRow>& info) { return std::string(info.param.name); });

} // namespace

} // namespace tarnel
