#include "delivery/panel_settings.h"
#include "delivery/update_server.h"
#include "fake_host.h"
#include "ip_address_ctrl.h"
#include "loopback.h"
#include "message_boxes.h"
#include "net/ipv4.h"
#include "recording_boxes.h"
#include "status_list.h"
#include "tarnel_dlg.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::FakeHost;
using testing_support::PumpFor;
using testing_support::PumpUntil;
using testing_support::RecordingBoxes;

// Every case listens on 127.0.40.N of its own, so cases running side by side
// never meet on port 6000. Clients bind to 127.0.41.N so each join line names them.
namespace {

// These texts hold characters outside ASCII, so they are decoded explicitly as UTF-8, and the
// cases compare them with the box text character by character.
const QString kEstablished = QString::fromUtf8("Server established, waiting for connection…！");
const QString kReinstituted = QString::fromUtf8("Server reinstitute, waiting for connection…！");
const QString kFailedToEstablish = QString::fromUtf8("Failed to establish server！");

net::Ipv4 Ip(const std::string& text)
{
    // This is EXPECT and not ASSERT because ASSERT can only be used in a function that returns
    // nothing. A malformed text is therefore recorded as a failure and the caller goes on with
    // whatever the parser left in the zeroed array.
    net::Ipv4 bytes{};
    EXPECT_TRUE(net::ParseDottedQuad(text.c_str(), 0, bytes.data())) << text;
    return bytes;
}

// A client connection to port 6000 made from a chosen loopback source address.
net::Socket ConnectFrom(const std::string& source, const std::string& server)
{
    net::Socket socket = net::Socket::CreateTcp();
    // Port 0 lets the system choose a free source port, so only the source address is fixed and
    // several clients can share one.
    const sockaddr_in local = net::MakeSocketAddress(Ip(source), 0);
    const sockaddr_in remote = net::MakeSocketAddress(Ip(server), delivery::kUpdatePort);
    // The bind has to come before the connect, or the system would pick the source address itself
    // and the join line would name another one. The first step that fails ends the chain, and
    // callers see an invalid socket.
    if (!socket.Valid() || ::bind(socket.Fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(socket.Fd(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        return net::Socket();
    return socket;
}

std::string BoundAddress(int fd)
{
    sockaddr_in address{};
    // getsockname reads this as the room available and writes back the size used, so it must be
    // set before the call.
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    return net::FormatDottedQuad(net::AddressOf(address)) + ":" + std::to_string(ntohs(address.sin_port));
}

std::vector<std::uint8_t> Bytes(const std::string& text)
{
    // Builds the vector from the iterator range, so no terminating zero is added: "firmware"
    // becomes exactly 8 bytes, the count that the send cases expect back.
    return {text.begin(), text.end()};
}

// Shuts a socket down when the test is still running after `limit`, so a pass
// that waits on that socket ends and the test fails instead of hanging.
class Watchdog
{
public:
    // The descriptor is copied as a number and stays owned by the caller's socket, which must
    // remain open until Stop returns; otherwise the number could by then belong to something else.
    Watchdog(int fd, std::chrono::seconds limit)
        : m_thread([this, fd, limit] {
              std::unique_lock lock(m_mutex);
              // With a predicate, wait_for returns m_done, so a spurious wake-up does not end the
              // wait. It is false only when the limit has passed and nobody has called Stop.
              if (!m_wake.wait_for(lock, limit, [this] { return m_done; })) {
                  m_fired = true;
                  ::shutdown(fd, SHUT_RDWR);
              }
          })
    {
    }
    // Covers a case that leaves early through a failed ASSERT: destroying a std::thread that is
    // still joinable would terminate the whole process.
    ~Watchdog() { Stop(); }

    // True when the watchdog had to step in.
    bool Stop()
    {
        {
            // Setting the flag under the mutex closes the gap between the thread's check of m_done
            // and its going to sleep; a notification sent in that gap would be lost and Stop would
            // wait for the full limit.
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        // The destructor calls Stop again after a case already has, and joining twice is an error,
        // so the second call skips the join. After the join the thread is gone, so m_fired can be
        // read without the lock.
        if (m_thread.joinable())
            m_thread.join();
        return m_fired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    bool m_fired = false;
    // Must stay the last member. Members are initialised in declaration order and the thread
    // starts at once, so the mutex, the condition variable and both flags have to exist before it.
    std::thread m_thread;
};

class UpdateServerTest : public ::testing::Test
{
protected:
    // host and boxes are declared ahead of dlg because dlg is given pointers to both; destruction
    // runs in reverse, so they also outlive it.
    FakeHost host;
    RecordingBoxes boxes;
    CTarnelDlg dlg{nullptr, DialogEnvironment{&host, &boxes}};

    void TearDown() override { dlg.Servers().CloseAll(); }

    // The window's newest update server.
    delivery::serverSocket* Newest() { return dlg.Servers().Newest(); }

    // Starts the server through the window on `address`; true when it listens.
    bool StartAt(const std::string& address, CTarnelDlg::ServerStart variant = CTarnelDlg::ServerStart::Start)
    {
        dlg.m_serverAddressCtrl->SetAddressCtrl(Ip(address));
        if (variant == CTarnelDlg::ServerStart::Start)
            dlg.OnBnClickedStartServer();
        else
            dlg.StartUpdateServer(variant);
        return Newest() != nullptr && Newest()->IsListening();
    }

    static std::vector<QString> Lines()
    {
        std::vector<QString> lines;
        lines.reserve(static_cast<std::size_t>(g_statusList.Count()));
        for (int i = 0; i < g_statusList.Count(); ++i)
            lines.push_back(g_statusList.Line(i));
        return lines;
    }

    static bool WaitForLines(int count)
    {
        // Accepts more lines than asked for, so it cannot show that a line is surplus. Cases that
        // care pump a while longer and then compare the exact content of Lines().
        return PumpUntil([count] { return g_statusList.Count() >= count; });
    }

    // Connects from `source` and waits for the server to list it.
    static net::Socket Join(const std::string& source, const std::string& server)
    {
        // Counted before connecting, so that the join line itself is what raises the count. Any
        // other new line would satisfy the wait as well, so no client text should be pending when
        // this is called.
        const int before = g_statusList.Count();
        net::Socket client = ConnectFrom(source, server);
        EXPECT_TRUE(client.Valid()) << source << " -> " << server;
        EXPECT_TRUE(WaitForLines(before + 1)) << source << " never joined";
        return client;
    }

    QWidget* StartButton() const { return dlg.GetDlgItem(CTarnelDlg::IDC_START_SERVER); }
    // The cast is not checked at run time; it relies on IDC_PASSWORD naming a QLineEdit.
    QLineEdit* PasswordEdit() const { return static_cast<QLineEdit*>(dlg.GetDlgItem(CTarnelDlg::IDC_PASSWORD)); }
};

// ---------------------------------------------------------------------------
// Starting

struct StartRow
{
    const char* name;
    CTarnelDlg::ServerStart variant;
    const char* address;
    // Points to one of the constants above, which live as long as the program, so a row can be
    // copied freely.
    const QString* text;
};

// GoogleTest finds this overload through the namespace of its argument and uses it to print the
// parameter; otherwise it would dump the raw bytes of the struct.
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

// ---------------------------------------------------------------------------
// How long a panel may take no byte

struct StallSettingRow
{
    const char* name;
    std::optional<QString> stored; // nullopt: nothing stored
    std::chrono::milliseconds limit;
};

void PrintTo(const StallSettingRow& row, std::ostream* out)
{
    *out << row.name;
}

class PanelStallSettingTest : public ::testing::TestWithParam<StallSettingRow>
{
};

TEST_P(PanelStallSettingTest, ReadsWholeSecondsOrTheDefault)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("tarnel.ini"));
    {
        // The inner block matters: QSettings writes pending changes at the latest when it is
        // destroyed, so the value is in the file before the second object opens it.
        QSettings settings(file, QSettings::IniFormat);
        if (GetParam().stored.has_value())
            settings.setValue(QString::fromLatin1(delivery::kPanelStallKey), *GetParam().stored);
    }
    const QSettings settings(file, QSettings::IniFormat); // read back from the file, as at start-up
    EXPECT_EQ(delivery::ReadPanelStallLimit(settings), GetParam().limit);
}

// The rows mark both ends of the accepted range: 1 and 86400 seconds are taken, while 0 and 86401
// give the default of 120 seconds. Values outside are not moved to the nearest end, and 2.5 is not
// rounded to 2.
INSTANTIATE_TEST_SUITE_P(Values, PanelStallSettingTest,
                         ::testing::Values(StallSettingRow{"NothingStored", std::nullopt, 120s},
                                           StallSettingRow{"Seconds", QStringLiteral("45"), 45s},
                                           StallSettingRow{"One", QStringLiteral("1"), 1s},
                                           StallSettingRow{"ADay", QStringLiteral("86400"), 86400s},
                                           StallSettingRow{"Zero", QStringLiteral("0"), 120s},
                                           StallSettingRow{"Negative", QStringLiteral("-5"), 120s},
                                           StallSettingRow{"OverADay", QStringLiteral("86401"), 120s},
                                           StallSettingRow{"Fraction", QStringLiteral("2.5"), 120s},
                                           StallSettingRow{"Text", QStringLiteral("slow"), 120s}),
                         [](const ::testing::TestParamInfo<StallSettingRow>& info) {
                             return std::string(info.param.name);
                         });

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

// ---------------------------------------------------------------------------
// Joining

TEST_F(UpdateServerTest, JoinLinesFollowTheAcceptOrder)
{
    ASSERT_TRUE(StartAt("127.0.40.8"));
    // All three wait in the backlog before any event runs.
    std::vector<net::Socket> clients;
    for (const char* source : {"127.0.41.3", "127.0.41.1", "127.0.41.2"}) {
        clients.push_back(ConnectFrom(source, "127.0.40.8"));
        ASSERT_TRUE(clients.back().Valid()) << source;
    }
    ASSERT_TRUE(WaitForLines(3));
    PumpFor(100ms);
    EXPECT_EQ(Lines(), (std::vector<QString>{"127.0.41.3join", "127.0.41.1join", "127.0.41.2join"}));
    EXPECT_EQ(Newest()->AcceptCount(), 3);
    EXPECT_EQ(Newest()->Clients().size(), 3u);
}

TEST_F(UpdateServerTest, ClientJoinsWhileTheStartBoxIsOpen)
{
    net::Socket early;
    bool joinedWhileOpen = false;
    boxes.whileOpen = [&](const RecordingBoxes::Box&) {
        early = ConnectFrom("127.0.41.4", "127.0.40.9");
        joinedWhileOpen = WaitForLines(1);
    };
    ASSERT_TRUE(StartAt("127.0.40.9"));
    EXPECT_TRUE(early.Valid());
    EXPECT_TRUE(joinedWhileOpen);
    EXPECT_EQ(Lines(), std::vector<QString>{"127.0.41.4join"});
    EXPECT_EQ(Newest()->AcceptCount(), 1);
}

TEST_F(UpdateServerTest, ClosedClientsStayListed)
{
    ASSERT_TRUE(StartAt("127.0.40.10"));
    net::Socket first = Join("127.0.41.1", "127.0.40.10");
    net::Socket second = Join("127.0.41.2", "127.0.40.10");
    first.Close();
    PumpFor(200ms);
    EXPECT_EQ(Newest()->AcceptCount(), 2);
    EXPECT_EQ(Newest()->Clients().size(), 2u);
    // A close is not a text: no line for it.
    EXPECT_EQ(Lines(), (std::vector<QString>{"127.0.41.1join", "127.0.41.2join"}));

    // The closed one only fails its sends; the healthy last one decides.
    const std::vector<std::uint8_t> data = Bytes("firmware");
    EXPECT_EQ(Newest()->SendToAllClients(data.data(), static_cast<int>(data.size())), 8);
    EXPECT_EQ(testing_support::ReadBytes(second, data.size(), 5s), data);
    EXPECT_EQ(Newest()->Clients().size(), 2u);
}

// ---------------------------------------------------------------------------
// Receive pass

struct ReceiveRow
{
    const char* name;
    const char* address;
    // A std::string because some rows contain zero bytes, at which a plain C string would end.
    std::string sent;
    std::vector<QString> lines;
};

void PrintTo(const ReceiveRow& row, std::ostream* out)
{
    *out << row.name;
}

class UpdateServerReceiveTest : public UpdateServerTest, public ::testing::WithParamInterface<ReceiveRow>
{
};

TEST_P(UpdateServerReceiveTest, OneClientsTextBecomesLines)
{
    const ReceiveRow& row = GetParam();
    ASSERT_TRUE(StartAt(row.address));
    net::Socket client = Join("127.0.41.1", row.address);
    ASSERT_TRUE(testing_support::SendAll(client, row.sent));
    // The extra one is the join line, which is removed again before the comparison. The sixty
    // character row yields two text lines, so it waits for three in total.
    const int expected = 1 + static_cast<int>(row.lines.size());
    ASSERT_TRUE(WaitForLines(expected));
    PumpFor(200ms); // room for a line that should not come
    std::vector<QString> lines = Lines();
    lines.erase(lines.begin());
    EXPECT_EQ(lines, row.lines);
}

// 26 capitals, 26 small letters and 8 digits. Cut after 50 characters, it leaves the ten
// characters "yz01234567".
const std::string kSixty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz01234567";

// A line takes at most 50 bytes and ends at the first zero byte. "AB", zero, "CD" shows only "AB",
// and the rest does not come later as a line of its own. A leading zero still gives a line, an
// empty one, while exactly 50 bytes give one line with no empty line after it. The explicit
// lengths keep the embedded zeros in the strings.
INSTANTIATE_TEST_SUITE_P(
    Texts, UpdateServerReceiveTest,
    ::testing::Values(
        ReceiveRow{"Short", "127.0.40.11", "HELLO", {"HELLO"}},
        ReceiveRow{"ZeroInside", "127.0.40.12", std::string("AB\0CD", 5), {"AB"}},
        ReceiveRow{"ZeroFirst", "127.0.40.13", std::string("\0XYZ", 4), {""}},
        ReceiveRow{"ExactlyFifty", "127.0.40.14", kSixty.substr(0, 50), {QString::fromStdString(kSixty.substr(0, 50))}},
        ReceiveRow{"SixtyWithoutZero",
                   "127.0.40.15",
                   kSixty,
                   {QString::fromStdString(kSixty.substr(0, 50)), QString::fromStdString(kSixty.substr(50))}}),
    [](const ::testing::TestParamInfo<ReceiveRow>& info) { return std::string(info.param.name); });

TEST_F(UpdateServerTest, SecondClientsBytesLieOverTheFirstClients)
{
    ASSERT_TRUE(StartAt("127.0.40.16"));
    net::Socket first = Join("127.0.41.1", "127.0.40.16");
    net::Socket second = Join("127.0.41.2", "127.0.40.16");
    // Both texts wait before any pass runs.
    ASSERT_TRUE(testing_support::SendAll(first, "ABCDEF"));
    ASSERT_TRUE(testing_support::SendAll(second, "XY"));
    // Sleeps instead of pumping: both texts can arrive, but the server cannot read either of them
    // yet.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(WaitForLines(3));
    PumpFor(200ms);

    const std::vector<QString> lines = Lines();
    ASSERT_GE(lines.size(), 3u);
    // The first client's six bytes go into the buffer, then the second client's two are written
    // from its start: "ABCDEF" becomes "XYCDEF". The tail of the longer text stays visible.
    EXPECT_EQ(lines[2], QStringLiteral("XYCDEF"));
    // The pass read both clients: a later notification finds nothing to show.
    for (std::size_t i = 3; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], QString()) << "line " << i;
}

// A pass that read both panels leaves each of them heard: in turn, every line of each appears. Whichever panel's
// text the other's pass took speaks first afterwards in one of the two rounds.
TEST_F(UpdateServerTest, PanelsAreStillHeardAfterAPassReadThemBoth)
{
    ASSERT_TRUE(StartAt("127.0.40.25"));
    net::Socket first = Join("127.0.41.1", "127.0.40.25");
    net::Socket second = Join("127.0.41.2", "127.0.40.25");
    // Identifies a client by its address in memory. The trailing space is part of the text sent,
    // which reads for instance "first 1".
    const auto name = [&](const net::Socket* panel) { return panel == &first ? "first " : "second "; };
    for (net::Socket* leader : {&second, &first}) {
        SCOPED_TRACE(std::string(name(leader)) + "speaks first");
        // Both texts wait before any pass runs: one pass reads both.
        const int lines = g_statusList.Count();
        ASSERT_TRUE(testing_support::SendAll(first, "ABCDEF"));
        ASSERT_TRUE(testing_support::SendAll(second, "XY"));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(WaitForLines(lines + 1));
        PumpFor(200ms);

        // Taken only after the shared pass has settled, because that pass may be followed by empty
        // lines that do not belong to the comparison.
        const std::size_t before = Lines().size();
        std::vector<QString> expected;
        for (int round = 1; round <= 2; ++round) {
            // With the second client leading, the texts are "second 1", "first 1", "second 2" and
            // "first 2", each sent only after the wait for the one before it.
            for (net::Socket* panel : {leader, leader == &first ? &second : &first}) {
                const std::string text = name(panel) + std::to_string(round);
                ASSERT_TRUE(testing_support::SendAll(*panel, text));
                expected.push_back(QString::fromStdString(text));
                // The result is ignored on purpose: if a text never appears, the loop goes on
                // after two seconds and the comparison below shows which line is absent.
                PumpUntil([&] { return Lines().back() == expected.back(); }, 2s);
            }
        }
        const std::vector<QString> all = Lines();
        EXPECT_EQ(std::vector<QString>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), expected);
    }
}

struct SilentRow
{
    const char* name;
    const char* address;
    // The silent client is tried in both positions, since a pass that blocks on it would lose the
    // other client's text only if the silent one is read first.
    bool silentFirst;
};

void PrintTo(const SilentRow& row, std::ostream* out)
{
    *out << row.name;
}

class UpdateServerSilentClientTest : public UpdateServerTest, public ::testing::WithParamInterface<SilentRow>
{
};

TEST_P(UpdateServerSilentClientTest, PassDoesNotWaitForTheSilentClient)
{
    const SilentRow& row = GetParam();
    ASSERT_TRUE(StartAt(row.address));
    net::Socket first = Join("127.0.41.1", row.address);
    net::Socket second = Join("127.0.41.2", row.address);
    net::Socket& silent = row.silentFirst ? first : second;
    net::Socket& talking = row.silentFirst ? second : first;

    // Shutting down the client's end gives a server blocked in a read on that connection an end of
    // stream, which releases it.
    Watchdog watchdog(silent.Fd(), 10s);
    ASSERT_TRUE(testing_support::SendAll(talking, "HELLO"));
    EXPECT_TRUE(WaitForLines(3));
    // Needed besides the wait above: the line might still have come, but only because the watchdog
    // had released the pass.
    EXPECT_FALSE(watchdog.Stop()) << "the pass waited on the silent client";
    EXPECT_EQ(Lines(), (std::vector<QString>{"127.0.41.1join", "127.0.41.2join", "HELLO"}));
}

INSTANTIATE_TEST_SUITE_P(Orders, UpdateServerSilentClientTest,
                         ::testing::Values(SilentRow{"SilentFirst", "127.0.40.17", true},
                                           SilentRow{"SilentLast", "127.0.40.18", false}),
                         [](const ::testing::TestParamInfo<SilentRow>& info) { return std::string(info.param.name); });

TEST_F(UpdateServerTest, DataOnAnOlderServerStartsOnePassOverTheNewest)
{
    ASSERT_TRUE(StartAt("127.0.40.19"));
    delivery::serverSocket* earlier = Newest();
    net::Socket old = Join("127.0.41.1", "127.0.40.19");
    ASSERT_TRUE(StartAt("127.0.40.20", CTarnelDlg::ServerStart::Restart));
    EXPECT_EQ(boxes.Texts(), (std::vector<QString>{kEstablished, kReinstituted}));
    net::Socket fresh = Join("127.0.41.2", "127.0.40.20");

    Watchdog watchdog(fresh.Fd(), 10s); // the pass meets only the silent newest client
    ASSERT_TRUE(testing_support::SendAll(old, "OLD"));
    ASSERT_TRUE(WaitForLines(3));
    PumpFor(300ms); // the old client's bytes stay unread: they must not set off a stream of passes
    EXPECT_FALSE(watchdog.Stop()) << "the pass waited on the silent client";
    EXPECT_EQ(Lines(), (std::vector<QString>{"127.0.41.1join", "127.0.41.2join", ""}));

    // The newest server's client is still read, and the old bytes never show.
    ASSERT_TRUE(testing_support::SendAll(fresh, "NEW"));
    ASSERT_TRUE(WaitForLines(4));
    PumpFor(200ms);
    EXPECT_EQ(Lines(), (std::vector<QString>{"127.0.41.1join", "127.0.41.2join", "", "NEW"}));

    // The earlier server's panel goes: its descriptor comes back, though its bytes were never shown.
    const auto& earlierClient = earlier->Clients().front();
    EXPECT_FALSE(earlierClient->Closed());
    old.Close();
    EXPECT_TRUE(PumpUntil([&] { return earlierClient->Closed(); }, 5s));
}

// ---------------------------------------------------------------------------
// Send pass

TEST_F(UpdateServerTest, SendReachesEveryClientWithTheSameBytes)
{
    ASSERT_TRUE(StartAt("127.0.40.21"));
    std::vector<net::Socket> clients;
    for (const char* source : {"127.0.41.1", "127.0.41.2", "127.0.41.3"})
        clients.push_back(Join(source, "127.0.40.21"));

    // Far more than the socket buffers hold: the send has to wait for the readers.
    std::vector<std::uint8_t> data(std::size_t{4} * 1024 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);

    std::vector<std::vector<std::uint8_t>> received(clients.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < clients.size(); ++i)
        readers.emplace_back([&, i] { received[i] = testing_support::ReadBytes(clients[i], data.size(), 20s); });
    const int result = Newest()->SendToAllClients(data.data(), static_cast<int>(data.size()));
    for (std::thread& reader : readers)
        reader.join();

    EXPECT_EQ(result, static_cast<int>(data.size()));
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].size(), data.size()) << "client " << i;
        EXPECT_TRUE(received[i] == data) << "client " << i;
    }
}

TEST_F(UpdateServerTest, SendWithoutClientsGivesZero)
{
    ASSERT_TRUE(StartAt("127.0.40.22"));
    // Connected but not yet accepted: no event has run.
    net::Socket pending = ConnectFrom("127.0.41.1", "127.0.40.22");
    ASSERT_TRUE(pending.Valid());
    const std::vector<std::uint8_t> data = Bytes("firmware");
    EXPECT_EQ(Newest()->SendToAllClients(data.data(), static_cast<int>(data.size())), 0);
    EXPECT_EQ(Newest()->AcceptCount(), 0);

    ASSERT_TRUE(WaitForLines(1));
    EXPECT_TRUE(testing_support::ReadBytes(pending, 1, 200ms).empty());
}

TEST_F(UpdateServerTest, ResetLastClientGivesMinusOne)
{
    ASSERT_TRUE(StartAt("127.0.40.23"));
    net::Socket healthy = Join("127.0.41.1", "127.0.40.23");
    net::Socket reset = Join("127.0.41.2", "127.0.40.23");
    testing_support::CloseWithReset(reset);
    PumpFor(100ms);

    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);
    // The first send after a reset may still be taken; a later one must fail.
    int sends = 0;
    int result = 0;
    while (sends < 5 && result != -1) {
        result = Newest()->SendToAllClients(data.data(), static_cast<int>(data.size()));
        ++sends;
        if (result != -1) {
            EXPECT_EQ(result, static_cast<int>(data.size()));
        }
    }
    EXPECT_EQ(result, -1);
    // The send after the reset's -1 is the one that would raise SIGPIPE: -1 again, and the process lives.
    EXPECT_EQ(Newest()->SendToAllClients(data.data(), static_cast<int>(data.size())), -1);
    ++sends;

    // The healthy first client got every send, whole.
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < sends; ++i)
        expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(testing_support::ReadBytes(healthy, expected.size(), 5s), expected);
    EXPECT_EQ(Newest()->Clients().size(), 2u);
}

TEST_F(UpdateServerTest, ResetEarlierClientLeavesTheLastOnesResult)
{
    ASSERT_TRUE(StartAt("127.0.40.24"));
    net::Socket reset = Join("127.0.41.1", "127.0.40.24");
    net::Socket healthy = Join("127.0.41.2", "127.0.40.24");
    testing_support::CloseWithReset(reset);
    PumpFor(100ms);

    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(255 - i % 256);
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Newest()->SendToAllClients(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()))
            << "send " << i;
        expected.insert(expected.end(), data.begin(), data.end());
    }
    EXPECT_EQ(testing_support::ReadBytes(healthy, expected.size(), 5s), expected);
    EXPECT_EQ(Newest()->Clients().size(), 2u);
}

} // namespace

} // namespace tarnel
