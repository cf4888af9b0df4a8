#include "loopback.h"
#include "namespace_guard.h"
#include "pcs_sim.h"

#include "net/ipv4.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::PcsSim;

// Run by run_in_namespace.sh: this machine's interfaces are 10.77.0.2 and
// 10.77.0.3 on a bridge with no ports, and there is no route anywhere else.
namespace {

class PanelTargets : public ::testing::Test
{
protected:
    // A skip in SetUp keeps the case's body from running at all.
    void SetUp() override { TARNEL_SKIP_OUTSIDE_OWN_NAMESPACE(); }
};

// Reads the identity, then sends the login string, as the tool does.
void Login(std::uint16_t port, const std::string& login)
{
    net::Socket modbus = testing_support::ConnectTo("127.0.0.1", port);
    // Function 3 reads 8 registers from 0x0011. The reply is 7 bytes of header, the function, a
    // byte count and 16 bytes of data: 25.
    ASSERT_TRUE(testing_support::SendAll(modbus, std::vector<std::uint8_t>{0, 0, 0, 0, 0, 6, 1, 3, 0, 0x11, 0, 8}));
    ASSERT_EQ(testing_support::ReadBytes(modbus, 25, 3s).size(), 25u);
    ASSERT_TRUE(testing_support::SendAll(modbus, login));
}

TEST_F(PanelTargets, APanelJoinsAnInterfaceAddressOfThisMachine)
{
    // 10.77.0.2 is not loopback, so only the interface list lets the panel go there.
    net::Socket server = testing_support::ListenOn("10.77.0.2", 0);
    ASSERT_TRUE(server.Valid());
    PcsSim sim({"--listen", "127.0.0.1:0", "--panel-port", QString::number(testing_support::LocalPort(server)),
                "--panel-from", "10.77.0.3"});
    ASSERT_TRUE(sim.Listening());
    // The login is the nine-character access code with the server's address directly after it.
    Login(sim.Port(), "QTZ41526310.77.0.2");
    net::Socket panel = testing_support::AcceptOne(server, 5s);
    ASSERT_TRUE(panel.Valid());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ::getpeername(panel.Fd(), reinterpret_cast<sockaddr*>(&peer), &length);
    // The peer of the accepted socket is the panel's own end, so this proves that --panel-from
    // chose the source address.
    EXPECT_EQ(net::AddressOf(peer), (net::Ipv4{10, 77, 0, 3}));
    EXPECT_FALSE(sim.WaitForLine("panel 1: joined 10.77.0.2:", 3s).isEmpty());
}

TEST_F(PanelTargets, NoPanelGoesToAnAddressOutsideThisMachine)
{
    // The first row puts the outside address in the login. The second logs in with a local
    // address, which --panel-to overrides. Both outside addresses belong to ranges reserved for
    // documentation.
    const struct
    {
        QStringList options;
        const char* login;
        const char* logged;
    } rows[] = {
        {{}, "QTZ415263192.0.2.1", "panel 1: not connecting: 192.0.2.1 is not an address of this machine"},
        {{"--panel-to", "198.51.100.7"},
         "QTZ41526310.77.0.2",
         "panel 1: not connecting: 198.51.100.7 is not an address of this machine"},
    };
    for (const auto& row : rows) {
        PcsSim sim(QStringList{"--listen", "127.0.0.1:0"} + row.options);
        ASSERT_TRUE(sim.Listening());
        Login(sim.Port(), row.login);
        // Waiting for the line before Stop makes sure that the panel's decision has been made when
        // the summary is written.
        EXPECT_FALSE(sim.WaitForLine(row.logged, 3s).isEmpty()) << sim.Lines().join('\n').toStdString();
        const QJsonObject panel = sim.Stop().value("panels").toArray().at(0).toObject();
        EXPECT_EQ(panel.value("end").toString(), QStringLiteral("not connected"));
        EXPECT_EQ(panel.value("bytes").toInteger(), 0);
    }
}

} // namespace

} // namespace tarnel
