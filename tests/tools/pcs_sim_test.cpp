/*
 * Runs the simulator as a child process and checks it from outside, through the bytes on its
 * sockets, its log lines, its JSON summary and its exit code. Cases on the Modbus side send
 * hand-written frames and compare replies byte for byte. Cases on panels first listen on a port,
 * pass it to the simulator, read the identity and log in, and then accept the connection that the
 * panel makes back. The log serves as the clock: a case waits for a line before it takes the next
 * step. Stop comes after the traffic, since the summary is its result.
 */
#include "loopback.h"
#include "pcs_sim.h"

#include "link/modbus_frames.h"
#include "link/reply.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): POSIX kill and sigset_t
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::PcsSim;

// Readable failure messages.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

// The simulator seen from outside: raw bytes over loopback sockets, its log
// lines and its summary. Its Modbus side listens on a free port of 127.0.0.1,
// and its panels connect to a port the test listens on, so no case needs root
// or collides with another.
namespace {

std::vector<std::uint8_t> Hex(const char* text)
{
    // fromHex skips characters that are not hex digits, so a frame could also be written with
    // spaces.
    const QByteArray bytes = QByteArray::fromHex(QByteArray(text));
    return {bytes.begin(), bytes.end()};
}

std::string ToHex(const std::vector<std::uint8_t>& bytes)
{
    // Spaced upper-case text, so that a failed comparison shows which byte differs.
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))
        .toHex(' ')
        .toUpper()
        .toStdString();
}

QStringList Args(const QStringList& extra)
{
    // Port 0 has the system pick a free port; a case learns it from sim.Port() once the simulator
    // listens.
    return QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")} + extra;
}

// Sends one request and reads what comes back within `limit` (up to `max` bytes).
std::vector<std::uint8_t> Exchange(net::Socket& socket, const std::vector<std::uint8_t>& request, std::size_t max,
                                   std::chrono::milliseconds limit = 3s)
{
    EXPECT_TRUE(testing_support::SendAll(socket, request));
    // Returns as soon as `max` bytes came. A `max` larger than the reply costs the whole `limit`,
    // so callers pass the exact size unless they expect silence.
    return testing_support::ReadBytes(socket, max, limit);
}

// True when the peer has closed the connection within `limit`.
bool ClosedWithin(net::Socket& socket, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    // Polls in slices of 50 ms, so the limit is overrun by little when nothing happens.
    while (timer.elapsed() < limit.count()) {
        std::uint8_t byte;
        pollfd p{socket.Fd(), POLLIN, 0};
        // Bytes still waiting are read and dropped one by one until the end shows. Zero is an
        // orderly close and a negative result a reset; both count as closed.
        if (::poll(&p, 1, 50) > 0 && ::recv(socket.Fd(), &byte, 1, MSG_DONTWAIT) <= 0)
            return true;
    }
    return false;
}

QByteArray RandomBytes(qsizetype count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // The seed is fixed and each call starts the sequence anew, so runs are repeatable and a
    // shorter result is the beginning of a longer one.
    QRandomGenerator generator(20261216);
    for (char& c : bytes)
        c = static_cast<char>(generator.bounded(256));
    return bytes;
}

bool SendAll(net::Socket& socket, const QByteArray& bytes)
{
    return testing_support::SendAll(socket, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// --- Modbus side -----------------------------------------------------------

struct ReplyCase
{
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    // Added after the --listen option that Args supplies.
    QStringList options;
    // The request as hex digits, header included.
    const char* request;
    // The whole reply as hex digits. Its length also decides how many bytes the test waits for.
    const char* reply;
};

void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each case gets a simulator of its own, because the options under test are given at its start.
class Replies : public ::testing::TestWithParam<ReplyCase>
{
};

TEST_P(Replies, EachRequestGetsItsExactReply)
{
    const ReplyCase& c = GetParam();
    PcsSim sim(Args(c.options));
    ASSERT_TRUE(sim.Listening());
    net::Socket socket = testing_support::ConnectTo("127.0.0.1", sim.Port());
    ASSERT_TRUE(socket.Valid());
    const std::vector<std::uint8_t> expected = Hex(c.reply);
    // Asking for exactly the expected size lets a right reply return at once, while a short one
    // waits out the limit and is then shown as far as it came.
    EXPECT_EQ(ToHex(Exchange(socket, Hex(c.request), expected.size())), ToHex(expected));
    // The read above stops at the expected size, so surplus bytes would go unseen without this
    // second, short read.
    EXPECT_TRUE(testing_support::ReadBytes(socket, 1, 300ms).empty()) << "more than the reply";
}

// A frame is transaction (2 bytes), protocol (2), length (2), unit, function and data; the length
// counts from the unit on. A refused write carries its status in the third byte and the value with
// all bits inverted: 300 is 012C and returns as FED3, and -101 is FF9B and returns as 0064. A
// Modbus exception sets the top bit of the function, so 10 becomes 90 and 03 becomes 83, followed
// by a code. 0x7E asks for 126 registers, one more than Modbus allows in a read.
INSTANTIATE_TEST_SUITE_P(
    PcsSim, Replies,
    ::testing::Values(
        ReplyCase{"IdentityRead", {}, "000000000006010300110008", "00000000001301031054525135313700000000000000000000"},
        ReplyCase{"IdentityOfOddLength",
                  {"--identity", "XY12345"},
                  "000000000006010300110008",
                  "00000000001301031058593132333435000000000000000000"},
        ReplyCase{"TransactionAndUnitEchoed", {}, "ABCD00000006070300120002", "ABCD0000000707030451353137"},
        ReplyCase{"WriteEchoed", {}, "00000000000601061001012C", "00000000000601061001012C"},
        ReplyCase{"NotInRemoteMode",
                  {"--not-remote-from", "1"},
                  "00000000000601061001012C",
                  "0000F00000060106"
                  "1001FED3"},
        ReplyCase{"WrongRegister",
                  {"--wrong-register", "7,4097"},
                  "00000000000601061001012C",
                  "0000020000060106"
                  "1001FED3"},
        ReplyCase{"OutOfRange",
                  {"--range", "4097:0:299"},
                  "00000000000601061001012C",
                  "0000030000060106"
                  "1001FED3"},
        ReplyCase{"InSignedRange",
                  {"--range", "4097:-100:100"},
                  "0000000000060106"
                  "1001FF9C",
                  "0000000000060106"
                  "1001FF9C"},
        ReplyCase{"BelowSignedRange",
                  {"--range", "4097:-100:100"},
                  "0000000000060106"
                  "1001FF9B",
                  "0000030000060106"
                  "10010064"},
        ReplyCase{"OtherStatus",
                  {"--refuse-from", "1:0x07"},
                  "000000000006010600000000",
                  "000007000006010600"
                  "00FFFF"},
        ReplyCase{"IllegalFunction", {}, "000500000006011000000001", "000500000003019001"},
        ReplyCase{"NoRegistersAsked", {}, "000000000006010300110000", "000000000003018303"},
        ReplyCase{"TooManyRegistersAsked", {}, "00000000000601030000007E", "000000000003018303"},
        ReplyCase{"PastTheLastRegister", {}, "0000000000060103FFFF0002", "000000000003018302"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// The tool's own judge reads the simulator's refusals as the status they carry.
TEST(PcsSim, TheToolReadsEachRefusalAsItsStatus)
{
    using link::WriteOutcome;
    // Value 0 is tried beside 300 because its inverted form, FFFF, must be told apart as well. The
    // last row refuses with status 0, the same status as a confirmation: 65535 comes back as 0,
    // and the changed value alone gives the refusal away.
    const struct
    {
        QStringList options;
        std::int32_t reg;
        std::int32_t value;
        WriteOutcome outcome;
    } rows[] = {
        {{}, 4097, 300, WriteOutcome::Confirmed},
        {{}, 4097, 0, WriteOutcome::Confirmed},
        {{"--not-remote-from", "1"}, 4097, 300, WriteOutcome::NotInRemoteMode},
        {{"--not-remote-from", "1"}, 4097, 0, WriteOutcome::NotInRemoteMode},
        {{"--wrong-register", "4097"}, 4097, 300, WriteOutcome::WrongRegister},
        {{"--range", "4097:0:10"}, 4097, 11, WriteOutcome::ExceedingRange},
        {{"--refuse-from", "1:0"}, 4097, 65535, WriteOutcome::Failed},
    };
    for (const auto& row : rows) {
        PcsSim sim(Args(row.options));
        ASSERT_TRUE(sim.Listening());
        net::Socket socket = testing_support::ConnectTo("127.0.0.1", sim.Port());
        // The request builder, the receiver and the judge are the tool's own code, so the
        // simulator and the tool are checked against each other and not against bytes written
        // here.
        socket.Send(link::BuildWriteRegisterRequest(row.reg, row.value));
        std::array<std::uint8_t, link::kWriteReplySize> reply{};
        const std::size_t got = link::ReceiveReply(socket, reply, 3000ms);
        EXPECT_EQ(got, reply.size());
        // Judges just the bytes that arrived, so a short reply is not filled up with the zeros of
        // the array.
        EXPECT_EQ(link::CheckWriteRegisterReply(std::span(reply).first(got), row.value), row.outcome)
            << row.options.join(' ').toStdString() << " " << row.reg << "=" << row.value;
    }
}

// Accepted writes are recorded in order over every connection; remote mode is
// left at the third write and stays left, also on a new connection.
TEST(PcsSim, RecordsAcceptedWritesInOrderAndLeavesRemoteModeForGood)
{
    // Refused writes count as well: the one to register 9 is the first, the one to 4097 the
    // second, and so the one to 4098 is the third, where remote mode ends.
    PcsSim sim(Args({"--not-remote-from", "3", "--wrong-register", "9"}));
    ASSERT_TRUE(sim.Listening());
    {
        net::Socket first = testing_support::ConnectTo("127.0.0.1", sim.Port());
        // Register 9 is refused with status 02, and the value 0001 returns inverted as FFFE.
        EXPECT_EQ(ToHex(Exchange(first, Hex("000000000006010600090001"), 12)), "00 00 02 00 00 06 01 06 00 09 FF FE");
        EXPECT_EQ(ToHex(Exchange(first, Hex("00000000000601061001012C"), 12)), "00 00 00 00 00 06 01 06 10 01 01 2C");
    }
    // The write count and the registers belong to the simulator, not to a connection: this one
    // carries on where the first stopped.
    net::Socket second = testing_support::ConnectTo("127.0.0.1", sim.Port());
    EXPECT_EQ(ToHex(Exchange(second, Hex("000000000006010610020007"), 12)), "00 00 F0 00 00 06 01 06 10 02 FF F8");
    EXPECT_EQ(ToHex(Exchange(second, Hex("000000000006010610030008"), 12)), "00 00 F0 00 00 06 01 06 10 03 FF F7");
    // What was accepted can be read back.
    EXPECT_EQ(ToHex(Exchange(second, Hex("000000000006010310010003"), 15)),
              "00 00 00 00 00 09 01 03 06 01 2C 00 00 00 00");

    int exitCode = -1;
    const QJsonObject summary = sim.Stop(&exitCode);
    EXPECT_EQ(exitCode, 0);
    const QJsonArray accepted = summary.value("writes_accepted").toArray();
    ASSERT_EQ(accepted.size(), 1);
    EXPECT_EQ(accepted[0].toObject().value("register").toInt(), 4097);
    EXPECT_EQ(accepted[0].toObject().value("value").toInt(), 300);
    const QJsonArray refused = summary.value("writes_refused").toArray();
    // In the order they were sent: register 9 with status 02, then 4098 and 4099 with F0.
    ASSERT_EQ(refused.size(), 3);
    EXPECT_EQ(refused[0].toObject().value("status").toInt(), 0x02);
    EXPECT_EQ(refused[1].toObject().value("status").toInt(), 0xF0);
    EXPECT_EQ(refused[2].toObject().value("register").toInt(), 4099);
    EXPECT_EQ(summary.value("connections").toInt(), 2);
}

// A frame no Modbus TCP server can take closes its connection; the simulator serves on.
TEST(PcsSim, MalformedFramesCloseTheirConnectionOnly)
{
    PcsSim sim(Args({}));
    ASSERT_TRUE(sim.Listening());
    const char* malformed[] = {
        "000000010006010300110008",   // protocol identifier 1
        "000000000000",               // length 0
        "00000000000101",             // length 1: a unit identifier and no function
        "0000000000FF01030011",       // length 255: more than any request
        "00000000000701030011000800", // a read one byte too long
        "0000000000050106100101",     // a write one byte too short
        "QTZ415263127.0.0.1",         // a login string before any identity read
    };
    // A new connection for each frame, as the one before is expected to be closed.
    for (const char* frame : malformed) {
        net::Socket socket = testing_support::ConnectTo("127.0.0.1", sim.Port());
        // Q is not a hex digit, so it marks the row that is sent as text and not decoded.
        const bool text = frame[0] == 'Q';
        const std::vector<std::uint8_t> bytes =
            text ? std::vector<std::uint8_t>(frame, frame + std::strlen(frame)) : Hex(frame);
        ASSERT_TRUE(testing_support::SendAll(socket, bytes));
        EXPECT_TRUE(ClosedWithin(socket, 3s)) << frame;
    }
    // Garbage of every shape on one connection after another.
    QRandomGenerator generator(7);
    for (int i = 0; i < 40; ++i) {
        net::Socket socket = testing_support::ConnectTo("127.0.0.1", sim.Port());
        // Between 1 and 300 bytes; the fixed seed gives the same junk in each run.
        std::vector<std::uint8_t> junk(1 + generator.bounded(300));
        for (auto& b : junk)
            b = static_cast<std::uint8_t>(generator.bounded(256));
        // The result is left unchecked: the simulator may close the connection while the junk is
        // still being sent.
        testing_support::SendAll(socket, junk);
    }
    net::Socket socket = testing_support::ConnectTo("127.0.0.1", sim.Port());
    // An ordinary identity read on a fresh connection shows that the simulator survived all of the
    // above.
    EXPECT_EQ(Exchange(socket, Hex("000000000006010300110008"), 25).size(), 25u);
    int exitCode = -1;
    const QJsonObject summary = sim.Stop(&exitCode);
    EXPECT_EQ(exitCode, 0);
    // None of the malformed frames or the junk may have been recorded as a login, not even as a
    // refused one.
    EXPECT_TRUE(summary.value("logins").toArray().isEmpty());
}

TEST(PcsSim, SilentReadsAndNeverAnswers)
{
    PcsSim sim(Args({"--silent"}));
    ASSERT_TRUE(sim.Listening());
    net::Socket socket = testing_support::ConnectTo("127.0.0.1", sim.Port());
    // Silence can be shown only by waiting, so both exchanges use up their whole limit; the limits
    // are kept short for that reason.
    EXPECT_TRUE(Exchange(socket, Hex("000000000006010300110008"), 25, 1000ms).empty());
    EXPECT_TRUE(Exchange(socket, Hex("00000000000601061001012C"), 12, 500ms).empty());
    EXPECT_FALSE(sim.WaitForLine("not answered (silent)", 3s).isEmpty());
    // Silent means unanswered, not disconnected: the connection has to stay open.
    EXPECT_FALSE(ClosedWithin(socket, 200ms));
    // A write that got no answer must not be listed as accepted either.
    EXPECT_TRUE(sim.Stop().value("writes_accepted").toArray().isEmpty());
}

TEST(PcsSim, DelaysEveryReply)
{
    PcsSim sim(Args({"--delay", "700"}));
    ASSERT_TRUE(sim.Listening());
    net::Socket socket = testing_support::ConnectTo("127.0.0.1", sim.Port());
    // The second round shows that the delay applies to later replies too and not just to the
    // first.
    for (int i = 0; i < 2; ++i) {
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(Exchange(socket, Hex("00000000000601061001012C"), 12, 5s).size(), 12u);
        // The lower bound leaves 50 ms of slack below the 700 ms asked for. The upper one lies
        // under the 5 s read limit, so a late reply is reported as slow and not as missing.
        EXPECT_GE(timer.elapsed(), 650);
        EXPECT_LT(timer.elapsed(), 4000);
    }
}

TEST(PcsSim, SplitsRepliesIntoSingleBytes)
{
    PcsSim sim(Args({"--split"}));
    ASSERT_TRUE(sim.Listening());
    net::Socket socket = testing_support::ConnectTo("127.0.0.1", sim.Port());
    ASSERT_TRUE(testing_support::SendAll(socket, Hex("000000000006010300110008")));
    std::vector<std::uint8_t> reply;
    int receives = 0;
    // Reads by hand and not through ReadBytes, which would hide how many receives the reply took.
    while (reply.size() < 25) {
        // Larger than the 25-byte reply, so a reply sent in one piece could arrive in a single
        // receive.
        std::uint8_t chunk[64];
        pollfd p{socket.Fd(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 3000), 0);
        const ssize_t n = ::recv(socket.Fd(), chunk, sizeof chunk, 0);
        ASSERT_GT(n, 0);
        reply.insert(reply.end(), chunk, chunk + n);
        ++receives;
    }
    EXPECT_EQ(ToHex(reply), ToHex(Hex("00000000001301031054525135313700000000000000000000")));
    // More than one, not 25: TCP may join single bytes that were sent shortly after each other.
    EXPECT_GT(receives, 1);
}

TEST(PcsSim, ClosesAfterItsRequests)
{
    PcsSim sim(Args({"--close-after", "2"}));
    ASSERT_TRUE(sim.Listening());
    net::Socket socket = testing_support::ConnectTo("127.0.0.1", sim.Port());
    EXPECT_EQ(Exchange(socket, Hex("00000000000601061001012C"), 12).size(), 12u);
    // The second reply has to arrive whole before the connection closes.
    EXPECT_EQ(Exchange(socket, Hex("00000000000601061002012C"), 12).size(), 12u);
    EXPECT_TRUE(ClosedWithin(socket, 3s));
    EXPECT_FALSE(sim.WaitForLine("closing after 2 request(s)", 3s).isEmpty());
}

// --- Login and operator panels ---------------------------------------------

// Reads the identity, as the tool does before it sends its login string.
void IdentityThenLogin(net::Socket& socket, const std::string& login)
{
    // The login is accepted only after an identity read on the same connection; without one, the
    // simulator closes the connection. A failed ASSERT leaves this function but not the calling
    // case.
    ASSERT_EQ(Exchange(socket, Hex("000000000006010300110008"), 25).size(), 25u);
    ASSERT_TRUE(testing_support::SendAll(socket, login));
}

TEST(PcsSim, PanelJoinsTheAnnouncedServerAndReportsWhatItReceived)
{
    // Listens before the simulator starts, because the port the system chose goes into the
    // simulator's arguments.
    net::Socket server = testing_support::ListenOn("127.0.0.1", 0);
    ASSERT_TRUE(server.Valid());
    PcsSim sim(Args({"--panel-port", QString::number(testing_support::LocalPort(server)), "--idle", "300"}));
    ASSERT_TRUE(sim.Listening());
    net::Socket modbus = testing_support::ConnectTo("127.0.0.1", sim.Port());
    IdentityThenLogin(modbus, "QTZ415263127.0.0.1");

    net::Socket panel = testing_support::AcceptOne(server, 5s);
    ASSERT_TRUE(panel.Valid());
    EXPECT_FALSE(sim.WaitForLine("panel 1: joined 127.0.0.1:", 3s).isEmpty());
    // 3 * 1048576 + 17 = 3145745 bytes. The odd tail makes sure that the last, partly filled read
    // is counted and hashed as well.
    const QByteArray firmware = RandomBytes(3 * 1024 * 1024 + 17);
    const QByteArray sha = QCryptographicHash::hash(firmware, QCryptographicHash::Sha256).toHex();
    ASSERT_TRUE(SendAll(panel, firmware));
    // The report comes while the connection stays open. Sending again before it would make the
    // second update part of the first transfer.
    const QString line = sim.WaitForLine("panel 1: received", 10s);
    EXPECT_TRUE(line.contains(QStringLiteral("received 3145745 bytes, sha256 ") + QString::fromLatin1(sha)))
        << line.toStdString();

    // A second update over the same connection is a transfer of its own.
    ASSERT_TRUE(SendAll(panel, firmware.left(4097)));
    EXPECT_FALSE(sim.WaitForLine("panel 1: received 4097 bytes", 10s).isEmpty());

    int exitCode = -1;
    const QJsonObject summary = sim.Stop(&exitCode);
    EXPECT_EQ(exitCode, 0);
    const QJsonArray logins = summary.value("logins").toArray();
    ASSERT_EQ(logins.size(), 1);
    EXPECT_TRUE(logins[0].toObject().value("accepted").toBool());
    EXPECT_EQ(logins[0].toObject().value("address").toString(), QStringLiteral("127.0.0.1"));
    // Nine characters of access code and nine of the address 127.0.0.1.
    EXPECT_EQ(logins[0].toObject().value("length").toInt(), 18);
    const QJsonArray panels = summary.value("panels").toArray();
    ASSERT_EQ(panels.size(), 1);
    const QJsonObject p = panels[0].toObject();
    // The panel's own count and digest run over the whole connection, 3145745 + 4097 = 3149842
    // bytes, while each entry under `transfers` covers its own part.
    EXPECT_EQ(p.value("bytes").toInteger(), firmware.size() + 4097);
    EXPECT_EQ(p.value("sha256").toString().toLatin1(),
              QCryptographicHash::hash(firmware + firmware.left(4097), QCryptographicHash::Sha256).toHex());
    const QJsonArray transfers = p.value("transfers").toArray();
    ASSERT_EQ(transfers.size(), 2);
    EXPECT_EQ(transfers[0].toObject().value("sha256").toString().toLatin1(), sha);
    EXPECT_EQ(transfers[1].toObject().value("bytes").toInteger(), 4097);
    EXPECT_EQ(transfers[1].toObject().value("sha256").toString().toLatin1(),
              QCryptographicHash::hash(firmware.left(4097), QCryptographicHash::Sha256).toHex());
}

TEST(PcsSim, SeveralPanelsJoinAndEachReceivesItsOwnBytes)
{
    net::Socket server = testing_support::ListenOn("127.0.0.1", 0);
    PcsSim sim(
        Args({"--panel-port", QString::number(testing_support::LocalPort(server)), "--panels", "3", "--idle", "300"}));
    ASSERT_TRUE(sim.Listening());
    net::Socket modbus = testing_support::ConnectTo("127.0.0.1", sim.Port());
    IdentityThenLogin(modbus, "QTZ415263127.0.0.1");
    std::vector<net::Socket> panels;
    // All three are accepted before anything is sent, so the panels are connected at the same
    // time.
    for (int i = 0; i < 3; ++i) {
        panels.push_back(testing_support::AcceptOne(server, 5s));
        ASSERT_TRUE(panels.back().Valid());
    }
    std::vector<QByteArray> sent;
    for (int i = 0; i < 3; ++i) {
        // RandomBytes starts the same sequence at each call, so mid(i) shifts it: the three
        // streams are all 100000 bytes long but differ in content, and a mix-up shows in the
        // digests.
        sent.push_back(RandomBytes(100000 + i).mid(i));
        ASSERT_TRUE(SendAll(panels[static_cast<std::size_t>(i)], sent.back()));
    }
    // A repeated wait for the same text goes on after the line it took last, so three rounds need
    // three reports.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(sim.WaitForLine("received", 10s).isEmpty());
    std::vector<QString> reported;
    for (const auto& v : sim.Stop().value("panels").toArray())
        reported.push_back(v.toObject().value("sha256").toString());
    ASSERT_EQ(reported.size(), 3u);
    std::vector<QString> expected;
    expected.reserve(sent.size());
    for (const QByteArray& s : sent)
        expected.push_back(QString::fromLatin1(QCryptographicHash::hash(s, QCryptographicHash::Sha256).toHex()));
    // Panels may be accepted in another order than the simulator numbers them, so the digests are
    // compared as sorted lists.
    std::sort(reported.begin(), reported.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reported, expected);
}

TEST(PcsSim, RefusesAWrongAccessCodeAndNoPanelComes)
{
    net::Socket server = testing_support::ListenOn("127.0.0.1", 0);
    PcsSim sim(
        Args({"--panel-port", QString::number(testing_support::LocalPort(server)), "--access-code", "ABC123456"}));
    ASSERT_TRUE(sim.Listening());
    {
        net::Socket modbus = testing_support::ConnectTo("127.0.0.1", sim.Port());
        IdentityThenLogin(modbus, "QTZ415263127.0.0.1");
    }
    // One login after the other, so that the summary lists them in this order.
    EXPECT_FALSE(sim.WaitForLine("login refused: wrong access code", 3s).isEmpty());
    {
        net::Socket modbus = testing_support::ConnectTo("127.0.0.1", sim.Port());
        // The access code is the right one here, so the refusal can come only from the address,
        // which has three parts in place of four.
        IdentityThenLogin(modbus, "ABC123456127.0.0"); // no whole address
    }
    EXPECT_FALSE(sim.WaitForLine("login refused: no address after the access code", 3s).isEmpty());
    // Waits the full second for a connection that must not come, after both logins have been
    // judged.
    EXPECT_FALSE(testing_support::AcceptOne(server, 1000ms).Valid());
    const QJsonArray logins = sim.Stop().value("logins").toArray();
    ASSERT_EQ(logins.size(), 2);
    EXPECT_FALSE(logins[0].toObject().value("accepted").toBool());
    EXPECT_EQ(logins[0].toObject().value("refusal").toString(), QStringLiteral("wrong access code"));
    EXPECT_FALSE(logins[1].toObject().value("accepted").toBool());
}

TEST(PcsSim, PanelResetsAfterItsBytes)
{
    net::Socket server = testing_support::ListenOn("127.0.0.1", 0);
    PcsSim sim(Args({"--panel-port", QString::number(testing_support::LocalPort(server)), "--reset-after", "100000"}));
    ASSERT_TRUE(sim.Listening());
    net::Socket modbus = testing_support::ConnectTo("127.0.0.1", sim.Port());
    IdentityThenLogin(modbus, "QTZ415263127.0.0.1");
    net::Socket panel = testing_support::AcceptOne(server, 5s);
    ASSERT_TRUE(panel.Valid());
    const QByteArray firmware = RandomBytes(qsizetype{1024} * 1024);
    // Loopback buffers can hold megabytes: send until the reset breaks the connection.
    bool broken = false;
    QElapsedTimer timer;
    timer.start();
    // A single send may fit into the buffers and succeed although the panel has already gone. The
    // time limit keeps the loop from running on if no reset ever comes.
    while (!broken && timer.elapsed() < 10000)
        broken = !SendAll(panel, firmware);
    EXPECT_TRUE(broken);
    EXPECT_FALSE(sim.WaitForLine("panel 1: reset the connection after 100000 bytes", 5s).isEmpty());
    const QJsonObject p = sim.Stop().value("panels").toArray().at(0).toObject();
    EXPECT_EQ(p.value("bytes").toInteger(), 100000);
    EXPECT_EQ(p.value("end").toString(), QStringLiteral("reset"));
    // 100000 bytes are less than the 1 MiB of one round, so what the panel kept is the beginning
    // of the first round.
    EXPECT_EQ(p.value("sha256").toString().toLatin1(),
              QCryptographicHash::hash(firmware.left(100000), QCryptographicHash::Sha256).toHex());
}

TEST(PcsSim, SlowPanelReadsAtItsRate)
{
    // A promised rate, within 20%, from a trickle to megabytes a second; each transfer takes two to three seconds.
    const struct
    {
        // Bytes per second, kept as text because it is passed on as an option; it is turned into a
        // number for the comparison below.
        const char* rate;
        // Chosen to fit the rate: 60000 / 20000 is 3 s, and the other two rows come to 2.5 s.
        qsizetype bytes;
    } rows[] = {{"20000", 60000}, {"200000", 500000}, {"5000000", 12500000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rate);
        net::Socket server = testing_support::ListenOn("127.0.0.1", 0);
        PcsSim sim(Args({"--panel-port", QString::number(testing_support::LocalPort(server)), "--slow-read", row.rate,
                         "--idle", "500"}));
        ASSERT_TRUE(sim.Listening());
        net::Socket modbus = testing_support::ConnectTo("127.0.0.1", sim.Port());
        IdentityThenLogin(modbus, "QTZ415263127.0.0.1");
        net::Socket panel = testing_support::AcceptOne(server, 5s);
        ASSERT_TRUE(panel.Valid());
        const QByteArray firmware = RandomBytes(row.bytes);
        ASSERT_TRUE(SendAll(panel, firmware));
        // The send above ends once the system has taken the bytes, which can be long before the
        // panel has read them. The wait therefore has to cover the slow reading.
        EXPECT_FALSE(sim.WaitForLine(QStringLiteral("panel 1: received %1 bytes").arg(row.bytes), 30s).isEmpty());
        const QJsonObject t =
            sim.Stop().value("panels").toArray().at(0).toObject().value("transfers").toArray().at(0).toObject();
        EXPECT_EQ(t.value("bytes").toInteger(), row.bytes);
        const double seconds = t.value("seconds").toDouble();
        // Guards the division below.
        ASSERT_GT(seconds, 0.0);
        const double rate = static_cast<double>(row.bytes) / seconds;
        const double promised = QString::fromLatin1(row.rate).toDouble();
        // For the rate of 20000, anything from 16000 to 24000 passes.
        EXPECT_GE(rate, promised * 0.8) << seconds << " s";
        EXPECT_LE(rate, promised * 1.2) << seconds << " s";
    }
}

// --- The program ------------------------------------------------------------

int RunSim(const QStringList& arguments, QByteArray* out, QByteArray* err)
{
    QProcess process;
    process.start(PcsSim::Program(), arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        // Waits once more after the kill, so that the child has ended before its QProcess is
        // destroyed.
        process.waitForFinished();
        // Lies outside the range of exit codes, so neither a time-out nor a crash can pass for a
        // result a case expects. After a time-out, `out` and `err` are left as they were.
        return -1000;
    }
    *out = process.readAllStandardOutput();
    *err = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1000;
}

TEST(PcsSim, HelpListsEveryBehaviour)
{
    QByteArray out;
    QByteArray err;
    EXPECT_EQ(RunSim({"--help"}, &out, &err), 0);
    // The list is written out by hand: a new option is covered once its name is added here.
    for (const char* option : {"--listen",         "--identity",        "--not-remote-from",
                               "--wrong-register", "--range",           "--alter",
                               "--silent",         "--delay",           "--split",
                               "--close-after",    "--access-code",     "--panels",
                               "--reset-after",    "--slow-read",       "--idle",
                               "--restart",        "--restart-refuses", "--restart-keeps-connections",
                               "--link-drop",      "--panel-again"})
        EXPECT_TRUE(out.contains(option)) << option;
}

TEST(PcsSim, BadOptionsStopWithAClearError)
{
    // Several rows sit just past a limit: 65536 for a port or a 16-bit value, 256 for a status
    // byte, and 17 letters for an identity whose eight registers hold 16. Others lack a part, give
    // a range upside down (9 to 5) or have a word where a number belongs.
    const struct
    {
        QStringList arguments;
        // Text the error has to contain, so that it names the option at fault.
        const char* mentions;
    } rows[] = {
        {{"--bogus"}, "bogus"},
        {{"--listen", "127.0.0.1"}, "--listen"},
        {{"--listen", "127.0.0.300:502"}, "--listen"},
        {{"--listen", "127.0.0.1:65536"}, "--listen"},
        {{"--range", "4097:5"}, "--range"},
        {{"--range", "4097:9:5"}, "--range"},
        {{"--alter", "4097"}, "--alter"},
        {{"--alter", "4097:65536"}, "--alter"},
        {{"--panels", "99"}, "--panels"},
        {{"--not-remote-from", "0"}, "--not-remote-from"},
        {{"--refuse-from", "1:256"}, "--refuse-from"},
        {{"--delay", "soon"}, "--delay"},
        {{"--identity", "ABCDEFGHIJKLMNOPQ"}, "--identity"},
        {{"--restart", "soon"}, "--restart"},
        {{"--restart", "-1"}, "--restart"},
        {{"--link-drop", "1000"}, "--link-drop"},
        {{"--link-drop", "1000:0"}, "--link-drop"},
        {{"--panel-again", "later"}, "--panel-again"},
        {{"stray"}, "stray"},
    };
    for (const auto& row : rows) {
        QByteArray out;
        QByteArray err;
        // 2 stands for bad arguments; an address that cannot be bound ends with 1.
        EXPECT_EQ(RunSim(row.arguments, &out, &err), 2) << row.arguments.join(' ').toStdString();
        EXPECT_TRUE(err.startsWith("pcs-sim: ") && err.contains(row.mentions)) << err.toStdString();
        // Errors go to standard error alone, so whoever reads standard output gets nothing to
        // mistake for a summary.
        EXPECT_TRUE(out.isEmpty());
    }
}

TEST(PcsSim, AnAddressItCannotBindStopsWithAClearError)
{
    // Held open through both rows to keep the port occupied. It listens and is not merely bound,
    // since on Linux SO_REUSEADDR does not let a second socket take a port that is being listened
    // on.
    net::Socket taken = testing_support::ListenOn("127.0.0.1", 0);
    const QString port = QString::number(testing_support::LocalPort(taken));
    const struct
    {
        QString listen;
        const char* mentions;
    } rows[] = {
        {"127.0.0.1:" + port, "Address already in use"},
        {"192.0.2.1:0", "not one of this machine's"}, // binding sends nothing
    };
    for (const auto& row : rows) {
        QByteArray out;
        QByteArray err;
        // The arguments are passed without Args, which would put a second --listen in front.
        EXPECT_EQ(RunSim({"--listen", row.listen}, &out, &err), 1);
        EXPECT_TRUE(err.contains("pcs-sim: cannot listen on " + row.listen.toLatin1()) && err.contains(row.mentions))
            << err.toStdString();
    }
}

TEST(PcsSim, StopsCleanlyOnSigintWithConnectionsAndPanelsOpen)
{
    net::Socket server = testing_support::ListenOn("127.0.0.1", 0);
    // An idle time of a minute, far longer than the case, keeps the transfer unfinished when the
    // signal comes.
    PcsSim sim(Args({"--panel-port", QString::number(testing_support::LocalPort(server)), "--idle", "60000"}));
    ASSERT_TRUE(sim.Listening());
    net::Socket modbus = testing_support::ConnectTo("127.0.0.1", sim.Port());
    IdentityThenLogin(modbus, "QTZ415263127.0.0.1");
    net::Socket panel = testing_support::AcceptOne(server, 5s);
    ASSERT_TRUE(panel.Valid());
    ASSERT_TRUE(SendAll(panel, RandomBytes(5000)));
    ASSERT_FALSE(sim.WaitForLine("joined", 3s).isEmpty());
    net::Socket idle = testing_support::ConnectTo("127.0.0.1", sim.Port());
    // The system completes a connect before the program accepts it, so the log line is the proof
    // that the simulator holds this second connection when it is stopped.
    ASSERT_FALSE(sim.WaitForLine("connection 2: opened", 3s).isEmpty());

    int exitCode = -1;
    const QJsonObject summary = sim.Stop(&exitCode, SIGINT);
    EXPECT_EQ(exitCode, 0);
    // The line was logged before the exit; lines collected by then can still be searched after
    // Stop.
    EXPECT_FALSE(sim.WaitForLine("stopping on SIGINT", 1s).isEmpty());
    // What the panel held when it stopped is reported, not lost.
    const QJsonObject p = summary.value("panels").toArray().at(0).toObject();
    EXPECT_EQ(p.value("bytes").toInteger(), 5000);
    EXPECT_EQ(p.value("end").toString(), QStringLiteral("open at stop"));
    // The connection that never sent a byte must be closed by the stop as well.
    EXPECT_TRUE(ClosedWithin(idle, 2s));
}

} // namespace

} // namespace tarnel
