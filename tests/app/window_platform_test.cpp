#include "child_process.h"
#include "delivery/update_server.h"
#include "fake_host.h"
#include "ip_address_ctrl.h"
#include "link/batch_connection.h"
#include "loopback.h"
#include "net/host.h"
#include "net/ipv4.h"
#include "recording_boxes.h"
#include "tarnel_dlg.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <ostream>
#include <string>
#include <vector>

namespace tarnel {

using testing_support::FakeHost;
using testing_support::RecordingBoxes;

// How the window maps the PC it runs on: its addresses, sockets that cannot
// be made, addresses that can be no device, and the focus after a start.
namespace {

std::string Utf8(const QString& text)
{
    // toStdString gives UTF-8, which lets texts with characters outside ASCII be compared with the
    // literals below.
    return text.toStdString();
}

// ---------------------------------------------------------------------------
// The PC's addresses: interface lists against what the Server PC IP field shows.

struct Interface
{
    const char* name;
    net::Ipv4 address;
    unsigned flags;
    bool ipv6 = false;
    bool noAddress = false; // an entry without an address, as some tunnels give
};

// The addresses must not be empty: the window test reads the first one, even for a row without
// interfaces.
struct InterfaceRow
{
    const char* name;
    std::vector<Interface> interfaces;
    std::vector<net::Ipv4> addresses;
};

void PrintTo(const InterfaceRow& row, std::ostream* out)
{
    *out << row.name;
}

// A list of interfaces in the form getifaddrs gives.
class InterfaceList
{
public:
    // The vectors get their full size here and are not resized later, because the entries hold
    // pointers into all three. For the same reason a list must not be copied: the copy's entries
    // would still point into the source.
    explicit InterfaceList(const std::vector<Interface>& interfaces)
        : m_entries(interfaces.size()), m_addresses(interfaces.size()), m_names(interfaces.size())
    {
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            m_names[i] = interfaces[i].name;
            sockaddr_storage& storage = m_addresses[i];
            if (interfaces[i].ipv6) {
                // Only the family is set; the address bytes stay zero, as the family is enough to
                // mark the entry as not IPv4.
                storage.ss_family = AF_INET6;
            } else {
                auto* in = reinterpret_cast<sockaddr_in*>(&storage);
                *in = net::MakeSocketAddress(interfaces[i].address, 0);
            }
            ifaddrs& entry = m_entries[i];
            // The last entry ends the chain with null. With three interfaces, entry 0 points to 1,
            // 1 points to 2, and 2 points to nothing.
            entry.ifa_next = i + 1 < interfaces.size() ? &m_entries[i + 1] : nullptr;
            entry.ifa_name = m_names[i].data();
            entry.ifa_flags = interfaces[i].flags;
            // getifaddrs may give a null address, so a reader of the list has to test the pointer
            // before it looks at the family.
            entry.ifa_addr = interfaces[i].noAddress ? nullptr : reinterpret_cast<sockaddr*>(&storage);
        }
    }
    // An empty list is a null head; front() on an empty vector would be undefined.
    const ifaddrs* Head() const { return m_entries.empty() ? nullptr : &m_entries.front(); }

private:
    std::vector<ifaddrs> m_entries;
    std::vector<sockaddr_storage> m_addresses;
    std::vector<std::string> m_names;
};

// Both flags are needed for an interface to count: a row with IFF_UP alone stands for a port
// without a link and is skipped.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
constexpr unsigned kLoopback = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;

class InterfaceTableTest : public ::testing::TestWithParam<InterfaceRow>
{
};

// The rows are checked twice: first the whole list that the net code derives, then the one address
// the dialog picks from it. The dialog gets the derived addresses and not the expected ones, so
// the second check covers the two working together.
TEST_P(InterfaceTableTest, ServerPcIpShowsTheFirstAddress)
{
    const InterfaceRow& row = GetParam();
    const InterfaceList list(row.interfaces);
    const std::vector<net::Ipv4> addresses = net::AddressesOfInterfaces(list.Head());
    EXPECT_EQ(addresses, row.addresses);

    FakeHost host;
    host.addresses = addresses;
    RecordingBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes});
    EXPECT_EQ(dlg.InitResult(), 1);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(dlg.m_serverAddressCtrl->Fields(), row.addresses.front());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, InterfaceTableTest,
    ::testing::Values(InterfaceRow{"None", {}, {{127, 0, 0, 1}}},
                      InterfaceRow{"LoopbackOnly", {{"lo", {127, 0, 0, 1}, kLoopback}}, {{127, 0, 0, 1}}},
                      InterfaceRow{"LoopbackAndADownInterface",
                                   {{"lo", {127, 0, 0, 1}, kLoopback}, {"eth0", {10, 77, 0, 9}, 0}},
                                   {{127, 0, 0, 1}}},
                      InterfaceRow{"One", {{"eth0", {10, 77, 0, 2}, kUp}}, {{10, 77, 0, 2}}},
                      // Cable out: up, but no link. A panel could never reach it.
                      InterfaceRow{"UpWithoutALinkIsSkipped",
                                   {{"eth0", {10, 77, 1, 2}, IFF_UP}, {"eth1", {10, 77, 0, 2}, kUp}},
                                   {{10, 77, 0, 2}}},
                      InterfaceRow{"OnlyPortsWithoutALinkFallBackToLoopback",
                                   {{"lo", {127, 0, 0, 1}, kLoopback}, {"eth0", {10, 77, 1, 2}, IFF_UP}},
                                   {{127, 0, 0, 1}}},
                      InterfaceRow{"SeveralWithLoopbackAmongThem",
                                   {{"eth1", {10, 77, 0, 5}, kUp},
                                    {"lo", {127, 0, 0, 1}, kLoopback},
                                    {"eth1", {}, kUp, true},
                                    {"eth0", {10, 77, 0, 9}, 0},
                                    {"br0", {10, 77, 0, 2}, kUp},
                                    {"lo", {127, 0, 1, 1}, kLoopback},
                                    {"br0", {10, 77, 0, 5}, kUp},
                                    {"eth2", {192, 0, 2, 7}, kUp}},
                                   {{10, 77, 0, 5}, {10, 77, 0, 2}, {192, 0, 2, 7}}},
                      InterfaceRow{"AnEntryWithoutAnAddressIsSkipped",
                                   {{"tun0", {}, kUp, false, true}, {"eth0", {10, 77, 0, 3}, kUp}},
                                   {{10, 77, 0, 3}}}),
    [](const ::testing::TestParamInfo<InterfaceRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// No socket can be made: each caller reports it in its own words.

TEST(NoDescriptors, ConnectSaysItCannotCreateTheMonitoringSocket)
{
    FakeHost host;
    RecordingBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes});
    dlg.m_batchAddressCtrl->SetAddressCtrl({127, 0, 43, 1});
    // Running out of descriptors would disturb the whole test process, so it happens in a child.
    // Checks made there could not reach this process's results, so the child writes what it saw
    // into a string.
    const testing_support::ChildResult child = testing_support::RunInChild([&] {
        testing_support::TakenDescriptors taken = testing_support::UseUpDescriptors(64);
        dlg.OnBnClickedConnect();
        // Freed as soon as the click has returned, so that the reporting which follows is not
        // short of descriptors.
        testing_support::FreeDescriptors(taken);
        std::string out;
        for (const QString& text : boxes.Texts())
            out += Utf8(text) + "\n";
        out += link::g_batchSocket.Valid() ? "socket\n" : "no socket\n";
        out += dlg.GetDlgItem(CTarnelDlg::IDC_BATCH_SETTING)->isEnabled() ? "batch enabled\n" : "batch disabled\n";
        return out;
    });
    ASSERT_TRUE(child.exitedNormally);
    EXPECT_EQ(child.exitCode, 0);
    // The box comes first, then the state of the socket, then the button: a failed attempt must
    // leave no valid socket and must not open the way to the batch settings.
    EXPECT_EQ(child.output, "Failed to create monitoring socket!\nno socket\nbatch disabled\n");
}

TEST(NoDescriptors, ServerStartSaysItCannotEstablishTheServerAndWorksOnceTheyAreFree)
{
    FakeHost host;
    RecordingBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes});
    dlg.m_serverAddressCtrl->SetAddressCtrl({127, 0, 43, 2});
    const testing_support::ChildResult child = testing_support::RunInChild([&] {
        testing_support::TakenDescriptors taken = testing_support::UseUpDescriptors(64);
        dlg.OnBnClickedStartServer();
        const bool startEnabled = dlg.GetDlgItem(CTarnelDlg::IDC_START_SERVER)->isEnabled();
        testing_support::FreeDescriptors(taken);
        dlg.OnBnClickedStartServer();
        std::string out;
        for (const QString& text : boxes.Texts())
            out += Utf8(text) + "\n";
        out += startEnabled ? "button kept\n" : "button lost\n";
        out += dlg.Servers().Newest()->IsListening() ? "listening\n" : "not listening\n";
        return out;
    });
    ASSERT_TRUE(child.exitedNormally);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, "Failed to establish server！\nServer established, waiting for connection…！\nbutton kept\n"
                            "listening\n");
}

// ---------------------------------------------------------------------------
// Addresses that can be no PCS end as the wait's time-out, without an attempt.

struct NoDeviceRow
{
    const char* name;
    net::Ipv4 address;
    // Set only for the address that would reach a listener here, so that an attempt to connect
    // could be noticed.
    bool listenOnLoopback = false;
};

void PrintTo(const NoDeviceRow& row, std::ostream* out)
{
    *out << row.name;
}

class NoDeviceConnectWindowTest : public ::testing::TestWithParam<NoDeviceRow>
{
};

TEST_P(NoDeviceConnectWindowTest, ConnectShowsWaitingTimeOut)
{
    // On Linux a connection to 0.0.0.0 reaches a listener on this PC's loopback.
    net::Socket listener;
    // The listener must be in place before the click. Ports below 1024 can need a privilege, and
    // without it the row is skipped, since it could no longer tell an attempt from none.
    if (GetParam().listenOnLoopback) {
        if (!testing_support::CanBindPrivilegedPorts())
            GTEST_SKIP() << "needs port 502 on 127.0.0.1, which this process may not bind";
        listener = testing_support::ListenOn("127.0.0.1", 502);
        ASSERT_TRUE(listener.Valid()) << "port 502 on 127.0.0.1 is taken";
    }
    FakeHost host;
    RecordingBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes});
    // The socket is global, so one left open by an earlier test would make the check for an
    // invalid socket below fail.
    link::g_batchSocket.Close();
    dlg.m_batchAddressCtrl->SetAddressCtrl(GetParam().address);
    dlg.OnBnClickedConnect();
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Waiting time out!")});
    EXPECT_FALSE(link::g_batchSocket.Valid());
    EXPECT_FALSE(dlg.GetDlgItem(CTarnelDlg::IDC_BATCH_SETTING)->isEnabled());
    if (listener.Valid()) {
        // A connection made during the click would be waiting in the listener's queue and be
        // accepted here. Getting none within 300 ms shows that the time-out was reported without
        // an attempt.
        EXPECT_FALSE(testing_support::AcceptOne(listener, std::chrono::milliseconds(300)).Valid());
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, NoDeviceConnectWindowTest,
                         ::testing::Values(NoDeviceRow{"Blank", {0, 0, 0, 0}, true},
                                           NoDeviceRow{"Broadcast", {255, 255, 255, 255}},
                                           NoDeviceRow{"Multicast", {224, 0, 0, 1}}),
                         [](const ::testing::TestParamInfo<NoDeviceRow>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Focus after "Start update server".

struct FocusRow
{
    const char* name;
    bool portTaken;
    // The id of the control that must hold the focus once the start has been reported.
    int focusAfter;
};

void PrintTo(const FocusRow& row, std::ostream* out)
{
    *out << row.name;
}

class StartFocusTest : public ::testing::TestWithParam<FocusRow>
{
};

TEST_P(StartFocusTest, FocusAfterTheStartAndWhereTheNextDigitGoes)
{
    const FocusRow& row = GetParam();
    // Each row has an address of its own, so a socket from one cannot make the other succeed or
    // fail.
    const std::string address = row.portTaken ? "127.0.43.4" : "127.0.43.3";
    net::Socket occupier;
    if (row.portTaken) {
        // Holding the same address and port is what makes the dialog's own start fail.
        occupier = testing_support::ListenOn(address, delivery::kUpdatePort);
        ASSERT_TRUE(occupier.Valid());
    }
    FakeHost host;
    RecordingBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes});
    dlg.show();
    // focusWidget() is null unless a window of the application is active, so the focus checks need
    // this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    net::Ipv4 bytes{};
    ASSERT_TRUE(net::ParseDottedQuad(address.c_str(), 0, bytes.data()));
    dlg.m_serverAddressCtrl->SetAddressCtrl(bytes);

    auto* start = static_cast<QPushButton*>(dlg.GetDlgItem(CTarnelDlg::IDC_START_SERVER));
    start->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), start);
    QTest::keyClick(start, Qt::Key_Space); // pressed from the keyboard, as an operator would
    ASSERT_EQ(boxes.shown.size(), 1u);
    // Lets a focus change that was only queued take effect before it is checked.
    QApplication::processEvents();

    EXPECT_EQ(QApplication::focusWidget(), dlg.GetDlgItem(row.focusAfter));
    // The digit goes to whatever has the focus, as it would for an operator who types on. After a
    // success it lands in the password field; after a failure the button takes it and no field
    // changes.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_9);
    EXPECT_EQ(dlg.m_serverAddressCtrl->Fields(), bytes) << "a typed digit changed the Server PC IP";
    auto* password = static_cast<QLineEdit*>(dlg.GetDlgItem(CTarnelDlg::IDC_PASSWORD));
    EXPECT_EQ(password->text(), row.portTaken ? QString() : QStringLiteral("9"));
}

INSTANTIATE_TEST_SUITE_P(Starts, StartFocusTest,
                         ::testing::Values(FocusRow{"Success", false, CTarnelDlg::IDC_PASSWORD},
                                           FocusRow{"Failure", true, CTarnelDlg::IDC_START_SERVER}),
                         [](const ::testing::TestParamInfo<FocusRow>& info) { return std::string(info.param.name); });

} // namespace

} // namespace tarnel
