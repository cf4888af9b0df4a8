// What only the Windows build has, run under Wine: Winsock behind net::, the adapter list, the
// firmware file's share mode and wide paths, the system menu, the end of the session, and where
// the settings and the log live.
#include "delivery/file_sha256.h"
#include "delivery/firmware_transfer.h"
#include "delivery/panel_feed.h"
#include "delivery/texts.h"
#include "delivery/update_server.h"
#include "fake_host.h"
#include "link/timed_connect.h"
#include "loopback.h"
#include "net/file.h"
#include "net/host.h"
#include "net/ipv4.h"
#include "net/socket.h"
#include "net/socket_address.h"
#include "recording_boxes.h"
#include "session/session_log.h"
#include "status_list.h"
#include "tarnel_dlg.h"
#include "texts.h"
#include "window_platform.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <iphlpapi.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::AcceptOne;
using testing_support::ConnectTo;
using testing_support::ListenOn;
using testing_support::LocalPort;

namespace {

// True under Wine, whose behaviour differs from Windows' in a few places these tests name.
bool UnderWine()
{
    // GetModuleHandleW finds ntdll without loading it, since it is mapped into every Windows
    // process. Wine's own ntdll exports wine_get_version, so the presence of that name answers the
    // question.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The linger a socket holds: whether its close resets the connection.
bool ResetsOnClose(net::SocketHandle socket)
{
    linger value{};
    int length = sizeof value;
    // Linger switched on with a time of zero is the setting that makes a close abort the
    // connection. A failed getsockopt gives false as well, so a bad handle reads as "does not
    // reset".
    return ::getsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&value), &length) == 0 &&
           value.l_onoff != 0 && value.l_linger == 0;
}

// ---------------------------------------------------------------------------
// Winsock behind net::

struct Pair
{
    // Both ends belong to one loopback connection. An end that could not be made stays invalid,
    // and the tests check both before they use them.
    net::Socket client;
    net::Socket server;
};

// Works on one thread because the listener's backlog completes the connection before AcceptOne is
// called. Port 0 lets the system pick a free port, which LocalPort reads back. The listener goes
// away on return, while the accepted connection lives on.
Pair ConnectedPair()
{
    Pair pair;
    net::Socket listener = ListenOn("127.0.0.1", 0);
    if (!listener.Valid())
        return pair;
    pair.client = ConnectTo("127.0.0.1", LocalPort(listener));
    pair.server = AcceptOne(listener, 2s);
    return pair;
}

TEST(Winsock, StartsOnceAndMakesSockets)
{
    EXPECT_TRUE(net::StartSockets());
    // A second start must succeed too, because several parts of the program may each ask for
    // Winsock.
    EXPECT_TRUE(net::StartSockets());
    EXPECT_TRUE(net::SystemHost().StartUp());
    net::Socket socket = net::Socket::CreateTcp();
    ASSERT_TRUE(socket.Valid());
    // Not inherited by child processes.
    DWORD flags = 0;
    // A socket made by Winsock is a kernel handle, so the general handle call can read its inherit
    // flag after a cast.
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(socket.Fd()), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

TEST(Winsock, NonBlockingReceiveSaysNothingWaitsAndThenTakesWhatCame)
{
    Pair pair = ConnectedPair();
    ASSERT_TRUE(pair.client.Valid() && pair.server.Valid());
    ASSERT_TRUE(pair.server.SetBlocking(false));
    EXPECT_FALSE(pair.server.IsBlocking());
    std::uint8_t buffer[16] = {};
    // With nothing sent yet, -1 alone could be any failure. The error read right after it tells
    // "nothing waits" from a broken connection, and it is read before another socket call can
    // replace it.
    EXPECT_EQ(pair.server.ReceiveNow(buffer), -1);
    EXPECT_EQ(net::LastSocketError(), net::SocketError::WouldBlock);
    EXPECT_EQ(pair.server.PendingBytes(), 0);

    ASSERT_EQ(pair.client.Send(std::vector<std::uint8_t>{1, 2, 3}), 3);
    // The wait of up to two seconds lets the bytes arrive first; without it the non-blocking reads
    // below would race the delivery.
    net::PollEntry entry{pair.server.Fd(), net::kPollIn, 0};
    ASSERT_EQ(net::Poll({&entry, 1}, 2000), 1);
    EXPECT_NE(entry.revents & net::kPollIn, 0);
    EXPECT_EQ(pair.server.PendingBytes(), 3);
    // The span is one byte long, so the peek returns 1 of the 3 bytes. The next receive still
    // returns 3, which shows that the peek removed nothing.
    EXPECT_EQ(pair.server.PeekNow({buffer, 1}), 1); // looked at, not taken
    EXPECT_EQ(pair.server.ReceiveNow(buffer), 3);
    EXPECT_EQ(buffer[2], 3);
}

TEST(Winsock, AnOrderlyEndIsReadableAndReadsAsZero)
{
    Pair pair = ConnectedPair();
    ASSERT_TRUE(pair.client.Valid() && pair.server.Valid());
    ASSERT_TRUE(pair.server.SetBlocking(false));
    pair.client.Close();
    // An ended stream counts as readable, so a poll for input wakes up for it. The receive then
    // gives 0, where an open but silent connection would give -1 and WouldBlock.
    net::PollEntry entry{pair.server.Fd(), net::kPollIn, 0};
    ASSERT_EQ(net::Poll({&entry, 1}, 2000), 1);
    EXPECT_NE(entry.revents & net::kPollIn, 0);
    std::uint8_t buffer[4];
    EXPECT_EQ(pair.server.ReceiveNow(buffer), 0);
}

TEST(Winsock, AReceiveLimitEndsTheWaitWithinBounds)
{
    Pair pair = ConnectedPair();
    ASSERT_TRUE(pair.client.Valid() && pair.server.Valid());
    // The server end stays blocking here, because a receive limit has a meaning just for a call
    // that waits.
    ASSERT_TRUE(pair.server.SetReceiveTimeout(300ms));
    EXPECT_EQ(pair.server.ReceiveTimeout(), 300ms);
    std::uint8_t buffer[4];
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(pair.server.Receive(buffer), -1);
    // The lower bound sits 50 ms under the limit to allow for coarse system timers. The upper
    // bound is wide, so a busy machine does not fail the test.
    EXPECT_GE(timer.elapsed(), 250);
    EXPECT_LT(timer.elapsed(), 3000);
}

TEST(Winsock, ResetOnCloseGivesThePeerAResetNotAnEnd)
{
    // The round with false shows the ordinary close, so that the reset in the second round can be
    // put down to the option. Each round needs a fresh pair, as both rounds close the server end.
    for (const bool reset : {false, true}) {
        Pair pair = ConnectedPair();
        ASSERT_TRUE(pair.client.Valid() && pair.server.Valid());
        if (reset) {
            ASSERT_TRUE(pair.server.SetResetOnClose(true));
        }
        // The option has to be read before Close, which gives up the handle.
        EXPECT_EQ(ResetsOnClose(pair.server.Fd()), reset);
        pair.server.Close();
        std::uint8_t buffer[4];
        // Keeps the test from hanging if neither an end nor a reset arrives. A timeout also
        // returns -1, which is why the Windows branch checks the error code too.
        ASSERT_TRUE(pair.client.SetReceiveTimeout(2000ms));
        const long n = pair.client.Receive(buffer);
        if (!reset) {
            EXPECT_EQ(n, 0) << "an ordinary close ends the stream cleanly";
        } else if (UnderWine()) {
            // Wine (8.0) ends the stream cleanly where Windows resets it: a zero linger is kept
            // (checked above) but its close does not send a reset. Said, not asserted.
            std::printf("note: under Wine a close with a zero linger read as %s\n", n == 0 ? "a clean end" : "a reset");
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(net::LastSocketError(), net::SocketError::Reset);
        }
    }
}

TEST(Winsock, ARefusedConnectEndsAtOnceAsNoDevice)
{
    // A port that was just free on loopback: nothing listens there.
    std::uint16_t port = 0;
    {
        // The probe's scope ends before the connect, which frees the port again. Its number is
        // then one that the system has just given out and nobody listens on.
        net::Socket probe = ListenOn("127.0.0.1", 0);
        ASSERT_TRUE(probe.Valid());
        port = LocalPort(probe);
    }
    QElapsedTimer timer;
    timer.start();
    const link::ConnectResult refused = link::TimedConnect(net::PackAddress({127, 0, 0, 1}), 2s, port);
    EXPECT_EQ(refused.failure, link::ConnectFailure::Refused);
    EXPECT_FALSE(refused.socket.Valid());
    // A connect that ran into its limit would take about 2000 ms, so staying under 1500 ms
    // separates a refusal from a timeout.
    EXPECT_LT(timer.elapsed(), 1500) << "a refusal does not wait out the two seconds";

    // Nobody accepts on this listener. The connect still succeeds, because the system finishes the
    // handshake for a connection waiting in the backlog.
    net::Socket listener = ListenOn("127.0.0.1", 0);
    ASSERT_TRUE(listener.Valid());
    const link::ConnectResult connected = link::TimedConnect(net::PackAddress({127, 0, 0, 1}), 2s, LocalPort(listener));
    EXPECT_EQ(connected.failure, link::ConnectFailure::None);
    EXPECT_TRUE(connected.socket.Valid());
}

TEST(Winsock, ErrorTextsComeFromTheSystem)
{
    // Wine's wording differs from Windows' own, so the texts are judged by form, not by letter.
    for (const int code : std::initializer_list<int>{WSAECONNREFUSED, WSAECONNRESET, ERROR_FILE_NOT_FOUND}) {
        const std::string text = net::ErrorText(code);
        EXPECT_FALSE(text.empty());
        // A text such as "error 10061" for WSAECONNREFUSED holds just the number, and would mean
        // that the system's own wording was not found.
        EXPECT_NE(text, "error " + std::to_string(code)) << "FormatMessageW had no text for " << code;
        // System messages from FormatMessageW usually end in a carriage return and a line feed.
        // They must be cut off, or the texts would break the line they are placed in.
        EXPECT_NE(text.back(), '\n');
        EXPECT_NE(text.back(), '\r');
    }
}

TEST(Winsock, TheUpdateServerRefusesAPortAnotherListenerHolds)
{
    // The port is held by another socket: the server's start fails, as it does on Linux.
    net::Socket other = ListenOn("127.0.0.1", 0);
    ASSERT_TRUE(other.Valid());
    delivery::UpdateServers servers;
    // Declared before both servers that are given it, so it is destroyed after them.
    delivery::serverSocket server(servers);
    EXPECT_FALSE(server.Create(LocalPort(other), "127.0.0.1"));
    delivery::serverSocket free(servers);
    // Port 0 asks for a free port, so this start cannot collide with the port held above and shows
    // that the same address works otherwise.
    EXPECT_TRUE(free.Create(0, "127.0.0.1"));
    EXPECT_FALSE(free.Create(0, "255.255.255.255"));
}

// What a peer acknowledged: Windows (10 1703 and later) tells it through SIO_TCP_INFO; Wine keeps
// no such count and says so, and nothing may then be taken for acknowledged.
TEST(Winsock, TheUnacknowledgedCountFallsToZeroOnceThePeerTookEverythingOrIsUnobservable)
{
    Pair pair = ConnectedPair();
    ASSERT_TRUE(pair.client.Valid() && pair.server.Valid());
    ASSERT_TRUE(pair.server.SetBlocking(false));
    const std::vector<std::uint8_t> bytes(200000, 0x5a);
    std::size_t handed = 0;
    // One thread plays both sides. When the send buffer is full, SendNow reports WouldBlock, and
    // the client then drains up to 65536 bytes to make room. Without that read the loop would
    // never end, since nobody else empties the connection.
    while (handed < bytes.size()) {
        // A non-blocking send may take just part of the span, so the next call starts at the first
        // byte not yet handed over.
        const long n = pair.server.SendNow(std::span(bytes).subspan(handed));
        if (n > 0)
            handed += static_cast<std::size_t>(n);
        else if (net::LastSocketError() == net::SocketError::WouldBlock)
            testing_support::ReadBytes(pair.client, 65536, 50ms);
        else
            FAIL() << "send failed: " << net::ErrorText(net::LastSocketErrorCode());
    }
    // Handed over does not mean delivered: some of the 200000 bytes may still be on their way. The
    // count can therefore be anything from 0 to 200000 here, and the checks below allow that whole
    // range.
    const long before = pair.server.UnacknowledgedBytes();
    if (UnderWine()) {
        // Wine (8.0) answers SIO_TCP_INFO with WSAEOPNOTSUPP.
        EXPECT_EQ(before, net::kUnacknowledgedUnobservable);
        return;
    }
    ASSERT_GE(before, 0) << "Windows 10 1703 or later tells the count";
    EXPECT_LE(before, static_cast<long>(bytes.size()));
    // The full size is an upper bound, as the sending loop may already have drained a part.
    testing_support::ReadBytes(pair.client, bytes.size(), 3000ms);
    // An acknowledgement can reach the sender a little after the client has read the bytes, so the
    // count is polled for up to five seconds instead of being read once.
    EXPECT_TRUE(testing_support::PumpUntil([&] { return pair.server.UnacknowledgedBytes() == 0; }, 5s));
}

// The fan-out's end of a panel that took every byte: acknowledged where the system can tell, and
// otherwise "unconfirmed" with a clean end after the last byte, never reported as acknowledged.
TEST(Winsock, APanelFedWhereNoAcknowledgementCanBeSeenIsNeverCalledAcknowledged)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("固件.bin"));
    QByteArray content(300000, Qt::Uninitialized);
    // The cast keeps the low eight bits: i = 37 gives 259, which is stored as 3. As 7 is odd, each
    // run of 256 bytes holds every byte value once.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    {
        // The block closes the file before it is opened as firmware. That writes out buffered
        // bytes, and a handle still open for writing would make the open fail as Locked.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(path.toUtf8().toStdString());
    ASSERT_EQ(opened.fault, delivery::FileFault::None);
    Pair pair = ConnectedPair();
    ASSERT_TRUE(pair.client.Valid() && pair.server.Valid());
    ASSERT_TRUE(pair.server.SetBlocking(false));
    std::vector<delivery::FeedPanel> panels(1);
    // The socket moves into the panel and leaves pair.server empty. The reader thread below uses
    // pair.client alone, so the two threads share no socket.
    panels[0].socket = std::move(pair.server);
    QByteArray received;
    // FeedFirmware occupies this thread until it is done, and 300000 bytes may not fit into the
    // socket buffers, so the panel's side has to read at the same time.
    std::thread reader([&] {
        std::uint8_t buffer[65536];
        pair.client.SetReceiveTimeout(20000ms);
        for (;;) {
            const long n = pair.client.Receive(buffer);
            // Ends on a clean end (0) as well as on an error or on the 20 second limit (-1), so
            // the join below cannot wait forever on a silent connection.
            if (n <= 0)
                break;
            received.append(reinterpret_cast<const char*>(buffer), n);
        }
    });
    const delivery::FeedResult result =
        delivery::FeedFirmware(opened.file, panels, delivery::FeedOptions{.stallLimit = 10s});
    // The bytes in received belong to the reader until this join; reading them earlier would be a
    // data race. No fatal assertion may stand between the thread's start and this line, because
    // destroying a thread that was not joined ends the process.
    reader.join();
    ASSERT_EQ(result.panels.size(), 1U);
    // Handed and acknowledged are separate counts. Under Wine this panel ends with 300000 handed
    // and 0 acknowledged, although the reader received every byte.
    EXPECT_EQ(result.panels[0].handed, static_cast<std::uint64_t>(content.size()));
    EXPECT_EQ(received, content);
    if (UnderWine()) {
        EXPECT_EQ(result.panels[0].end, delivery::PanelEnd::Unconfirmed);
        EXPECT_EQ(result.panels[0].acknowledged, 0U);
        EXPECT_TRUE(result.panels[0].sha256.isEmpty()) << "no digest of bytes nobody saw acknowledged";
    } else {
        EXPECT_EQ(result.panels[0].end, delivery::PanelEnd::Acknowledged);
        EXPECT_EQ(result.panels[0].acknowledged, static_cast<std::uint64_t>(content.size()));
    }
}

// ---------------------------------------------------------------------------
// The PC's addresses from the adapter list

struct Adapter
{
    // A label for whoever reads the table; AdapterList does not copy it into the Windows
    // structure.
    const char* name;
    IF_OPER_STATUS status;
    IFTYPE type;
    std::vector<net::Ipv4> ipv4;
    // Adds one IPv6 address, linked in front of the adapter's IPv4 ones.
    bool ipv6 = false;
};

struct AdapterRow
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold just
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::vector<Adapter> adapters;
    std::vector<net::Ipv4> addresses;
};

// GoogleTest finds this by argument lookup and prints the row's name in its messages. Without it a
// failure would show the row as raw bytes.
void PrintTo(const AdapterRow& row, std::ostream* out)
{
    *out << row.name;
}

// The adapters as GetAdaptersAddresses links them, in one block that lives as long as the list.
struct AdapterList
{
    // Works in two passes: it counts the addresses and sizes the vectors, then fills them and
    // links the pointers. The vectors must not grow in the second pass, because that would move
    // the elements already pointed at.
    explicit AdapterList(const std::vector<Adapter>& rows)
    {
        adapters.resize(rows.size());
        // The row with two IPv4 addresses and one IPv6 on "eth" and one IPv4 on "wifi" gives 2 + 1
        // + 1 = 4 entries.
        for (const Adapter& row : rows)
            unicastCount += row.ipv4.size() + (row.ipv6 ? 1 : 0);
        // resize zeroes the new entries, so the last address of an adapter already ends its chain
        // with a null Next, and an adapter without addresses keeps a null FirstUnicastAddress.
        unicasts.resize(unicastCount);
        // Both address arrays get the full count, so that one index u serves them and unicasts
        // alike. Entry u uses one of the two, and the other slot stays empty.
        v4.resize(unicastCount);
        v6.resize(unicastCount);
        std::size_t u = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            IP_ADAPTER_ADDRESSES& a = adapters[i];
            a.OperStatus = rows[i].status;
            a.IfType = rows[i].type;
            a.Next = i + 1 < rows.size() ? &adapters[i + 1] : nullptr;
            IP_ADAPTER_UNICAST_ADDRESS* previous = nullptr;
            // Appends to the current adapter's chain. The first address becomes its head and later
            // ones hang on their predecessor; previous starts as null for each adapter, so chains
            // do not run into each other.
            const auto link = [&](IP_ADAPTER_UNICAST_ADDRESS* address) {
                if (previous == nullptr)
                    a.FirstUnicastAddress = address;
                else
                    previous->Next = address;
                previous = address;
            };
            // The IPv6 address goes first, so the code under test has to step over it to reach the
            // IPv4 addresses behind it.
            if (rows[i].ipv6) {
                v6[u].sin6_family = AF_INET6;
                unicasts[u].Address.lpSockaddr = reinterpret_cast<sockaddr*>(&v6[u]);
                // u moves on after the entry's address has been taken, so the socket address and
                // its list entry keep the same index.
                link(&unicasts[u++]);
            }
            for (const net::Ipv4& address : rows[i].ipv4) {
                v4[u] = net::MakeSocketAddress(address, 0);
                unicasts[u].Address.lpSockaddr = reinterpret_cast<sockaddr*>(&v4[u]);
                link(&unicasts[u++]);
            }
        }
    }
    // An empty list is a null pointer, the same value that ends a chain. The first row of the
    // table passes it in and expects loopback back.
    const IP_ADAPTER_ADDRESSES* First() const { return adapters.empty() ? nullptr : adapters.data(); }

    std::size_t unicastCount = 0;
    // These entries point at each other and into the vectors below. A copied list would still
    // point into the original, so the object is used where it was built.
    std::vector<IP_ADAPTER_ADDRESSES> adapters;
    std::vector<IP_ADAPTER_UNICAST_ADDRESS> unicasts;
    std::vector<sockaddr_in> v4;
    std::vector<sockaddr_in6> v6;
};

class AdapterTableTest : public ::testing::TestWithParam<AdapterRow>
{
};

TEST_P(AdapterTableTest, AddressesAreTheUpAdaptersIpv4InTheSystemsOrder)
{
    // Must outlive the call below, which walks raw pointers into it.
    const AdapterList list(GetParam().adapters);
    EXPECT_EQ(net::AddressesOfAdapters(list.First()), GetParam().addresses);
}

constexpr IFTYPE kEthernet = IF_TYPE_ETHERNET_CSMACD;
constexpr IFTYPE kLoopback = IF_TYPE_SOFTWARE_LOOPBACK;

INSTANTIATE_TEST_SUITE_P(
    Lists, AdapterTableTest,
    ::testing::Values(AdapterRow{"NoAdapterGivesLoopback", {}, {{127, 0, 0, 1}}},
                      AdapterRow{"OnlyLoopbackGivesLoopback",
                                 {{"lo", IfOperStatusUp, kLoopback, {{127, 0, 0, 1}}}},
                                 {{127, 0, 0, 1}}},
                      AdapterRow{"OneUpAdapter",
                                 {{"lo", IfOperStatusUp, kLoopback, {{127, 0, 0, 1}}},
                                  {"eth", IfOperStatusUp, kEthernet, {{10, 0, 0, 2}}}},
                                 {{10, 0, 0, 2}}},
                      AdapterRow{"ACableOutIsSkipped",
                                 {{"eth0", IfOperStatusDown, kEthernet, {{192, 168, 1, 5}}},
                                  {"usb", IfOperStatusUp, kEthernet, {{10, 0, 0, 2}}}},
                                 {{10, 0, 0, 2}}},
                      AdapterRow{"NotPresentAndDormantAreSkipped",
                                 {{"a", IfOperStatusNotPresent, kEthernet, {{10, 0, 0, 3}}},
                                  {"b", IfOperStatusDormant, kEthernet, {{10, 0, 0, 4}}}},
                                 {{127, 0, 0, 1}}},
                      AdapterRow{"Ipv6IsSkippedAndSeveralAddressesKeepTheirOrder",
                                 {{"eth", IfOperStatusUp, kEthernet, {{10, 0, 0, 2}, {10, 0, 0, 9}}, true},
                                  {"wifi", IfOperStatusUp, IF_TYPE_IEEE80211, {{172, 16, 0, 7}}}},
                                 {{10, 0, 0, 2}, {10, 0, 0, 9}, {172, 16, 0, 7}}},
                      AdapterRow{"AnAddressOnTwoAdaptersIsListedOnce",
                                 {{"a", IfOperStatusUp, kEthernet, {{10, 0, 0, 2}}},
                                  {"b", IfOperStatusUp, kEthernet, {{10, 0, 0, 2}}}},
                                 {{10, 0, 0, 2}}},
                      AdapterRow{"AnAdapterWithoutIpv4IsSkipped",
                                 {{"v6only", IfOperStatusUp, kEthernet, {}, true},
                                  {"eth", IfOperStatusUp, kEthernet, {{10, 0, 0, 2}}}},
                                 {{10, 0, 0, 2}}}),
    [](const ::testing::TestParamInfo<AdapterRow>& info) { return std::string(info.param.name); });

TEST(SystemAddresses, NeverLoopbackUnlessThereIsNoOther)
{
    const auto addresses = net::SystemHost().LocalAddresses();
    ASSERT_TRUE(addresses.has_value());
    ASSERT_FALSE(addresses->empty());
    // The machine's adapters are unknown, so both permitted results are checked: loopback first
    // means it must be the sole entry, and otherwise it may not appear at all.
    if ((*addresses)[0][0] == 127) {
        EXPECT_EQ(*addresses, (std::vector<net::Ipv4>{{127, 0, 0, 1}}));
    } else {
        for (const net::Ipv4& a : *addresses)
            EXPECT_NE(a[0], 127);
    }
    // This list follows another rule than LocalAddresses: loopback has to be in it even when the
    // machine has other addresses.
    const auto assigned = net::AssignedAddresses();
    ASSERT_TRUE(assigned.has_value());
    EXPECT_NE(std::find(assigned->begin(), assigned->end(), net::Ipv4{127, 0, 0, 1}), assigned->end())
        << "loopback is among the machine's own addresses";
}

// ---------------------------------------------------------------------------
// The firmware file

class FirmwareFileTest : public ::testing::Test
{
protected:
    // A file under a folder with a Chinese name.
    QString Write(const QByteArray& bytes)
    {
        const QString folder = dir.path() + QStringLiteral("/固件 目录");
        QDir().mkpath(folder);
        const QString path = folder + QStringLiteral("/升级.bin");
        QFile file(path);
        // A non-fatal check, because GoogleTest's ASSERT macros return without a value and so do
        // not compile in a function that returns one.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // Opens through the Windows call because the tests depend on the share mode, which QFile::open
    // does not let its caller choose. OPEN_EXISTING means that a missing file is an error and is
    // never created.
    static HANDLE OpenNative(const QString& path, DWORD access, DWORD share)
    {
        return ::CreateFileW(path.toStdWString().c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    }

    // Removes the folder and its files when the test ends. The tests close their native handles
    // before that, since Windows does not delete a file that is held open without delete sharing.
    QTemporaryDir dir;
};

TEST_F(FirmwareFileTest, AFileUnderAChineseFolderNameOpensAndReadsExactly)
{
    QByteArray bytes(300000, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7) ^ (i >> 8));
    const QString path = Write(bytes);
    delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(path.toUtf8().toStdString());
    ASSERT_EQ(opened.fault, delivery::FileFault::None) << opened.error;
    EXPECT_EQ(opened.file.Length(), static_cast<std::uint32_t>(bytes.size()));
    QByteArray read(bytes.size(), '\0');
    long at = 0;
    // A read may return less than was asked for, so the position moves by what came. With full
    // reads, 300000 bytes take four of 65536 and a last one of 37856.
    while (at < read.size()) {
        const long n = opened.file.Read(reinterpret_cast<std::uint8_t*>(read.data()) + at,
                                        static_cast<int>(std::min<long>(65536, read.size() - at)));
        // Zero or an error must end the test here, as the loop would otherwise repeat without
        // moving forward.
        ASSERT_GT(n, 0);
        at += n;
    }
    EXPECT_EQ(read, bytes);
    EXPECT_TRUE(opened.file.Unchanged());
    // The digest the window shows reads the same name.
    const delivery::FileDigest digest = delivery::FileSha256(path);
    EXPECT_TRUE(digest.error.isEmpty()) << digest.error.toStdString();
    // toHex writes lower-case digits, so the digest has to come in lower case too.
    EXPECT_EQ(digest.sha256, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

TEST_F(FirmwareFileTest, WhileHeldNoOtherProgramMayWriteItButOthersMayRead)
{
    const QString path = Write("firmware");
    delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(path.toUtf8().toStdString());
    ASSERT_EQ(opened.fault, delivery::FileFault::None);
    // This handle offers every kind of sharing, so the refusal can come just from what the
    // firmware file's own handle permits.
    const HANDLE writer = OpenNative(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE)
        ::CloseHandle(writer);
    // Sharing for reading alone works as long as no open handle has write access. The success
    // therefore also shows that the firmware file is not held for writing.
    const HANDLE reader = OpenNative(path, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    ::CloseHandle(reader);
    // Once closed, the writer gets in.
    opened.file.Close();
    const HANDLE later = OpenNative(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_NE(later, INVALID_HANDLE_VALUE);
    ::CloseHandle(later);
}

TEST_F(FirmwareFileTest, AFileAnotherProgramHoldsOpenForWritingIsRefusedWithTheLockedBox)
{
    const QString path = Write("firmware");
    // The roles are reversed here: the writer comes first and would share both reading and
    // writing. The open below still has to fail, because it does not put up with a writer that is
    // already there.
    const HANDLE writer = OpenNative(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(path.toUtf8().toStdString());
    EXPECT_EQ(opened.fault, delivery::FileFault::Locked);
    EXPECT_FALSE(opened.file.IsOpen());
    EXPECT_EQ(
        delivery::FileFaultText(path, opened.fault, opened.error),
        QString::fromUtf8(delivery::texts::kFileErrorFormat).arg(path, QString::fromUtf8(delivery::texts::kLocked)));
    ::CloseHandle(writer);
    // The same path opens once the writer is gone, so the fault came from the handle and not from
    // the file.
    EXPECT_EQ(delivery::FirmwareFile::Open(path.toUtf8().toStdString()).fault, delivery::FileFault::None);
}

TEST_F(FirmwareFileTest, AFolderAndAMissingFileGiveTheirBoxes)
{
    // Called for the folder that it creates; the file's content plays no part.
    Write("x");
    const QString folder = dir.path() + QStringLiteral("/固件 目录");
    EXPECT_EQ(delivery::FirmwareFile::Open(folder.toUtf8().toStdString()).fault, delivery::FileFault::IsDirectory);
    // The folder exists and just the file is missing, so Windows reports ERROR_FILE_NOT_FOUND. A
    // missing folder would give ERROR_PATH_NOT_FOUND instead.
    const QString missing = folder + QStringLiteral("/没有.bin");
    const delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(missing.toUtf8().toStdString());
    EXPECT_EQ(opened.fault, delivery::FileFault::OpenFailed);
    EXPECT_EQ(opened.error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(delivery::FileFaultText(missing, opened.fault, opened.error)
                    .contains(QString::fromStdString(net::ErrorText(ERROR_FILE_NOT_FOUND))));
    EXPECT_EQ(delivery::FileSha256(folder).error, QStringLiteral("it is a folder"));
}

// ---------------------------------------------------------------------------
// Where Windows users look

TEST(Places, SettingsAreInAppDataAndTheLogInLocalAppData)
{
    // The names and the format must be set before the QSettings object below is made, because its
    // default constructor takes them from here. They hold for the whole process and stay set after
    // this test.
    QCoreApplication::setOrganizationName(QStringLiteral("Tarnel"));
    QCoreApplication::setApplicationName(QStringLiteral("Tarnel"));
    // Qt's native format on Windows is the registry, where fileName() would not name a file.
    QSettings::setDefaultFormat(QSettings::IniFormat);
    const QSettings settings;
    const QString appData = QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA"));
    ASSERT_FALSE(appData.isEmpty());
    // Windows ignores case in file names, so both sides are lowered before the comparison.
    EXPECT_EQ(QDir::fromNativeSeparators(settings.fileName()).toLower(),
              (appData + QStringLiteral("/Tarnel/Tarnel.ini")).toLower());
    const QString local = QDir::fromNativeSeparators(qEnvironmentVariable("LOCALAPPDATA"));
    ASSERT_FALSE(local.isEmpty());
    EXPECT_EQ(session::DefaultLogPath(), local + QStringLiteral("/tarnel/session.log"));
}

// ---------------------------------------------------------------------------
// The window on Windows

class WindowTest : public ::testing::Test
{
protected:
    // Fixture members outlive the dialog, which each test creates as a local and hands pointers to
    // both of these.
    testing_support::FakeHost host;
    testing_support::RecordingBoxes boxes;
};

// The system menu's items as text and command.
std::vector<std::pair<std::wstring, UINT>> SystemMenuItems(QWidget& window)
{
    std::vector<std::pair<std::wstring, UINT>> items;
    // winId() creates the native window if there is none yet. FALSE asks for this window's own
    // copy of the menu, where TRUE would put the system's default menu back and drop added items.
    HMENU menu = ::GetSystemMenu(reinterpret_cast<HWND>(window.winId()), FALSE);
    const int count = menu != nullptr ? ::GetMenuItemCount(menu) : 0;
    for (int i = 0; i < count; ++i) {
        // Zeroed for each item, so one without text, such as a separator, reads as an empty
        // string.
        wchar_t text[128] = {};
        ::GetMenuStringW(menu, static_cast<UINT>(i), text, 127, MF_BYPOSITION);
        items.emplace_back(text, ::GetMenuItemID(menu, i));
    }
    return items;
}

TEST_F(WindowTest, TheAboutItemIsInTheRealSystemMenuAndOpensTheAboutBox)
{
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes});
    dlg.show();
    QApplication::processEvents();
    const auto items = SystemMenuItems(dlg);
    // Guards the back() calls below, which are undefined on an empty vector.
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().first, QString::fromUtf8(app::texts::kAboutMenuItem).toStdWString());
    EXPECT_EQ(items.back().second, CTarnelDlg::IDM_ABOUTBOX);
    // Shown again, the item is not added twice.
    dlg.hide();
    dlg.show();
    QApplication::processEvents();
    EXPECT_EQ(SystemMenuItems(dlg).size(), items.size());

    // The system's command for it (its low four bits are the system's own) opens the About box.
    QString opened;
    // Must be set up before the message is sent: SendMessageW does not return while the modal box
    // is open. The timer fires inside the box's own event loop, notes the title and closes it. If
    // no box opens, the title stays empty and the last check fails.
    QTimer::singleShot(200, [&] {
        if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != &dlg) {
            opened = modal->windowTitle();
            modal->close();
        }
    });
    ::SendMessageW(reinterpret_cast<HWND>(dlg.winId()), WM_SYSCOMMAND, CTarnelDlg::IDM_ABOUTBOX | 0x3, 0);
    EXPECT_EQ(opened, QString::fromUtf8(app::texts::kAboutCaption));
}

TEST_F(WindowTest, TheContextMenuHoldsNoAboutItemWhereTheSystemMenuHasIt)
{
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes});
    dlg.show();
    QApplication::processEvents();
    bool menuShown = false;
    QTimer::singleShot(200, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            menuShown = true;
            popup->close();
        }
    });
    // Carries the point in the window's coordinates and on the screen, as a real right click
    // would.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), dlg.mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(&dlg, &event);
    QApplication::processEvents();
    EXPECT_FALSE(menuShown);
}

TEST_F(WindowTest, PanelConnectionsResetOnCloseFromTheAcceptWhateverTheSessionSays)
{
    // Windows ends the process once WM_ENDSESSION has been handled; every panel connection already
    // holds a zero linger from its accept, so that end resets it, and neither a cancelled nor a
    // real end of the session changes that (see Winsock.ResetOnCloseGivesThePeerAResetNotAnEnd for
    // what Wine makes of the close).
    for (const bool sessionEnds : {false, true}) {
        // A new dialog for each round, as both rounds start a server on the same port.
        CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes});
        dlg.show();
        QApplication::processEvents();
        ASSERT_EQ(dlg.Servers().Start("127.0.0.1", false), delivery::StartOutcome::Started);
        std::vector<net::Socket> panels;
        for (int i = 0; i < 2; ++i)
            panels.push_back(ConnectTo("127.0.0.1", delivery::kUpdatePort));
        ASSERT_TRUE(panels[0].Valid() && panels[1].Valid());
        // The connects above can succeed from the backlog alone. The dialog accepts while its
        // event loop runs, so the events are pumped until both connections show up as clients.
        ASSERT_TRUE(testing_support::PumpUntil([&] { return dlg.Servers().Newest()->Clients().size() == 2; }, 5s));
        ::SendMessageW(reinterpret_cast<HWND>(dlg.winId()), WM_ENDSESSION, FALSE, 0);
        // FALSE in the message before this one says that the end of the session was called off;
        // TRUE says that it is really ending. The second round sends both, in the order a user
        // could cause.
        if (sessionEnds)
            ::SendMessageW(reinterpret_cast<HWND>(dlg.winId()), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        for (const auto& client : dlg.Servers().Newest()->Clients())
            EXPECT_TRUE(ResetsOnClose(client->Fd()));
        // Closes the connections so that the peer's view can be checked below, and gives up the
        // port that the next round needs.
        dlg.Servers().CloseAll();
        if (!UnderWine()) {
            ASSERT_TRUE(panels[0].SetReceiveTimeout(3000ms));
            std::uint8_t buffer[4];
            EXPECT_EQ(panels[0].Receive(buffer), -1);
        }
    }
}

TEST(Gb18030, PanelTextInTheChineseCodePageReadsAsText)
{
    if (!::IsValidCodePage(54936)) {
        // Windows has had code page 54936 since XP; Wine (8.0) has none.
        ASSERT_TRUE(UnderWine());
        // The skip returns from the test, so the conversions below do not run without the code
        // page.
        GTEST_SKIP() << "Wine has no code page 54936 (GB18030); Windows always has it";
    }
    // 升级完成 in two-byte GB18030, and a four-byte sequence (U+00A5 is 0x81 0x30 0x84 0x36).
    EXPECT_EQ(FromGb18030(QByteArray::fromHex("c9fdbcb6cdeab3c9")), QString::fromUtf8("升级完成"));
    // Four bytes have to become a single character. A decoder that took them in pairs would give a
    // different text.
    EXPECT_EQ(FromGb18030(QByteArray::fromHex("81308436")), QString(QChar(0x00A5)));
    // Mixes both widths: 4f 4b 3a are the single bytes of "OK:", and c9fd and bcb6 are one
    // two-byte character each.
    EXPECT_EQ(CStatusList::DecodePeerText(QByteArray::fromHex("4f4b3ac9fdbcb6")), QString::fromUtf8("OK:升级"));
}

} // namespace

} // namespace tarnel
