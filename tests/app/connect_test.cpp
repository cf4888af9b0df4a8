/*
 * Runs the dialog's Connect handler against loopback devices that answer, refuse, stay silent or
 * have gone, and checks what it leaves: the socket in g_batchSocket, the state of the batch
 * setting button and the box shown. The handler returns when the attempt has ended, so the checks
 * follow it directly. The socket outlasts a dialog, so the set-up closes it to keep one case's
 * connection out of the next.
 */
#include "child_process.h"
#include "fake_host.h"
#include "fake_pcs.h"
#include "ip_address_ctrl.h"
#include "link/batch_connection.h"
#include "loopback.h"
#include "recording_boxes.h"
#include "tarnel_dlg.h"

#include <QElapsedTimer>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace tarnel {

using namespace std::chrono_literals;
using link::g_batchSocket;
using testing_support::FakeHost;
using testing_support::RecordingBoxes;

namespace {

// Every case dials a loopback address of its own on port 502, so cases may run side by side.
class ConnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The skip leaves SetUp at once, before a dialog is made, and the case's body does not
        // run.
        if (!testing_support::CanBindPrivilegedPorts())
            GTEST_SKIP() << "a fake PCS needs port 502, which this process may not bind";
        g_batchSocket.Close();
        dlg = std::make_unique<CTarnelDlg>(nullptr, DialogEnvironment{&host, &boxes});
    }

    // Enters the address and calls the handler as a click would. The assertion comes before the
    // dial, so a mistyped address leaves this helper without any traffic.
    void PressConnect(const net::Ipv4& pcs)
    {
        ASSERT_EQ(pcs[0], 127) << "tests only ever dial loopback";
        dlg->m_batchAddressCtrl->SetAddressCtrl(pcs);
        dlg->OnBnClickedConnect();
    }

    QWidget* BatchSetting() const { return dlg->GetDlgItem(CTarnelDlg::IDC_BATCH_SETTING); }

    // The port stays in network byte order: compare it with another such port as it is, or pass it
    // through ntohs first. If the call fails, the zeroed address gives port 0.
    static sockaddr_in LocalAddressOf(int fd)
    {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        return sa;
    }

    static sockaddr_in PeerAddressOf(int fd)
    {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        return sa;
    }

    // The dialog holds pointers to the host and the boxes, so it is declared after them and
    // destroyed before them.
    FakeHost host;
    RecordingBoxes boxes;
    std::unique_ptr<CTarnelDlg> dlg;
};

TEST_F(ConnectTest, SuccessEnablesBatchSettingAndKeepsABlockingSocketWithTheReplyLimit)
{
    testing_support::FakePcs pcs("127.0.60.1");
    ASSERT_TRUE(pcs.Listening());
    ASSERT_FALSE(BatchSetting()->isEnabled());

    PressConnect({127, 0, 60, 1});
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_TRUE(BatchSetting()->isEnabled());
    ASSERT_TRUE(g_batchSocket.Valid());
    // A batch waits on this socket for each reply, so it must block, and the five-second limit
    // below is what ends the wait on a silent device.
    EXPECT_TRUE(g_batchSocket.IsBlocking());
    EXPECT_EQ(g_batchSocket.ReceiveTimeout(), 5000ms);
    EXPECT_EQ(ntohs(PeerAddressOf(g_batchSocket.Fd()).sin_port), 502);
    // The device counts a connection in its own time, perhaps after the handler has returned, so
    // the check waits for it.
    EXPECT_TRUE(testing_support::PumpUntil([&] { return pcs.Connections() == 1; }));
}

TEST_F(ConnectTest, ConnectFirstPutsTheLocalAddressAndTheStoredPasswordBack)
{
    testing_support::FakePcs pcs("127.0.60.2");
    // The second address is chosen in the control, so finding the first one there afterwards shows
    // that Connect put it back.
    host.addresses = std::vector<net::Ipv4>{{127, 0, 0, 5}, {127, 0, 0, 6}};
    dlg->m_serverAddressCtrl->SetAddressCtrl({127, 0, 0, 6});
    auto* password = static_cast<QLineEdit*>(dlg->GetDlgItem(CTarnelDlg::IDC_PASSWORD));
    password->setEnabled(true);
    password->setText(QStringLiteral("typed but not taken"));

    PressConnect({127, 0, 60, 2});
    EXPECT_EQ(dlg->m_serverAddressCtrl->Fields(), (net::Ipv4{127, 0, 0, 5}));
    EXPECT_EQ(password->text(), QString()); // m_password, empty before the server was started
}

TEST_F(ConnectTest, SecondConnectReplacesAndClosesTheFirstConnection)
{
    // A bare listener instead of the fake device: the case needs the accepted sockets themselves
    // to tell the two connections apart.
    net::Socket device = testing_support::ListenOn("127.0.60.3", 502);
    ASSERT_TRUE(device.Valid());

    PressConnect({127, 0, 60, 3});
    net::Socket first = testing_support::AcceptOne(device, 2s);
    ASSERT_TRUE(first.Valid());
    PressConnect({127, 0, 60, 3});
    net::Socket second = testing_support::AcceptOne(device, 2s);
    ASSERT_TRUE(second.Valid());
    EXPECT_TRUE(boxes.shown.empty());

    // The kept connection is the second one...
    ASSERT_TRUE(g_batchSocket.Valid());
    // Both connections go to the same address and port, so only the client's own port tells them
    // apart: the local port here is the peer port the device sees.
    EXPECT_EQ(LocalAddressOf(g_batchSocket.Fd()).sin_port, PeerAddressOf(second.Fd()).sin_port);
    // ...and the device sees the first one closed.
    EXPECT_TRUE(testing_support::ReadBytes(first, 1, 2s).empty());
    std::uint8_t byte;
    // 0 is an orderly close by the other side. A connection still open with nothing to read would
    // give -1.
    EXPECT_EQ(::recv(first.Fd(), &byte, 1, MSG_DONTWAIT), 0);
}

// A refused connection fails at once, yet the operator gets the same text as after a full wait.
TEST_F(ConnectTest, NothingListeningEndsAsTimeOut)
{
    PressConnect({127, 0, 60, 4});
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Waiting time out!")});
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::None);
    EXPECT_FALSE(g_batchSocket.Valid());
    EXPECT_FALSE(BatchSetting()->isEnabled());
}

TEST_F(ConnectTest, DeviceThatNeverCompletesTheHandshakeTimesOutAfterTheWait)
{
    const auto device = testing_support::ListenWithoutAnswering("127.0.60.5", 502);
    ASSERT_TRUE(device.Valid());
    testing_support::PumpFor(200ms);

    QElapsedTimer timer;
    timer.start();
    PressConnect({127, 0, 60, 5});
    EXPECT_GE(timer.elapsed(), 1900); // the whole two-second wait...
    EXPECT_LE(timer.elapsed(), 2800); // ...and not much more: the operator is promised two seconds, not three
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Waiting time out!")});
    EXPECT_FALSE(g_batchSocket.Valid());
}

TEST_F(ConnectTest, FailedConnectAfterASuccessLeavesBatchSettingEnabledAndNoConnection)
{
    {
        // The device lives only inside this block, so the second press finds nobody listening.
        testing_support::FakePcs pcs("127.0.60.6");
        PressConnect({127, 0, 60, 6});
        ASSERT_TRUE(g_batchSocket.Valid());
    }
    PressConnect({127, 0, 60, 6}); // the device has gone
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Waiting time out!")});
    // A failed attempt drops the old connection but does not take the button back, so a batch can
    // be started without a connection and has to cope with that.
    EXPECT_TRUE(BatchSetting()->isEnabled());
    EXPECT_FALSE(g_batchSocket.Valid());
}

TEST_F(ConnectTest, NoSocketToBeHadSaysSo)
{
    // Made before the descriptors run out, because the device needs some for itself.
    testing_support::FakePcs pcs("127.0.60.7");
    // Use up every descriptor below a tight limit, so the next socket cannot be made.
    testing_support::TakenDescriptors taken = testing_support::UseUpDescriptors(64);
    ASSERT_TRUE(taken.lowered);
    PressConnect({127, 0, 60, 7});
    // Given back before the checks, so that whatever they or the clean-up open does not fail for
    // want of a descriptor.
    testing_support::FreeDescriptors(taken);

    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Failed to create monitoring socket!")});
    EXPECT_FALSE(g_batchSocket.Valid());
    EXPECT_FALSE(BatchSetting()->isEnabled());
}

TEST_F(ConnectTest, UnusableSocketLayerSaysSoAndTriesNothing)
{
    host.usable = false;
    // Nobody listens at this address, so an attempt to connect would have ended in the time-out
    // text. The single box with the other text shows that none was made.
    PressConnect({127, 0, 60, 8});
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Failed to load socket library")});
    EXPECT_FALSE(BatchSetting()->isEnabled());
}

} // namespace

} // namespace tarnel
