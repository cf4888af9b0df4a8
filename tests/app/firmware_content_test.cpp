#include "firmware_window_fixture.h"

// What the panels receive through the window, and when the window says so: exactly the file, no
// panel, the panels' acknowledgement, and the window kept live while panels read slowly.
namespace tarnel {

namespace {

// ---------------------------------------------------------------------------
// Exactly the file's bytes

struct ContentRow
{
    const char* name;
    std::size_t size;
    int panels;
    bool server;
};

void PrintTo(const ContentRow& row, std::ostream* out)
{
    *out << row.name;
}

class FirmwareContentTest : public FirmwareTransferTest, public ::testing::WithParamInterface<ContentRow>
{
};

TEST_P(FirmwareContentTest, EveryPanelGetsExactlyTheFile)
{
    const ContentRow& row = GetParam();
    if (row.server) {
        ASSERT_TRUE(StartServer());
    }
    for (int i = 0; i < row.panels; ++i)
        Join();
    const std::string path = WriteFile("firmware.bin", row.size);
    Choose(path);
    for (auto& panel : panels)
        panel->Start({.expected = row.size});
    const int linesBefore = g_statusList.Count();

    UpdateNow()->click();
    for (auto& panel : panels)
        panel->Join();

    const QByteArray sha = FileSha256(path);
    for (std::size_t i = 0; i < panels.size(); ++i) {
        EXPECT_EQ(panels[i]->Received(), row.size) << "panel " << i;
        EXPECT_EQ(panels[i]->Sha256(), sha) << "panel " << i;
    }
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(LinesFrom(linesBefore), (std::vector<QString>{kSent, kWaitForHmi}));
    EXPECT_TRUE(UpdateNow()->isEnabled());
    EXPECT_FALSE(BarShown());

    // One bar, placed and ranged for this file, moved to the bytes sent after a chunk whenever its
    // drawing (340 pixels wide) or its percentage changes, and to the end after the last.
    EXPECT_EQ(progress.bars, 1);
    EXPECT_EQ(progress.geometry, QRect(35, 130, 340, 25));
    EXPECT_EQ(progress.minimum, 0);
    EXPECT_EQ(progress.maximum, static_cast<int>(row.size));
    const auto step = [&](std::size_t sent, std::size_t parts) { return row.size == 0 ? 0 : sent * parts / row.size; };
    std::vector<int> expected{0};
    for (std::size_t sent = 0; sent < row.size;) {
        sent = std::min(sent + 4096, row.size);
        const auto shown = static_cast<std::size_t>(expected.back());
        if (sent == row.size || step(sent, 340) != step(shown, 340) || step(sent, 100) != step(shown, 100))
            expected.push_back(static_cast<int>(sent));
    }
    EXPECT_EQ(progress.values, expected);
    // At most once a pixel and once a percent (and at both ends), however many the chunks.
    EXPECT_LE(progress.values.size(), std::size_t{340 + 100 + 2});
}

INSTANTIATE_TEST_SUITE_P(Files, FirmwareContentTest,
                         ::testing::Values(ContentRow{"EmptyNoServer", 0, 0, false},
                                           ContentRow{"EmptyNoClient", 0, 0, true}, ContentRow{"Empty", 0, 1, true},
                                           ContentRow{"OneByte", 1, 1, true}, ContentRow{"OneChunk", 4096, 1, true},
                                           ContentRow{"ChunkAndOne", 4097, 1, true},
                                           ContentRow{"FewMiB", 3 * kMiB + 123, 1, true},
                                           ContentRow{"OneByteThreePanels", 1, 3, true},
                                           ContentRow{"ChunkAndOneThreePanels", 4097, 3, true},
                                           ContentRow{"FewMiBThreePanels", 3 * kMiB + 123, 3, true}),
                         [](const ::testing::TestParamInfo<ContentRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failed sends

struct NoClientRow
{
    const char* name;
    bool server;
};

void PrintTo(const NoClientRow& row, std::ostream* out)
{
    *out << row.name;
}

class FirmwareNoClientTest : public FirmwareTransferTest, public ::testing::WithParamInterface<NoClientRow>
{
};

TEST_P(FirmwareNoClientTest, FailsAtTheFirstChunk)
{
    if (GetParam().server) {
        ASSERT_TRUE(StartServer());
    }
    Choose(WriteFile("firmware.bin", 10000));
    const int linesBefore = g_statusList.Count();
    bool enabledWhileOpen = true;
    bool barWhileOpen = false;
    boxes.whileOpen = [&](const RecordingBoxes::Box&) {
        enabledWhileOpen = UpdateNow()->isEnabled();
        barWhileOpen = BarShown();
    };
    UpdateNow()->click();

    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, kTransferError);
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::None);
    EXPECT_EQ(boxes.shown[0].caption, AppTitle());
    // The box comes first; then the button, the bar and the file.
    EXPECT_FALSE(enabledWhileOpen);
    EXPECT_TRUE(barWhileOpen);
    EXPECT_TRUE(UpdateNow()->isEnabled());
    EXPECT_FALSE(BarShown());
    EXPECT_EQ(progress.values, std::vector<int>{0});
    EXPECT_TRUE(LinesFrom(linesBefore).empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, FirmwareNoClientTest,
                         ::testing::Values(NoClientRow{"NoneAccepted", true}, NoClientRow{"NeverStarted", false}),
                         [](const ::testing::TestParamInfo<NoClientRow>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The end is the panels' acknowledgement

// What a panel does with the end of the image, once it has read all of it but the last kUnread bytes.
enum class Rest
{
    ReadIt,      // reads it at once
    Reset,       // waits a second, then resets the connection
    StopReading, // reads nothing more and keeps the connection open
    ReadSlowly,  // reads 8 KiB every 250 ms: for longer than the stall limit, but steadily
};

// A panel whose receive buffer is small, so that what it has not read stays in the window's send queue
// unacknowledged, and cannot be taken for delivered.
class SmallBufferPanel
{
public:
    static constexpr int kReceiveBuffer = 4096;
    static constexpr std::size_t kUnread = 256 * kKiB;

    SmallBufferPanel(const std::string& source, const std::string& server)
        : m_socket(testing_support::ConnectFrom(Ip(source), Ip(server), delivery::kUpdatePort, kReceiveBuffer))
    {
    }
    ~SmallBufferPanel() { Join(); }
    SmallBufferPanel(const SmallBufferPanel&) = delete;
    SmallBufferPanel& operator=(const SmallBufferPanel&) = delete;

    bool Valid() const { return m_socket.Valid(); }

    void Start(std::size_t total, Rest rest)
    {
        m_thread = std::thread([this, total, rest] { Run(total, rest); });
    }
    // Ends a panel that stopped reading; waits for the reading to end.
    void Join()
    {
        m_release = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    std::size_t Received() const { return m_received; }
    QByteArray Sha256() const { return m_hash.result(); }
    // When the panel had read all but the end.
    std::chrono::steady_clock::time_point StoppedAt() const { return m_stoppedAt; }

private:
    bool ReadUpTo(std::size_t count, std::size_t step)
    {
        std::vector<char> buffer(step);
        while (m_received < count) {
            pollfd p{m_socket.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0)
                return false;
            const ssize_t n = ::recv(m_socket.Fd(), buffer.data(), std::min(step, count - m_received), 0);
            if (n <= 0)
                return false;
            m_hash.addData(QByteArrayView(buffer.data(), n));
            m_received += static_cast<std::size_t>(n);
        }
        return true;
    }

    void Run(std::size_t total, Rest rest)
    {
        if (!ReadUpTo(total - kUnread, 64 * kKiB))
            return;
        m_stoppedAt = std::chrono::steady_clock::now();
        switch (rest) {
        case Rest::ReadIt:
            ReadUpTo(total, 64 * kKiB);
            break;
        case Rest::Reset:
            std::this_thread::sleep_for(1s);
            testing_support::CloseWithReset(m_socket);
            break;
        case Rest::StopReading:
            for (int i = 0; i < 6000 && !m_release; ++i)
                std::this_thread::sleep_for(10ms);
            break;
        case Rest::ReadSlowly:
            while (m_received < total) {
                std::this_thread::sleep_for(250ms);
                if (!ReadUpTo(std::min(total, m_received + 8 * kKiB), 8 * kKiB))
                    break;
            }
            break;
        }
    }

    net::Socket m_socket;
    std::thread m_thread;
    std::atomic<std::size_t> m_received{0};
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    std::chrono::steady_clock::time_point m_stoppedAt{};
    std::atomic<bool> m_release{false};
};

struct AcknowledgementRow
{
    const char* name;
    std::vector<Rest> panels; // in join order
    bool completes;           // the completion lines, no box; else "Connection down!" and no completion lines
};

void PrintTo(const AcknowledgementRow& row, std::ostream* out)
{
    *out << row.name;
}

class FirmwareAcknowledgementTest : public FirmwareTransferTest,
                                    public ::testing::WithParamInterface<AcknowledgementRow>
{
};

// Every byte is handed over long before the panels have it: the outcome waits for what they acknowledge.
TEST_P(FirmwareAcknowledgementTest, TheOutcomeWaitsForWhatThePanelsAcknowledge)
{
    const AcknowledgementRow& row = GetParam();
    ASSERT_TRUE(StartServer());
    constexpr auto kStallLimit = 2s; // the same rule as the 120 s of the settings, sooner
    Newest()->SetSendStallLimit(kStallLimit);
    std::vector<std::unique_ptr<SmallBufferPanel>> small;
    for (std::size_t i = 0; i < row.panels.size(); ++i) {
        small.push_back(std::make_unique<SmallBufferPanel>("127.45.0." + std::to_string(i + 1), address));
        ASSERT_TRUE(small.back()->Valid());
        ASSERT_TRUE(PumpUntil([&] { return Newest()->Clients().size() == i + 1; }));
        // Room for the whole image on the window's side: handing it over never waits for the panel.
        const int sendBuffer = 1 << 20;
        ASSERT_EQ(::setsockopt(Newest()->Clients()[i]->Fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    }
    constexpr std::size_t kSize = kMiB + 100;
    const std::string path = WriteFile("firmware.bin", kSize);
    Choose(path);
    for (std::size_t i = 0; i < small.size(); ++i)
        small[i]->Start(kSize, row.panels[i]);
    std::chrono::steady_clock::time_point boxAt{};
    boxes.whileOpen = [&](const RecordingBoxes::Box&) { boxAt = std::chrono::steady_clock::now(); };
    const int linesBefore = g_statusList.Count();
    const auto pressed = std::chrono::steady_clock::now();
    UpdateNow()->click();
    const auto ended = std::chrono::steady_clock::now();
    for (auto& panel : small)
        panel->Join();

    // Every byte was handed over, whatever came of it.
    EXPECT_EQ(progress.values.back(), static_cast<int>(kSize));
    std::vector<QString> lines = LinesFrom(linesBefore);
    std::size_t lost = 0;
    for (std::size_t i = 0; i < row.panels.size(); ++i) {
        const bool whole = row.panels[i] == Rest::ReadIt || row.panels[i] == Rest::ReadSlowly;
        if (whole) {
            EXPECT_EQ(small[i]->Received(), kSize) << "panel " << i;
            EXPECT_EQ(small[i]->Sha256(), FileSha256(path)) << "panel " << i;
            continue;
        }
        // Named once, with every byte it had been handed, and before any completion line.
        ASSERT_GT(lines.size(), lost) << "panel " << i << " is not named";
        EXPECT_EQ(ExpectLostLine(lines[lost], *Newest()->Clients()[i]), kSize);
        ++lost;
    }
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lost));
    if (row.completes) {
        EXPECT_TRUE(boxes.shown.empty());
        EXPECT_EQ(lines, (std::vector<QString>{kSent, kWaitForHmi}));
    } else {
        EXPECT_EQ(boxes.Texts(), std::vector<QString>{kConnectionDown});
        EXPECT_TRUE(lines.empty());
    }
    EXPECT_TRUE(UpdateNow()->isEnabled());
    EXPECT_FALSE(BarShown());

    if (row.panels.back() == Rest::StopReading) {
        // Given up the stall limit after the panel's last progress, not before.
        const auto waited = boxAt - small.back()->StoppedAt();
        EXPECT_GE(waited, kStallLimit - 100ms);
        EXPECT_LE(waited, kStallLimit + 20s);
    }
    if (row.panels.back() == Rest::ReadSlowly) {
        // 256 KiB at 8 KiB every 250 ms: about 8 s of reading, all of it waited for.
        EXPECT_GE(ended - pressed, 5s);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FirmwareAcknowledgementTest,
    ::testing::Values(AcknowledgementRow{"ResetBeforeReadingTheRest", {Rest::Reset}, false},
                      AcknowledgementRow{"StopsReadingForGood", {Rest::StopReading}, false},
                      AcknowledgementRow{"ReadsTheRestSlowlyPastTheStallLimit", {Rest::ReadSlowly}, true},
                      // The completion speaks for the last panel, as during the send.
                      AcknowledgementRow{"EarlierResetsWhileTheLastReadsAll", {Rest::Reset, Rest::ReadIt}, true},
                      AcknowledgementRow{"LastResetsWhileTheEarlierReadsAll", {Rest::ReadIt, Rest::Reset}, false}),
    [](const ::testing::TestParamInfo<AcknowledgementRow>& info) { return std::string(info.param.name); });

// While a panel reads slowly, the window keeps answering: a timer fires, and a query of the kind
// assistive technology makes (the state of a button, the bar's value) is answered within moments,
// both while a send waits for room and while the window awaits the panel's acknowledgement.
struct LiveRow
{
    const char* name;
    std::size_t size;
    std::size_t pauseAt;   // the panel pauses, and is asked, once it has read this much
    bool everythingHanded; // by then the window has handed the whole image and awaits the acknowledgement
};

void PrintTo(const LiveRow& row, std::ostream* out)
{
    *out << row.name;
}

class FirmwareLiveTest : public FirmwareTransferTest, public ::testing::WithParamInterface<LiveRow>
{
};

TEST_P(FirmwareLiveTest, TimersAndAccessibilityQueriesAreAnsweredWhileAPanelReadsSlowly)
{
    const LiveRow& row = GetParam();
    ASSERT_TRUE(StartServer());
    panels.push_back(std::make_unique<PanelClient>(
        testing_support::ConnectFrom(Ip("127.45.1.1"), Ip(address), delivery::kUpdatePort, 4096)));
    PanelClient& panel = *panels.back();
    ASSERT_TRUE(panel.Valid());
    ASSERT_TRUE(PumpUntil([&] { return Newest()->Clients().size() == 1; }));
    const std::string path = WriteFile("firmware.bin", row.size);
    Choose(path);

    std::atomic<int> firings{0};
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++firings; });
    timer.start(5);
    QPushButton* sendPassword = Button(CTarnelDlg::IDC_SEND_PASSWORD);
    std::atomic<int> firedWhilePaused{-1};
    std::atomic<long long> answerMs{-1};
    std::atomic<bool> answered{false};
    std::atomic<bool> reportedDisabled{false};
    std::atomic<int> barValue{-1};
    std::atomic<std::uint64_t> handedAtAnswer{0};
    std::atomic<bool> endKnownAtAnswer{true};
    panel.Start({.expected = row.size,
                 .threshold = row.pauseAt,
                 .atThreshold =
                     [&] {
                         // The window fills the connection, or has handed everything, while the panel reads nothing.
                         const int before = firings;
                         std::this_thread::sleep_for(300ms);
                         firedWhilePaused = firings - before;
                         const auto asked = std::chrono::steady_clock::now();
                         QMetaObject::invokeMethod(
                             &dlg,
                             [&, asked] {
                                 QAccessibleInterface* button = QAccessible::queryAccessibleInterface(sendPassword);
                                 reportedDisabled = button != nullptr && button->state().disabled;
                                 if (auto* bar = dlg.findChild<QProgressBar*>()) {
                                     QAccessibleInterface* value = QAccessible::queryAccessibleInterface(bar);
                                     if (value != nullptr && value->valueInterface() != nullptr)
                                         barValue = value->valueInterface()->currentValue().toInt();
                                 }
                                 const delivery::CClientSocket& client = *Newest()->Clients().front();
                                 handedAtAnswer = client.HandedInNewestTransfer();
                                 endKnownAtAnswer = client.EndInNewestTransfer().has_value();
                                 answerMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - asked)
                                                .count();
                                 answered = true;
                             },
                             Qt::QueuedConnection);
                         // Reads on after 3 s at the latest, answered or not.
                         for (int i = 0; i < 300 && !answered; ++i)
                             std::this_thread::sleep_for(10ms);
                     },
                 .readSize = 4 * kKiB,
                 .pause = 200us});
    const int linesBefore = g_statusList.Count();
    UpdateNow()->click();
    panel.Join();
    timer.stop();
    testing_support::PumpFor(50ms);

    EXPECT_EQ(panel.Received(), row.size);
    EXPECT_EQ(panel.Sha256(), FileSha256(path));
    EXPECT_EQ(LinesFrom(linesBefore), (std::vector<QString>{kSent, kWaitForHmi}));
    // About 60 firings in the 300 ms; a handful is enough to show the loop ran.
    EXPECT_GE(firedWhilePaused, 10);
    ASSERT_TRUE(answered) << "the query was not answered while the panel waited";
    EXPECT_LT(answerMs, 2000);
    EXPECT_TRUE(reportedDisabled) << "\"Send password\" read as enabled during the transfer";
    EXPECT_GT(barValue, 0);
    EXPECT_LE(barValue, static_cast<int>(row.size));
    EXPECT_FALSE(endKnownAtAnswer);
    if (row.everythingHanded) {
        EXPECT_EQ(handedAtAnswer, row.size);
    } else {
        EXPECT_LT(handedAtAnswer, row.size);
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, FirmwareLiveTest,
                         ::testing::Values(LiveRow{"WhileASendWaitsForRoom", 4 * kMiB, 512 * kKiB, false},
                                           LiveRow{"WhileTheAcknowledgementIsAwaited", 2 * kMiB, 2 * kMiB - 128 * kKiB,
                                                   true}),
                         [](const ::testing::TestParamInfo<LiveRow>& info) { return std::string(info.param.name); });

} // namespace

} // namespace tarnel
