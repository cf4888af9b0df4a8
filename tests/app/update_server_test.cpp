#include "update_server_fixture.h"

// Starting the update server from the window: its boxes, failures, restarts and stall limit.
namespace tarnel {

namespace {

// ---------------------------------------------------------------------------
// Starting

struct StartRow
{
    const char* name;
    CTarnelDlg::ServerStart variant;
    const char* address;
    const QString* text;
};

void PrintTo(const StartRow& row, std::ostream* out)
{
    *out << row.name;
}

class UpdateServerStartTest : public UpdateServerTest, public ::testing::WithParamInterface<StartRow>
{
};

TEST_P(UpdateServerStartTest, ShowsItsBoxThenEnablesThePassword)
{
    const StartRow& row = GetParam();
    ASSERT_TRUE(StartButton()->isEnabled());
    ASSERT_FALSE(PasswordEdit()->isEnabled());
    PasswordEdit()->setText(QStringLiteral("pw-4711"));
    ASSERT_TRUE(dlg.m_password.isEmpty());

    bool startEnabledWhileOpen = false;
    bool passwordEnabledWhileOpen = true;
    boxes.whileOpen = [&](const RecordingBoxes::Box&) {
        startEnabledWhileOpen = StartButton()->isEnabled();
        passwordEnabledWhileOpen = PasswordEdit()->isEnabled();
    };
    ASSERT_TRUE(StartAt(row.address, row.variant));

    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, *row.text);
    EXPECT_EQ(boxes.shown[0].caption, AppTitle());
    EXPECT_FALSE(AppTitle().isEmpty());
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::None);
    // The controls change only once the box has been closed.
    EXPECT_TRUE(startEnabledWhileOpen);
    EXPECT_FALSE(passwordEnabledWhileOpen);
    EXPECT_FALSE(StartButton()->isEnabled());
    EXPECT_TRUE(PasswordEdit()->isEnabled());
    EXPECT_EQ(dlg.m_password, QStringLiteral("pw-4711"));

    EXPECT_EQ(Newest()->Owner(), static_cast<delivery::ServerOwner*>(&dlg));
    EXPECT_EQ(BoundAddress(Newest()->Fd()), std::string(row.address) + ":6000");
    EXPECT_EQ(Newest()->AcceptCount(), 0);
    net::Socket client = Join("127.0.41.1", row.address);
    EXPECT_EQ(Lines(), std::vector<QString>{QStringLiteral("127.0.41.1join")});
}

INSTANTIATE_TEST_SUITE_P(
    Variants, UpdateServerStartTest,
    ::testing::Values(StartRow{"Start", CTarnelDlg::ServerStart::Start, "127.0.40.1", &kEstablished},
                      StartRow{"Restart", CTarnelDlg::ServerStart::Restart, "127.0.40.2", &kReinstituted}),
    [](const ::testing::TestParamInfo<StartRow>& info) { return std::string(info.param.name); });

TEST_F(UpdateServerTest, ClickingTheButtonStartsTheServer)
{
    dlg.m_serverAddressCtrl->SetAddressCtrl(Ip("127.0.40.3"));
    static_cast<QPushButton*>(StartButton())->click();
    ASSERT_EQ(boxes.Texts(), std::vector<QString>{kEstablished});
    ASSERT_NE(Newest(), nullptr);
    EXPECT_TRUE(Newest()->IsListening());
    EXPECT_EQ(BoundAddress(Newest()->Fd()), "127.0.40.3:6000");
}

TEST_F(UpdateServerTest, BlankAddressListensOnEveryAddress)
{
    dlg.m_serverAddressCtrl->ClearAddress();
    dlg.OnBnClickedStartServer();
    ASSERT_EQ(boxes.Texts(), std::vector<QString>{kEstablished});
    ASSERT_NE(Newest(), nullptr);
    EXPECT_EQ(BoundAddress(Newest()->Fd()), "0.0.0.0:6000");

    net::Socket first = testing_support::ConnectTo("127.0.0.1", delivery::kUpdatePort);
    ASSERT_TRUE(first.Valid());
    ASSERT_TRUE(WaitForLines(1));
    net::Socket second = Join("127.0.41.2", "127.0.40.99");
    EXPECT_EQ(Lines(), (std::vector<QString>{"127.0.0.1join", "127.0.41.2join"}));
}

// ---------------------------------------------------------------------------
// Failures

struct BindFailureRow
{
    const char* name;
    const char* address;
    bool portTakenFirst;
};

void PrintTo(const BindFailureRow& row, std::ostream* out)
{
    *out << row.name;
}

class UpdateServerBindFailureTest : public UpdateServerTest, public ::testing::WithParamInterface<BindFailureRow>
{
};

TEST_P(UpdateServerBindFailureTest, ShowsFailedToEstablishAndKeepsTheButton)
{
    const BindFailureRow& row = GetParam();
    net::Socket occupier;
    if (row.portTakenFirst) {
        occupier = testing_support::ListenOn(row.address, delivery::kUpdatePort);
        ASSERT_TRUE(occupier.Valid()) << "could not take port 6000 on " << row.address;
    }
    EXPECT_FALSE(StartAt(row.address));

    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, kFailedToEstablish);
    EXPECT_EQ(boxes.shown[0].caption, AppTitle());
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::None);
    EXPECT_TRUE(StartButton()->isEnabled());
    EXPECT_FALSE(PasswordEdit()->isEnabled());
    // The new, unbound server is the newest all the same.
    ASSERT_NE(Newest(), nullptr);
    EXPECT_FALSE(Newest()->IsListening());
    EXPECT_EQ(Newest()->SendToAllClients(reinterpret_cast<const std::uint8_t*>("x"), 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Addresses, UpdateServerBindFailureTest,
                         ::testing::Values(BindFailureRow{"PortTaken", "127.0.40.4", true},
                                           BindFailureRow{"Broadcast", "255.255.255.255", false}),
                         [](const ::testing::TestParamInfo<BindFailureRow>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(UpdateServerTest, UnusableSocketLayerCreatesNothing)
{
    host.usable = false; // after construction: the window's own start-up needs the layer
    PasswordEdit()->setText(QStringLiteral("pw"));
    dlg.m_serverAddressCtrl->SetAddressCtrl(Ip("127.0.40.5"));
    dlg.OnBnClickedStartServer();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("WindowSocket initial failed!"));
    EXPECT_EQ(boxes.shown[0].caption, QStringLiteral("Send"));
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Critical);
    EXPECT_EQ(Newest(), nullptr);
    EXPECT_TRUE(dlg.m_password.isEmpty()); // it returned before the data exchange
    EXPECT_TRUE(StartButton()->isEnabled());
    EXPECT_FALSE(testing_support::ConnectTo("127.0.40.5", delivery::kUpdatePort).Valid());

    // A running server stays the newest.
    host.usable = true;
    ASSERT_TRUE(StartAt("127.0.40.5"));
    delivery::serverSocket* running = Newest();
    host.usable = false;
    boxes.shown.clear();
    dlg.m_serverAddressCtrl->SetAddressCtrl(Ip("127.0.40.6"));
    dlg.StartUpdateServer(CTarnelDlg::ServerStart::Restart);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("WindowSocket initial failed!")});
    EXPECT_EQ(Newest(), running);
    EXPECT_TRUE(running->IsListening());
}

// A second pass that settles on the address already served keeps that server:
// a new one could not bind there, and the panels that joined would be lost.
TEST_F(UpdateServerTest, RestartOnTheAddressAlreadyServedKeepsThatServerAndItsClients)
{
    ASSERT_TRUE(StartAt("127.0.40.7"));
    delivery::serverSocket* current = Newest();
    net::Socket first = Join("127.0.41.1", "127.0.40.7");

    EXPECT_TRUE(StartAt("127.0.40.7", CTarnelDlg::ServerStart::Restart));
    EXPECT_EQ(boxes.Texts(), (std::vector<QString>{kEstablished, kReinstituted}));
    EXPECT_EQ(Newest(), current);
    net::Socket second = Join("127.0.41.2", "127.0.40.7");
    EXPECT_EQ(current->Clients().size(), 2u);
    const std::vector<std::uint8_t> data = Bytes("firmware");
    EXPECT_EQ(Newest()->SendToAllClients(data.data(), static_cast<int>(data.size())), 8);
    EXPECT_EQ(testing_support::ReadBytes(first, data.size(), 5s), data);
    EXPECT_EQ(testing_support::ReadBytes(second, data.size(), 5s), data);
    EXPECT_EQ(Lines(), (std::vector<QString>{"127.0.41.1join", "127.0.41.2join"}));
}

// An earlier server still listening there is another matter: the new one cannot bind.
TEST_F(UpdateServerTest, RestartWhereAnEarlierServerListensFailsAndThatServerKeepsItsClients)
{
    ASSERT_TRUE(StartAt("127.0.40.35"));
    delivery::serverSocket* earlier = Newest();
    net::Socket first = Join("127.0.41.1", "127.0.40.35");
    ASSERT_TRUE(StartAt("127.0.40.31", CTarnelDlg::ServerStart::Restart));

    EXPECT_FALSE(StartAt("127.0.40.35", CTarnelDlg::ServerStart::Restart));
    EXPECT_EQ(boxes.Texts(), (std::vector<QString>{kEstablished, kReinstituted, kFailedToEstablish}));
    EXPECT_FALSE(Newest()->IsListening());
    EXPECT_EQ(Newest()->SendToAllClients(reinterpret_cast<const std::uint8_t*>("x"), 1), 0);
    EXPECT_TRUE(testing_support::ReadBytes(first, 1, 200ms).empty());
    EXPECT_TRUE(earlier->IsListening());
    net::Socket second = Join("127.0.41.2", "127.0.40.35");
    EXPECT_EQ(earlier->Clients().size(), 2u);
}

TEST_F(UpdateServerTest, EveryServerTheWindowStartsTakesItsStallLimit)
{
    ASSERT_TRUE(StartAt("127.0.40.32"));
    EXPECT_EQ(Newest()->SendStallLimit(), delivery::ReadPanelStallLimit());

    CTarnelDlg patient(nullptr, DialogEnvironment{.host = &host, .boxes = &boxes, .panelStallLimit = 7s});
    patient.m_serverAddressCtrl->SetAddressCtrl(Ip("127.0.40.33"));
    patient.OnBnClickedStartServer();
    ASSERT_TRUE(patient.Servers().Newest()->IsListening());
    EXPECT_EQ(patient.Servers().Newest()->SendStallLimit(), 7s);
    patient.m_serverAddressCtrl->SetAddressCtrl(Ip("127.0.40.34"));
    patient.StartUpdateServer(CTarnelDlg::ServerStart::Restart);
    ASSERT_TRUE(patient.Servers().Newest()->IsListening());
    EXPECT_EQ(patient.Servers().Newest()->SendStallLimit(), 7s);
}

} // namespace

} // namespace tarnel
