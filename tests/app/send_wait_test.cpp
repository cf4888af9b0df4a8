#include "delivery/update_server.h"
#include "fake_host.h"
#include "ip_address_ctrl.h"
#include "loopback.h"
#include "net/ipv4.h"
#include "recording_boxes.h"
#include "status_list.h"
#include "tarnel_dlg.h"

#include <QEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::PumpUntil;

// A send that waits for room in a connection passes the window's events about once a
// millisecond: what arrives meanwhile is handled during the send. Servers listen on 127.0.42.N.
namespace {

// A client of port 6000 from a chosen loopback source, with a small receive
// buffer so that a stalled reader blocks the sender soon.
net::Socket ConnectFrom(const net::Ipv4& source, const net::Ipv4& server)
{
    return testing_support::ConnectFrom(source, server, delivery::kUpdatePort, 4096);
}

int Queued(const net::Socket& socket)
{
    int bytes = 0;
    ::ioctl(socket.Fd(), FIONREAD, &bytes);
    return bytes;
}

// Counts the paints a widget gets while a flag is raised.
class PaintWatch : public QObject
{
public:
    std::atomic<bool> sending{false};
    int paintsWhileSending = 0;

protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && sending)
            ++paintsWhileSending;
        return false;
    }
};

TEST(SendWait, PassesEventsAndWhatArrivesIsHandledDuringTheSend)
{
    testing_support::FakeHost host;
    testing_support::RecordingBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes});
    dlg.show();
    const net::Ipv4 address{127, 0, 42, 1};
    dlg.m_serverAddressCtrl->SetAddressCtrl(address);
    dlg.OnBnClickedStartServer();
    ASSERT_TRUE(dlg.Servers().Newest() != nullptr && dlg.Servers().Newest()->IsListening());

    net::Socket stalled = ConnectFrom({127, 0, 41, 1}, address);
    net::Socket talker = ConnectFrom({127, 0, 41, 2}, address);
    ASSERT_TRUE(stalled.Valid() && talker.Valid());
    ASSERT_TRUE(PumpUntil([] { return g_statusList.Count() == 2; }));
    testing_support::PumpFor(50ms);
    const int linesBefore = g_statusList.Count();

    // Far more than the connection holds while its reader does not read.
    std::vector<std::uint8_t> data(std::size_t{16} * 1024 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>((i * 13 + i / 4093) & 0xFF);

    PaintWatch watch;
    QWidget* path = dlg.GetDlgItem(CTarnelDlg::IDC_FIRMWARE_PATH);
    path->installEventFilter(&watch);
    // A timer due every 5 ms, counted while the send waits.
    std::atomic<int> firings{0};
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++firings; });
    timer.start(5);

    net::Socket joiner;
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> talkerReceived;
    std::vector<std::uint8_t> joinerReceived;
    std::thread joinerReader;
    std::atomic<bool> sendReturned{false};
    // The talker reads all along; the send reaches it after the stalled reader.
    std::thread talkerReader([&] { talkerReceived = testing_support::ReadBytes(talker, data.size(), 60s); });
    std::atomic<int> linesWhileWaiting{-1};
    std::atomic<int> firingsWhileWaiting{-1};
    std::atomic<bool> stillSending{false};
    std::thread peers([&] {
        // Only once the send is stuck on the stalled reader.
        while (Queued(stalled) == 0)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(200ms);
        const int firedBefore = firings;
        EXPECT_TRUE(testing_support::SendAll(talker, "TEXT"));
        joiner = ConnectFrom({127, 0, 41, 3}, address);
        // Listed during the send, after the talker: it is sent the buffer too.
        joinerReader = std::thread([&] { joinerReceived = testing_support::ReadBytes(joiner, data.size(), 60s); });
        g_statusList.AddString(QStringLiteral("worker line")); // a queued call from another thread
        // Handled while the send still waits: the join, the text and the worker's line.
        for (int i = 0; i < 1000 && g_statusList.Count() < linesBefore + 3; ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        stillSending = !sendReturned;
        linesWhileWaiting = g_statusList.Count();
        firingsWhileWaiting = firings - firedBefore;
        received = testing_support::ReadBytes(stalled, data.size(), 30s);
    });

    path->update(); // a repaint that is due while the send waits
    watch.sending = true;
    const int result = dlg.Servers().Newest()->SendToAllClients(data.data(), static_cast<int>(data.size()));
    watch.sending = false;
    sendReturned = true;
    timer.stop();
    peers.join();
    talkerReader.join();
    joinerReader.join();

    EXPECT_EQ(result, static_cast<int>(data.size()));
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
    EXPECT_TRUE(talkerReceived == data);
    EXPECT_TRUE(joinerReceived == data);
    EXPECT_TRUE(stillSending) << "the stalled reader did not hold the send";
    EXPECT_GT(watch.paintsWhileSending, 0) << "the window did not repaint during the wait";
    EXPECT_EQ(linesWhileWaiting, linesBefore + 3);
    // Every 5 ms for at least 100 ms, generously counted.
    EXPECT_GE(firingsWhileWaiting, 5);
    EXPECT_EQ(dlg.Servers().Newest()->Clients().size(), 3u);
    std::vector<QString> during;
    for (int i = linesBefore; i < g_statusList.Count(); ++i)
        during.push_back(g_statusList.Line(i));
    std::sort(during.begin(), during.end());
    EXPECT_EQ(during, (std::vector<QString>{"127.0.41.3join", "TEXT", "worker line"}));
    dlg.Servers().CloseAll();
}

} // namespace

} // namespace tarnel
