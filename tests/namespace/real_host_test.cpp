#include "auth/access_code.h"
#include "auth/password_worker.h"
#include "delivery/update_server.h"
#include "fake_pcs.h"
#include "ip_address_ctrl.h"
#include "link/modbus_frames.h"
#include "loopback.h"
#include "namespace_guard.h"
#include "net/host.h"
#include "recording_boxes.h"
#include "status_list.h"
#include "tarnel_dlg.h"

#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

namespace tarnel {

// These cases use the PC's real host name and interfaces, so they only run in
// the namespace made by run_in_namespace.sh: a bridge there carries 10.77.0.2
// and 10.77.0.3, while the hosts file maps the host name to 127.0.0.3.
namespace {

class RealHost : public ::testing::Test
{
protected:
    void SetUp() override { TARNEL_SKIP_OUTSIDE_OWN_NAMESPACE(); }
};

// The flags getifaddrs gives the interface that holds `address`; nullopt when none does.
std::optional<unsigned> FlagsOf(const net::Ipv4& address)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<unsigned> flags;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (std::memcmp(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, address.data(), 4) == 0)
            flags = entry->ifa_flags;
    }
    ::freeifaddrs(list);
    return flags;
}

TEST_F(RealHost, LocalAddressesComeFromTheInterfacesNotTheHostsFile)
{
    // The port without a link is really there, up, and listed first by the system.
    const std::optional<unsigned> unlinked = FlagsOf({10, 77, 1, 2});
    ASSERT_TRUE(unlinked.has_value());
    EXPECT_NE(*unlinked & IFF_UP, 0u);
    EXPECT_EQ(*unlinked & IFF_RUNNING, 0u);

    const auto name = net::SystemHost().HostName();
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, "tarnel-ns-pc");
    const auto addresses = net::SystemHost().LocalAddresses();
    ASSERT_TRUE(addresses.has_value());
    EXPECT_EQ(*addresses, (std::vector<net::Ipv4>{{10, 77, 0, 2}, {10, 77, 0, 3}}));
}

TEST_F(RealHost, WindowShowsTheFirstLocalAddressAndServesThere)
{
    testing_support::RecordingBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{nullptr, &boxes}); // the real PC
    EXPECT_EQ(dlg.InitResult(), 1);
    EXPECT_EQ(dlg.m_serverAddressCtrl->Fields(), (net::Ipv4{10, 77, 0, 2}));

    dlg.OnBnClickedStartServer();
    ASSERT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Server established, waiting for connection…！")});

    // An operator panel at the other local address joins; both are inside the namespace.
    net::Socket panel = net::Socket::CreateTcp();
    const sockaddr_in source = net::MakeSocketAddress({10, 77, 0, 3}, 0);
    ASSERT_EQ(::bind(panel.Fd(), reinterpret_cast<const sockaddr*>(&source), sizeof source), 0);
    const sockaddr_in server = net::MakeSocketAddress({10, 77, 0, 2}, 6000);
    ASSERT_EQ(::connect(panel.Fd(), reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    ASSERT_TRUE(testing_support::PumpUntil([] { return g_statusList.Count() == 1; }));
    EXPECT_EQ(g_statusList.Line(0), QStringLiteral("10.77.0.3join"));
    dlg.Servers().CloseAll();
}

TEST_F(RealHost, WorkerAnnouncesTheSecondInterfaceAddressWhenTheFirstReadIsSilent)
{
    // The PCS sits on loopback inside the namespace: silent to the first read, confirmed to the second.
    testing_support::FakePcs pcs("127.0.0.9");
    ASSERT_TRUE(pcs.Listening());
    std::vector<std::uint8_t> confirmed{0x00, 0x00, 0x00, 0x00, 0x00, 0x13, 0x01, 0x03,
                                        0x10, 'T',  'R',  'Q',  '5',  '1',  '7'};
    confirmed.resize(25, 0x00);
    pcs.Script({{}, confirmed});

    testing_support::RecordingBoxes boxes;
    const auth::AccessCode code = auth::AccessCode::Default();
    CTarnelDlg dlg(nullptr, DialogEnvironment{.boxes = &boxes, .accessCode = &code}); // the real PC
    dlg.OnBnClickedStartServer();
    static_cast<QLineEdit*>(dlg.GetDlgItem(CTarnelDlg::IDC_PASSWORD))->setText(QStringLiteral("QTZ415263"));
    dlg.m_pcsAddressCtrl->SetAddressCtrl({127, 0, 0, 9});
    static_cast<QPushButton*>(dlg.GetDlgItem(CTarnelDlg::IDC_SEND_PASSWORD))->click();
    ASSERT_TRUE(testing_support::PumpUntil([&] { return !dlg.m_pWorker->Running(); }, std::chrono::seconds(12)));

    const std::vector<QString> expected{
        QStringLiteral("Server established, waiting for connection…！"), QStringLiteral("Data receive error!"),
        QStringLiteral("Server reinstitute, waiting for connection…！"),
        QStringLiteral("Server IP address Check success!"), QStringLiteral("Password sent successful！")};
    EXPECT_EQ(boxes.Texts(), expected);
    EXPECT_EQ(dlg.m_serverAddressCtrl->Fields(), (net::Ipv4{10, 77, 0, 3}));
    EXPECT_EQ(g_statusList.Line(g_statusList.Count() - 1), QStringLiteral("*********10.77.0.3"));
    ASSERT_TRUE(testing_support::PumpUntil([&] { return pcs.ClosedConnections() == 1; }));
    const std::vector<std::uint8_t> received = pcs.Received();
    const auto request = link::BuildIdentityRequest();
    std::string expectedBytes(request.begin(), request.end());
    expectedBytes += expectedBytes + "QTZ41526310.77.0.3";
    EXPECT_EQ(std::string(received.begin(), received.end()), expectedBytes);

    // The restarted server listens on the announced address.
    net::Socket panel = net::Socket::CreateTcp();
    const sockaddr_in server = net::MakeSocketAddress({10, 77, 0, 3}, 6000);
    EXPECT_EQ(::connect(panel.Fd(), reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    dlg.Servers().CloseAll();
}

} // namespace

} // namespace tarnel
