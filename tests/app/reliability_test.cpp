#include "child_process.h"
#include "delivery/update_server.h"
#include "fake_host.h"
#include "file_chooser.h"
#include "ip_address_ctrl.h"
#include "loopback.h"
#include "net/ipv4.h"
#include "panel_client.h"
#include "recording_boxes.h"
#include "status_list.h"
#include "tarnel_dlg.h"
#include "window_fixture.h"

#include <QDir>
#include <QEvent>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::ConnectFrom;
using testing_support::FakeHost;
using testing_support::PumpUntil;
using testing_support::RecordingBoxes;

// Panels that misbehave: reconnecting in a loop, descriptors running out,
// a panel that stops reading, a port or an address that cannot be had.
// Servers listen on 127.0.44.N.
namespace {

// Answers "Choose firmware" with one path.
class OnePathChooser : public FileChooser
{
public:
    explicit OnePathChooser(QString path) : m_path(std::move(path)) {}
    std::optional<QString> ChooseFile(QWidget* /*owner*/) override { return m_path; }

private:
    QString m_path;
};

const QString kFailedToEstablish = QString::fromUtf8("Failed to establish server！");

class ReliabilityTest : public testing_support::WindowFixture
{
};

// ---------------------------------------------------------------------------
// Descriptors

TEST_F(ReliabilityTest, PanelReconnectingInALoopKeepsItsPlacesButNotItsDescriptors)
{
    const net::Ipv4 address{127, 0, 44, 1};
    ASSERT_TRUE(StartAt(address));
    const testing_support::ChildResult child = testing_support::RunInChild([&] {
        // Far fewer descriptors than cycles.
        rlimit limit{128, 128};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 128;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        constexpr int kCycles = 1500;
        for (int i = 0; i < kCycles; ++i) {
            net::Socket panel = ConnectFrom({127, 0, 45, 1}, address, delivery::kUpdatePort);
            if (!panel.Valid())
                return "connect failed at cycle " + std::to_string(i) + "\n";
            const std::size_t listed = Newest()->Clients().size();
            if (!PumpUntil([&] { return Newest()->Clients().size() > listed; }, 5s))
                return "not accepted at cycle " + std::to_string(i) + "\n";
            panel.Close();
            const auto& client = Newest()->Clients().back();
            if (!PumpUntil([&] { return client->Closed() || client->ReadClosed(); }, 5s))
                return "close not seen at cycle " + std::to_string(i) + "\n";
        }
        // A closed panel may only have shut its sending side: the newest ones are kept for sends, a bounded few.
        std::size_t open = 0;
        for (const auto& client : Newest()->Clients())
            open += client->Closed() ? 0 : 1;
        // A panel that stays gets what is sent; the closed ones only fail.
        net::Socket last = ConnectFrom({127, 0, 45, 2}, address, delivery::kUpdatePort);
        if (!last.Valid() || !PumpUntil([&] { return Newest()->Clients().size() == kCycles + 1; }, 5s))
            return std::string("last panel not listed\n");
        const std::string data = "firmware";
        const int result =
            Newest()->SendToAllClients(reinterpret_cast<const std::uint8_t*>(data.data()), int(data.size()));
        const std::vector<std::uint8_t> got = testing_support::ReadBytes(last, data.size(), 5s);
        std::string out;
        out += "listed " + std::to_string(Newest()->Clients().size()) + "\n";
        out += "accepted " + std::to_string(Newest()->AcceptCount()) + "\n";
        out += "join lines " + std::to_string(g_statusList.Count()) + "\n";
        out += "send " + std::to_string(result) + "\n";
        out += "received " + std::string(got.begin(), got.end()) + "\n";
        out += "kept open before the send: " + std::to_string(open) + "\n";
        out +=
            "descriptors below 100: " + std::string(testing_support::OpenDescriptorCount() < 100 ? "yes" : "no") + "\n";
        return out;
    });
    ASSERT_TRUE(child.exitedNormally) << child.output;
    EXPECT_EQ(child.output, "listed 1501\naccepted 1501\njoin lines 1501\nsend 8\nreceived firmware\n"
                            "kept open before the send: 64\ndescriptors below 100: yes\n");
}

TEST_F(ReliabilityTest, AcceptWithoutDescriptorsNeitherSpinsNorCrashesAndResumes)
{
    const net::Ipv4 address{127, 0, 44, 2};
    ASSERT_TRUE(StartAt(address));
    const testing_support::ChildResult child = testing_support::RunInChild([&] {
        // The panel's own socket is made first; then every descriptor is taken.
        net::Socket panel = net::Socket::CreateTcp();
        testing_support::TakenDescriptors taken = testing_support::UseUpDescriptors(64);
        const sockaddr_in remote = net::MakeSocketAddress(address, delivery::kUpdatePort);
        if (::connect(panel.Fd(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
            return std::string("connect failed\n");
        testing_support::PumpFor(1s);
        std::string out;
        out += "listed while full " + std::to_string(Newest()->Clients().size()) + "\n";
        // Spinning would try thousands of times a second.
        const int failed = Newest()->FailedAccepts();
        out += "failed accepts " + std::string(failed >= 1 && failed <= 20 ? "few" : std::to_string(failed)) + "\n";
        testing_support::FreeDescriptors(taken);
        const bool resumed = PumpUntil([&] { return Newest()->Clients().size() == 1; }, 5s);
        out += resumed ? "accepted once free\n" : "never accepted\n";
        out += "line " + g_statusList.Line(0).toStdString() + "\n";
        return out;
    });
    ASSERT_TRUE(child.exitedNormally) << child.output;
    EXPECT_EQ(child.output, "listed while full 0\nfailed accepts few\naccepted once free\nline 127.0.0.1join\n");
}

// ---------------------------------------------------------------------------
// A panel that stops reading

class PaintCount : public QObject
{
public:
    std::atomic<int> paints{0};

protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

TEST_F(ReliabilityTest, PanelThatStopsReadingFailsTheSendAfterTheBoundWhileTheWindowRepaints)
{
    EXPECT_EQ(delivery::kSendStallLimit, 120s);
    const net::Ipv4 address{127, 0, 44, 3};
    dlg.show();
    ASSERT_TRUE(StartAt(address));
    Newest()->SetSendStallLimit(2s); // the same rule, sooner
    net::Socket reader = ConnectFrom({127, 0, 45, 1}, address, delivery::kUpdatePort);
    net::Socket stalled = ConnectFrom({127, 0, 45, 2}, address, delivery::kUpdatePort, 4096);
    ASSERT_TRUE(PumpUntil([&] { return Newest()->Clients().size() == 2; }));

    std::vector<std::uint8_t> data(std::size_t{8} * 1024 * 1024, 0x5A);
    std::vector<std::uint8_t> received;
    std::thread readerThread([&] { received = testing_support::ReadBytes(reader, data.size(), 30s); });
    PaintCount watch;
    QWidget* path = dlg.GetDlgItem(CTarnelDlg::IDC_FIRMWARE_PATH);
    path->installEventFilter(&watch);
    // A repaint is due every so often, as a progress bar's would be.
    std::atomic<bool> sending{true};
    std::thread painter([&] {
        while (sending) {
            QMetaObject::invokeMethod(
                path, [path] { path->update(); }, Qt::QueuedConnection);
            std::this_thread::sleep_for(100ms);
        }
    });
    path->update();
    const auto start = std::chrono::steady_clock::now();
    const int result = Newest()->SendToAllClients(data.data(), static_cast<int>(data.size()));
    const auto took = std::chrono::steady_clock::now() - start;
    sending = false;
    painter.join();
    readerThread.join();

    EXPECT_EQ(result, -1);
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 10s);
    EXPECT_GT(watch.paints.load(), 0);
    EXPECT_EQ(received, data); // the panel that reads got everything
    EXPECT_TRUE(Newest()->Clients()[1]->Closed());
    // Later sends to it fail at once and do not wait again.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(Newest()->SendToAllClients(data.data(), 16), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
    EXPECT_EQ(Newest()->Clients().size(), 2u);
}

// The stall limit counts from the last byte handed over, not from the start of the send.
TEST_F(ReliabilityTest, PanelThatReadsSlowlyButSteadilyIsNotDropped)
{
    const net::Ipv4 address{127, 0, 44, 6};
    ASSERT_TRUE(StartAt(address));
    constexpr auto kLimit = 500ms;
    Newest()->SetSendStallLimit(kLimit);
    constexpr int kSlice = 16 * 1024;
    net::Socket panel = ConnectFrom({127, 0, 45, 1}, address, delivery::kUpdatePort, kSlice);
    ASSERT_TRUE(PumpUntil([&] { return Newest()->Clients().size() == 1; }));
    // Small buffers on the tool's side too, so the send follows the reader for most of its length.
    ASSERT_EQ(::setsockopt(Newest()->Clients()[0]->Fd(), SOL_SOCKET, SO_SNDBUF, &kSlice, sizeof kSlice), 0);

    std::vector<std::uint8_t> data(std::size_t{3} * 1024 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13 + i / 4093);
    // A slice every 10 ms: never still for long, but far slower than the buffers.
    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        const auto end = std::chrono::steady_clock::now() + 30s;
        std::vector<std::uint8_t> slice(kSlice);
        while (received.size() < data.size() && std::chrono::steady_clock::now() < end) {
            const ssize_t n = ::recv(panel.Fd(), slice.data(), slice.size(), MSG_DONTWAIT);
            if (n > 0)
                received.insert(received.end(), slice.begin(), slice.begin() + n);
            else if (n == 0)
                break;
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const int result = Newest()->SendToAllClients(data.data(), static_cast<int>(data.size()));
    const auto took = std::chrono::steady_clock::now() - start;
    reader.join();

    EXPECT_GE(took, 2 * kLimit) << "the send never had to wait for the panel";
    EXPECT_EQ(result, static_cast<int>(data.size()));
    EXPECT_FALSE(Newest()->Clients()[0]->Closed());
    EXPECT_TRUE(received == data);
}

// ---------------------------------------------------------------------------
// Port and address

TEST_F(ReliabilityTest, PortTakenByAnotherProcess)
{
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(release[1]);
        net::Socket listener = testing_support::ListenOn("127.0.44.4", delivery::kUpdatePort);
        const char state = listener.Valid() ? 'y' : 'n';
        (void)!::write(ready[1], &state, 1);
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ASSERT_EQ(state, 'y');
    EXPECT_FALSE(StartAt({127, 0, 44, 4}));
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{kFailedToEstablish});
    EXPECT_TRUE(dlg.GetDlgItem(CTarnelDlg::IDC_START_SERVER)->isEnabled());
    ::close(release[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Once the other process has gone, the same start works.
    boxes.shown.clear();
    EXPECT_TRUE(StartAt({127, 0, 44, 4}));
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(release[0]);
}

// True once a connection of address:port waits in TIME_WAIT on this side, within `limit`.
bool LingersInTimeWait(const net::Ipv4& address, std::uint16_t port, std::chrono::milliseconds limit)
{
    // /proc/net/tcp prints the address as a 32-bit number in this PC's byte order (on x86 its bytes reversed).
    char local[16];
    std::snprintf(local, sizeof local, "%02X%02X%02X%02X:%04X", address[3], address[2], address[1], address[0], port);
    return PumpUntil(
        [&] {
            std::ifstream table("/proc/self/net/tcp");
            std::string line;
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string slot;
                std::string from;
                std::string to;
                std::string state;
                fields >> slot >> from >> to >> state;
                if (from == local && state == "06")
                    return true;
            }
            return false;
        },
        limit);
}

// The tool closes a panel connection itself (here at the end of a run), so the port lingers in TIME_WAIT; the
// next start on the same address listens all the same.
TEST_F(ReliabilityTest, ServerStartsAgainWhileItsLastPanelConnectionLingers)
{
    const net::Ipv4 address{127, 0, 44, 7};
    ASSERT_TRUE(StartAt(address));
    net::Socket panel = ConnectFrom({127, 0, 45, 1}, address, delivery::kUpdatePort);
    ASSERT_TRUE(PumpUntil([&] { return Newest()->Clients().size() == 1; }));
    // The panel holds a whole image: only such a connection is ended cleanly, and lingers.
    const std::vector<std::uint8_t> image{1, 2, 3, 4};
    {
        const delivery::TransferScope transfer(*Newest());
        ASSERT_EQ(Newest()->SendToAllClients(image.data(), 4), 4);
        ASSERT_EQ(testing_support::ReadBytes(panel, 4, 2s), image);
        ASSERT_TRUE(Newest()->WaitUntilAcknowledged(image.size()));
    }
    dlg.Servers().CloseAll();
    EXPECT_TRUE(testing_support::ReadBytes(panel, 1, 2s).empty()); // the panel sees the close...
    panel.Close();                                                 // ...and closes its side
    ASSERT_TRUE(LingersInTimeWait(address, delivery::kUpdatePort, 2s));

    boxes.shown.clear();
    EXPECT_TRUE(StartAt(address));
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QString::fromUtf8("Server established, waiting for connection…！")});
}

TEST_F(ReliabilityTest, ServerPcIpThatIsNoAddressOfThisComputer)
{
    // A documentation address: binding to it fails, and nothing is sent anywhere.
    EXPECT_FALSE(StartAt({203, 0, 113, 7}));
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{kFailedToEstablish});
    EXPECT_TRUE(dlg.GetDlgItem(CTarnelDlg::IDC_START_SERVER)->isEnabled());
    EXPECT_FALSE(dlg.GetDlgItem(CTarnelDlg::IDC_PASSWORD)->isEnabled());
}

// ---------------------------------------------------------------------------
// A panel that connects and disconnects in a loop during a transfer

TEST(PanelLoopDuringTransfer, OthersReceiveTheFileExactly)
{
    FakeHost host;
    RecordingBoxes boxes;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = QDir(dir.path()).filePath(QStringLiteral("firmware.bin")).toStdString();
    OnePathChooser chooser(QString::fromStdString(path));
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes, &chooser});
    dlg.show();
    constexpr std::size_t kSize = std::size_t{24} * 1024 * 1024;
    testing_support::WriteRandomFile(path, kSize, 42);
    dlg.m_serverAddressCtrl->SetAddressCtrl({127, 0, 44, 5});
    dlg.OnBnClickedStartServer();
    ASSERT_TRUE(dlg.Servers().Newest() != nullptr && dlg.Servers().Newest()->IsListening());
    boxes.shown.clear();

    testing_support::PanelClient first("127.0.44.5", delivery::kUpdatePort);
    testing_support::PanelClient second("127.0.44.5", delivery::kUpdatePort);
    ASSERT_TRUE(first.Valid() && second.Valid());
    ASSERT_TRUE(PumpUntil([&] { return dlg.Servers().Newest()->Clients().size() == 2; }));

    auto* choose = static_cast<QPushButton*>(dlg.GetDlgItem(CTarnelDlg::IDC_CHOOSE_FIRMWARE));
    choose->setEnabled(true);
    choose->click();

    // The looping panel: connect, read a little or nothing, close; again and again. Its connect gives up
    // soon: while the window sends it accepts nobody, and a connect to a full backlog would retry for minutes.
    std::atomic<bool> transferring{true};
    std::atomic<int> loops{0};
    std::thread looper([&] {
        const sockaddr_in server = net::MakeSocketAddress({127, 0, 44, 5}, delivery::kUpdatePort);
        while (transferring) {
            net::Socket panel = net::Socket::CreateTcp();
            const timeval wait{.tv_sec = 0, .tv_usec = 200000};
            ::setsockopt(panel.Fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            if (::connect(panel.Fd(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            if (loops % 2 == 0)
                testing_support::ReadBytes(panel, 1000, 5ms);
            if (loops % 3 == 0)
                testing_support::CloseWithReset(panel);
            ++loops;
            std::this_thread::sleep_for(2ms);
        }
    });
    // The steady panels read until the server closes them: a loaded machine may keep the window from
    // sending for longer than a second.
    first.Start({.expected = kSize, .quiet = 60s, .limit = 180s});
    second.Start({.expected = kSize, .quiet = 60s, .limit = 180s});
    static_cast<QPushButton*>(dlg.GetDlgItem(CTarnelDlg::IDC_UPDATE_NOW))->click();
    transferring = false;
    // What the pass handed the steady panels is theirs before the server goes; the two were handed alike.
    const auto& clients = dlg.Servers().Newest()->Clients();
    EXPECT_GE(clients.size(), 2u);
    const std::uint64_t handed = clients.size() >= 2 ? clients[0]->HandedInNewestTransfer() : 0;
    EXPECT_TRUE(clients.size() >= 2 && clients[1]->HandedInNewestTransfer() == handed);
    EXPECT_TRUE(PumpUntil([&] { return first.Received() == handed && second.Received() == handed; }, 60s));
    dlg.Servers().CloseAll();
    looper.join();
    first.Join();
    second.Join();

    // The looping panel's newest connection is last in the list, so its failure ends the pass as the last
    // client's result: "Connection down!". What the steady panels got is exactly the file's beginning, the
    // same for both, with nothing skipped, repeated or overrun.
    EXPECT_GE(loops.load(), 1);
    ASSERT_EQ(first.Received(), second.Received());
    EXPECT_EQ(first.Sha256(), testing_support::FileSha256(path, first.Received()));
    EXPECT_EQ(second.Sha256(), testing_support::FileSha256(path, second.Received()));
    for (const auto& box : boxes.shown)
        EXPECT_EQ(box.text, QStringLiteral("Connection down!"));
}

} // namespace

} // namespace tarnel
