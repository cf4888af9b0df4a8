/*
 * Serves register requests from a PC over TCP and, once the PC logs in, plays the panels that
 * connect back to it, download what it sends and hash it. Listen has to succeed before Run, which
 * accepts connections and gives each one a Session thread. Session cuts the byte stream into
 * frames for the shared Device, or collects a login string for FinishLogin, which starts the Panel
 * threads. The threads share the login, panel and thread lists under m_mutex, and an eventfd that
 * is written once at stop and never read, so it wakes each poll that watches it. Run joins its
 * threads before it returns, and from then on Summary is complete.
 */
#include "simulator.h"

#include "event_log.h"
#include "login.h"

#include <QCryptographicHash>
#include <QJsonArray>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): POSIX kill and sigset_t
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

namespace tarnel::pcssim {

namespace {

// The login string has no terminator: it ends when the PC closes, at its
// longest form (9 + 15 bytes), or after this pause.
constexpr auto kLoginPause = std::chrono::milliseconds(300);
constexpr std::size_t kLoginMax = 24;
// A panel keeps trying to reach the update server this long.
constexpr auto kPanelConnectFor = std::chrono::seconds(5);
// With TCP_NODELAY set, this pause lets the single bytes of a split reply leave as separate
// segments.
constexpr auto kSplitGap = std::chrono::milliseconds(2);
// The length field counts what follows the first six bytes of a frame, so a whole frame has at
// most 260 bytes.
constexpr std::size_t kMaxLength = 254; // unit identifier plus the largest PDU

std::string Text(const net::Ipv4& a)
{
    return net::FormatDottedQuad(a);
}

std::string Text(const sockaddr_in& sa)
{
    return Text(net::AddressOf(sa)) + ":" + std::to_string(ntohs(sa.sin_port));
}

// The digits are a minimum width, filled with zeros: Hex(3, 2) gives "0x03", while a wider value
// is not cut. A 32-bit value needs 11 characters with the terminator, so it fits the buffer.
std::string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string Error(int error)
{
    return std::strerror(error);
}

// The panels only ever connect to this machine: a loopback address or one of
// its own interfaces (inside a network namespace, the namespace's).
bool IsThisMachine(const net::Ipv4& a)
{
    if (a[0] == 127)
        return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    // The loop ends through this flag and not through a return, because the list has to be freed
    // on the way out.
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, and the cast below is valid for
        // AF_INET entries only.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        found = net::AddressOf(*reinterpret_cast<const sockaddr_in*>(i->ifa_addr)) == a;
    }
    ::freeifaddrs(list);
    return found;
}

std::string Throughput(std::uint64_t bytes, double seconds)
{
    // A transfer that came in a single read has the same first and last time, so there is no span
    // to divide by. Otherwise 1048576 bytes in 0.5 s give "in 0.500 s (2.00 MiB/s)".
    if (seconds <= 0)
        return "in one read";
    char text[64];
    std::snprintf(text, sizeof text, "in %.3f s (%.2f MiB/s)", seconds,
                  static_cast<double>(bytes) / seconds / (1024.0 * 1024.0));
    return text;
}

} // namespace

// The device is built from the member, not from the parameter, which has been moved from by then;
// m_options must therefore stay declared ahead of m_device. A failed eventfd leaves -1 here and is
// reported by Listen.
Simulator::Simulator(Options options)
    : m_options(std::move(options)), m_device(std::make_unique<Device>(m_options)),
      m_stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

// Run must have joined the threads by now: they poll this descriptor, and destroying a std::thread
// that is still joinable ends the process.
Simulator::~Simulator()
{
    if (m_stopFd >= 0)
        ::close(m_stopFd);
}

bool Simulator::Listen(std::string& error)
{
    const std::string where = Text(m_options.listenAddress) + ":" + std::to_string(m_options.listenPort);
    m_listener = net::Socket::CreateTcp();
    if (!m_listener.Valid() || m_stopFd < 0) {
        error = "cannot make a socket: " + Error(errno);
        return false;
    }
    // Lets a restarted simulator bind its port while connections of the previous run are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(m_listener.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = net::MakeSocketAddress(m_options.listenAddress, m_options.listenPort);
    if (::bind(m_listener.Fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(m_listener.Fd(), 16) != 0) {
        // Saved at once, because building the message may change errno before the checks below
        // read it.
        const int e = errno;
        error = "cannot listen on " + where + ": " + Error(e);
        if (e == EACCES && m_options.listenPort < 1024)
            error += " (ports below 1024 need root or the CAP_NET_BIND_SERVICE capability)";
        else if (e == EADDRNOTAVAIL)
            error += " (the address is not one of this machine's)";
        m_listener.Close();
        return false;
    }
    // Reads the bound address back, so that the log names the real port even when port 0 let the
    // kernel choose one.
    socklen_t length = sizeof sa;
    ::getsockname(m_listener.Fd(), reinterpret_cast<sockaddr*>(&sa), &length);

    std::string behaviour;
    const auto add = [&behaviour](const std::string& item) { behaviour += (behaviour.empty() ? "" : ", ") + item; };
    if (m_options.silent)
        add("silent");
    if (m_options.delay.count() > 0)
        add("replies after " + std::to_string(m_options.delay.count()) + " ms");
    if (m_options.split)
        add("replies split into single bytes");
    if (m_options.closeAfter)
        add("closes a connection after " + std::to_string(*m_options.closeAfter) + " requests");
    if (m_options.refuseFrom)
        add("refuses writes from write " + std::to_string(m_options.refuseFrom->from) + " on with status " +
            Hex(m_options.refuseFrom->status, 2));
    for (std::uint16_t reg : m_options.wrongRegisters)
        add("register " + std::to_string(reg) + " wrong");
    for (const RangeRule& r : m_options.ranges)
        add("register " + std::to_string(r.reg) + " in " + std::to_string(r.min) + ".." + std::to_string(r.max));
    Log("listening on " + Text(sa) + ", identity \"" + m_options.identity + "\", " + std::to_string(m_options.panels) +
        " panel(s) on port " + std::to_string(m_options.panelPort) + (behaviour.empty() ? "" : "; " + behaviour));
    return true;
}

// Starts work on a thread of its own, or drops it silently once Run has begun to join. The check
// and the insertion share one lock, so a started thread cannot be missed by Run.
void Simulator::Spawn(std::function<void()> work)
{
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        return;
    // Threads whose connection has ended are joined here, so a long run does not pile them up.
    std::erase_if(m_threads, [](Worker& w) {
        // The flag is set after work has returned, so the join waits only for a thread that no
        // longer needs m_mutex. A session that calls Spawn from its own thread still has its flag
        // unset and so never joins itself.
        if (!*w.done)
            return false;
        w.thread.join();
        return true;
    });
    // Held by pointer because both the thread and its Worker use the flag, and the Worker moves
    // when the vector grows or is cleaned up.
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_threads.push_back({std::thread([work = std::move(work), done] {
                             work();
                             *done = true;
                         }),
                         done});
}

bool Simulator::Stopping() const
{
    // A zero timeout makes this a mere look, and as the eventfd is not read, the answer stays true
    // once stop was signalled.
    pollfd p{m_stopFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Sleeps for the span but wakes at stop: true means the whole span has passed, false that the
// simulator is stopping. Callers give up on false.
bool Simulator::Wait(std::chrono::milliseconds span) const
{
    const auto until = std::chrono::steady_clock::now() + span;
    for (;;) {
        // Rounded up, since 0.4 ms cut down to 0 would make the loop spin until the deadline. An
        // interrupted poll comes back here and waits only for the rest.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{m_stopFd, POLLIN, 0};
        // The lower bound of 0 matters because poll takes a negative timeout as no limit.
        const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r > 0)
            return false;
        if (r == 0 && std::chrono::steady_clock::now() >= until)
            return true;
    }
}

// The descriptor must be a signalfd, and its signals must be blocked in the process, or they take
// their normal action and never show up here.
void Simulator::Run(int signalFd)
{
    for (;;) {
        pollfd fds[2] = {{m_listener.Fd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            Log("cannot wait for events: " + Error(errno) + "; stopping");
            break;
        }
        // Looked at before the listener, so a stop wins over a connection that is ready at the
        // same moment.
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            const ssize_t n = ::read(signalFd, &info, sizeof info);
            Log(std::string("stopping on ") + (n == sizeof info && info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
            break;
        }
        if (fds[0].revents & POLLIN) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(m_listener.Fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (fd < 0) {
                // These errors are passing ones, such as a peer that left before it was accepted,
                // and are not worth a log line.
                if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                    Log("accept failed: " + Error(errno));
                continue;
            }
            int id = 0;
            {
                // The counter is also read by Summary, hence the lock; the first connection gets
                // number 1.
                std::lock_guard lock(m_mutex);
                id = ++m_connections;
            }
            // std::function needs a callable that can be copied, so the socket travels in a
            // shared_ptr and is moved out when the thread starts.
            auto socket = std::make_shared<net::Socket>(fd);
            Spawn([this, id, socket, text = Text(peer)] { Session(id, std::move(*socket), text); });
        }
    }

    // Has to come before the joins: idle sessions and panels poll without a timeout, and this
    // write is what wakes them.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_stopFd, &one, sizeof one);
    m_listener.Close();
    // Sessions may still be starting panels; join until no thread is left.
    for (;;) {
        // The threads are swapped out and joined without the lock, because they may need m_mutex
        // to finish. A Spawn that got the lock before m_stopping was set has its thread in this
        // list; a later one starts nothing.
        std::vector<Worker> threads;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            threads.swap(m_threads);
        }
        if (threads.empty())
            break;
        for (Worker& w : threads)
            w.thread.join();
    }
}

// Sends one reply whole or byte by byte. True means the socket took all of it; false is a send
// failure or a stop during a gap.
bool Simulator::SendReply(net::Socket& socket, const std::vector<std::uint8_t>& reply)
{
    if (!m_options.split)
        return socket.Send(reply) == static_cast<long>(reply.size());
    // Without this the kernel could hold small writes back and join them, which would undo the
    // split.
    const int one = 1;
    ::setsockopt(socket.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (std::size_t i = 0; i < reply.size(); ++i) {
        if (socket.Send(std::span(reply).subspan(i, 1)) != 1)
            return false;
        // No pause follows the last byte: a reply of 12 bytes has 11 gaps and takes at least 22
        // ms.
        if (i + 1 < reply.size() && !Wait(kSplitGap))
            return false;
    }
    return true;
}

// Owns one connection until it ends. The bytes are read either as frames or, after an answered
// identity read, as a login string; when the login is over, the connection goes back to frames.
void Simulator::Session(int id, net::Socket socket, const std::string& peer)
{
    const std::string me = "connection " + std::to_string(id) + ": ";
    Log(me + "opened from " + peer);
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> login;
    bool loginMayFollow = false; // an identity read was answered on this connection
    bool inLogin = false;
    std::uint64_t requests = 0;

    for (;;) {
        pollfd fds[2] = {{socket.Fd(), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        // The timeout runs only while a login is being collected and starts anew with each chunk,
        // so it measures the pause and not the whole login.
        const int ready = ::poll(fds, 2, inLogin ? static_cast<int>(kLoginPause.count()) : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (fds[1].revents & POLLIN) {
            // A login cut short by the stop is still judged, so that it appears in the summary.
            if (inLogin)
                FinishLogin(id, login);
            Log(me + "closed at stop");
            return;
        }
        if (ready == 0) { // the login string has ended
            FinishLogin(id, login);
            login.clear();
            inLogin = false;
            continue;
        }
        std::uint8_t chunk[4096];
        const long n = socket.Receive(chunk);
        if (n <= 0) {
            if (inLogin)
                FinishLogin(id, login);
            Log(me + (n == 0 ? "closed by the PC" : "failed: " + Error(errno)));
            return;
        }
        // TCP keeps no message borders: one read may hold part of a request or several. The inner
        // loop takes out each complete frame and leaves the rest for the next read.
        buffer.insert(buffer.end(), chunk, chunk + n);

        for (;;) {
            if (inLogin) {
                // The whole buffer goes into the login, even bytes past the 24th, so the length
                // that is recorded can be larger than kLoginMax.
                login.insert(login.end(), buffer.begin(), buffer.end());
                buffer.clear();
                if (login.size() >= kLoginMax) {
                    FinishLogin(id, login);
                    login.clear();
                    inLogin = false;
                }
                break;
            }
            // After an identity read the PC may send its login string: raw text, no
            // header. Its bytes 2-3 (letters of the access code) are never a
            // protocol identifier of 0, which every request carries.
            if (loginMayFollow && buffer.size() >= 4 && (buffer[2] != 0 || buffer[3] != 0)) {
                // The next turn of the loop moves the bytes already buffered into the login.
                // Another login on this connection needs a new identity read first.
                inLogin = true;
                loginMayFollow = false;
                continue;
            }
            if (buffer.size() < 6)
                break;
            const unsigned protocol = (buffer[2] << 8) | buffer[3];
            // Big-endian, like the protocol identifier: bytes 00 06 give 6, so the frame is 6 + 6
            // = 12 bytes long.
            const std::size_t length = (std::size_t{buffer[4]} << 8) | buffer[5];
            // A length of at least 2 guarantees that request[7] below exists. After a bad header
            // there is no way to find the next frame in the stream, so the connection ends.
            if (protocol != 0 || length < 2 || length > kMaxLength) {
                Log(me + "malformed frame (protocol identifier " + Hex(protocol, 4) + ", length " +
                    std::to_string(length) + "), closing");
                return;
            }
            if (buffer.size() < 6 + length)
                break;
            const auto frameEnd = buffer.begin() + static_cast<std::ptrdiff_t>(6 + length);
            // Copied out before the erase, which invalidates frameEnd; bytes of a following
            // request stay in the buffer.
            const std::vector<std::uint8_t> request(buffer.begin(), frameEnd);
            buffer.erase(buffer.begin(), frameEnd);
            // Counted before the silent check, so that closeAfter also works when nothing is
            // answered.
            ++requests;

            if (m_options.silent) {
                Log(me + "function " + Hex(request[7], 2) + " request not answered (silent)");
            } else {
                const Device::Answer answer = m_device->Handle(request);
                // An empty reply is the device's way to ask for the connection to be dropped
                // without an answer.
                if (answer.reply.empty()) {
                    Log(me + answer.event);
                    return;
                }
                if (m_options.delay.count() > 0 && !Wait(m_options.delay)) {
                    Log(me + "closed at stop");
                    return;
                }
                if (!SendReply(socket, answer.reply)) {
                    Log(me + "reply not sent: " + Error(errno));
                    return;
                }
                Log(me + answer.event);
                if (answer.identity)
                    loginMayFollow = true;
            }
            // Checked after the reply: with closeAfter at 3, the third request is still answered,
            // and requests already buffered behind it are dropped.
            if (m_options.closeAfter && requests >= *m_options.closeAfter) {
                Log(me + "closing after " + std::to_string(requests) + " request(s)");
                return;
            }
        }
    }
}

// Judges a finished login and records it whether accepted or not. An accepted one starts the
// configured number of panels, each on its own thread.
void Simulator::FinishLogin(int connection, std::span<const std::uint8_t> bytes)
{
    const std::string me = "connection " + std::to_string(connection) + ": ";
    const Login verdict = JudgeLogin(bytes, m_options.accessCode);
    LoginRecord record{connection, verdict.accepted, verdict.address ? Text(*verdict.address) : "", bytes.size(),
                       verdict.refusal};
    {
        std::lock_guard lock(m_mutex);
        m_logins.push_back(record);
    }
    if (!verdict.accepted) {
        Log(me + "login refused: " + verdict.refusal + " (" + std::to_string(bytes.size()) + " bytes)");
        return;
    }
    Log(me + "login accepted, the PC serves at " + record.address + " (" + std::to_string(bytes.size()) + " bytes)");
    for (int i = 0; i < m_options.panels; ++i) {
        int id = 0;
        {
            std::lock_guard lock(m_mutex);
            // Numbers run on over all logins: with two panels per login, the second login starts
            // panels 3 and 4. The keys of resetAfter and slowRead refer to these numbers.
            id = ++m_panelCount;
        }
        // value_or evaluates its argument in any case, so an accepted verdict must carry an
        // address even when panelTo overrides it.
        Spawn([this, id, target = m_options.panelTo.value_or(*verdict.address)] { Panel(id, target); });
    }
}

// Returns a connected, blocking socket and fills in local, or returns an empty socket after a
// failure or at stop.
net::Socket Simulator::ConnectPanel(int id, const net::Ipv4& target, std::string& local)
{
    const std::string me = "panel " + std::to_string(id) + ": ";
    const sockaddr_in server = net::MakeSocketAddress(target, m_options.panelPort);
    const auto until = std::chrono::steady_clock::now() + kPanelConnectFor;
    std::string lastError;
    do {
        // Each attempt takes a new socket, because the state of one whose connect failed is not
        // specified.
        net::Socket s = net::Socket::CreateTcp();
        if (!s.Valid()) {
            lastError = Error(errno);
            break;
        }
        // Has to be set before connect, since the window scale is agreed in the handshake.
        if (m_options.slowRead.contains(id)) {
            // A small window, so that a slow reader slows the sender down.
            const int size = 4096;
            ::setsockopt(s.Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        if (m_options.panelFrom) {
            // Port 0 fixes the source address only and leaves the port to the kernel. A bind that
            // fails ends the attempts, unlike a failed connect.
            const sockaddr_in source = net::MakeSocketAddress(*m_options.panelFrom, 0);
            if (::bind(s.Fd(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
                lastError = "cannot bind " + Text(*m_options.panelFrom) + ": " + Error(errno);
                break;
            }
        }
        // Non-blocking, so that the pending connect can be waited for together with the stop
        // event, for at most a second.
        s.SetBlocking(false);
        int error = 0;
        if (::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd fds[2] = {{s.Fd(), POLLOUT, 0}, {m_stopFd, POLLIN, 0}};
                const int ready = ::poll(fds, 2, 1000);
                if (fds[1].revents & POLLIN)
                    return {};
                socklen_t length = sizeof error;
                // A writable socket says only that the connect is over; SO_ERROR tells how, with 0
                // for success.
                if (ready <= 0)
                    error = ETIMEDOUT;
                else
                    ::getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &error, &length);
            }
        }
        if (error == 0) {
            s.SetBlocking(true);
            sockaddr_in own{};
            socklen_t length = sizeof own;
            ::getsockname(s.Fd(), reinterpret_cast<sockaddr*>(&own), &length);
            local = Text(own);
            return s;
        }
        // The time limit is checked between attempts only, so a last attempt may start up to about
        // 200 ms after the check and then run for another second.
        lastError = Error(error);
    } while (std::chrono::steady_clock::now() < until && Wait(std::chrono::milliseconds(200)));
    if (!Stopping())
        Log(me + "could not connect to " + Text(server) + ": " + lastError);
    return {};
}

// Plays one panel from its connection to its end. The record is added before anything can fail, so
// a panel that never connects is listed as "not connected".
void Simulator::Panel(int id, net::Ipv4 target)
{
    const std::string me = "panel " + std::to_string(id) + ": ";
    const std::string server = Text(target) + ":" + std::to_string(m_options.panelPort);
    std::size_t index = 0;
    {
        std::lock_guard lock(m_mutex);
        // An index stays valid when other panels append to the vector, where a reference might
        // not. It need not be id - 1, as the threads can get here in a different order.
        index = m_panels.size();
        m_panels.push_back({id, server, {}, 0, {}, {}, "not connected"});
    }
    if (!IsThisMachine(target)) {
        Log(me + "not connecting: " + Text(target) + " is not an address of this machine");
        return;
    }
    Log(me + "connecting to " + server);
    std::string local;
    net::Socket socket = ConnectPanel(id, target, local);
    if (!socket.Valid())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_panels[index].local = local;
    }
    Log(me + "joined " + server + " from " + local);

    const auto reset = m_options.resetAfter.find(id);
    const auto slow = m_options.slowRead.find(id);
    // One hash covers the whole connection, the other only the current transfer, meaning the bytes
    // between two pauses.
    QCryptographicHash whole(QCryptographicHash::Sha256);
    QCryptographicHash part(QCryptographicHash::Sha256);
    std::uint64_t total = 0;
    // Bytes received since the last report; above 0 means that a transfer is in progress, which
    // also turns on the idle timeout below.
    std::uint64_t pending = 0;
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
    std::vector<char> chunk(std::size_t{64} * 1024);

    // Reports what arrived since the last report, once the sender has paused.
    const auto report = [&] {
        if (pending == 0)
            return;
        // Runs from the first read to the last, so the idle pause that ended the transfer does not
        // lower its rate.
        const double seconds = std::chrono::duration<double>(last - first).count();
        const Transfer t{pending, part.result().toHex().toStdString(), seconds};
        part.reset();
        pending = 0;
        Log(me + "received " + std::to_string(t.bytes) + " bytes, sha256 " + t.sha256 + ", " +
            Throughput(t.bytes, t.seconds));
        std::lock_guard lock(m_mutex);
        m_panels[index].transfers.push_back(t);
    };
    const auto finish = [&](const std::string& end) {
        // Reports an unfinished transfer first, and outside the lock, because report locks m_mutex
        // itself.
        report();
        std::lock_guard lock(m_mutex);
        m_panels[index].bytes = total;
        m_panels[index].sha256 = whole.result().toHex().toStdString();
        m_panels[index].end = end;
    };

    for (;;) {
        pollfd fds[2] = {{socket.Fd(), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        // With nothing pending there is no pause to detect, so the panel waits without a limit for
        // data, a close or the stop.
        const int ready = ::poll(fds, 2, pending > 0 ? static_cast<int>(m_options.idle.count()) : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (fds[1].revents & POLLIN) {
            finish("open at stop");
            return;
        }
        // The sender has paused: the transfer is closed off, but the connection stays open for the
        // next one.
        if (ready == 0) {
            report();
            continue;
        }
        std::size_t want = chunk.size();
        // Each read is followed by a 50 ms pause, about 20 reads a second, so 100000 bytes per
        // second means 5000 a read. The lower bound of 1 keeps rates under 20 from asking for 0
        // bytes, which would look like a close. The chunk size caps the rate at about 1.3 MB/s.
        if (slow != m_options.slowRead.end())
            want = static_cast<std::size_t>(std::clamp<std::uint64_t>(slow->second / 20, 1, chunk.size()));
        // Stops the reads exactly at the reset point: for 100000 bytes, a first read of 65536
        // leaves at most 34464 for the next.
        if (reset != m_options.resetAfter.end())
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, reset->second - total));
        const ssize_t n = ::recv(socket.Fd(), chunk.data(), want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const std::string how = n == 0 ? "closed by the PC" : "failed: " + Error(errno);
            finish(how);
            Log(me + how + " after " + std::to_string(total) + " bytes");
            return;
        }
        last = std::chrono::steady_clock::now();
        // The first read after a report starts the clock of a new transfer.
        if (pending == 0)
            first = last;
        whole.addData(QByteArrayView(chunk.data(), n));
        part.addData(QByteArrayView(chunk.data(), n));
        total += static_cast<std::uint64_t>(n);
        pending += static_cast<std::uint64_t>(n);
        if (reset != m_options.resetAfter.end() && total >= reset->second) {
            // SO_LINGER with a zero time makes the close send a reset, not an orderly end.
            const linger hard{1, 0};
            ::setsockopt(socket.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            socket.Close();
            finish("reset");
            Log(me + "reset the connection after " + std::to_string(total) + " bytes");
            return;
        }
        if (slow != m_options.slowRead.end() && !Wait(std::chrono::milliseconds(50))) {
            finish("open at stop");
            return;
        }
    }
}

// Builds the report of the run. A panel's total, hash and end are filled in only when it finishes,
// so a call before Run returns can show a connected panel with 0 bytes and "not connected".
QJsonObject Simulator::Summary() const
{
    QJsonArray accepted;
    QJsonArray refused;
    for (const Device::Write& w : m_device->Writes()) {
        QJsonObject o{{QStringLiteral("register"), w.reg}, {QStringLiteral("value"), w.value}};
        // A negative status marks an accepted write; a refused one carries the status it was
        // answered with.
        if (w.status < 0) {
            accepted.append(o);
        } else {
            o.insert(QStringLiteral("status"), w.status);
            refused.append(o);
        }
    }
    // Held to the end of the function, as the connection counter in the returned object is guarded
    // by it too.
    std::lock_guard lock(m_mutex);
    QJsonArray logins;
    for (const LoginRecord& l : m_logins) {
        QJsonObject o{{QStringLiteral("connection"), l.connection},
                      {QStringLiteral("accepted"), l.accepted},
                      {QStringLiteral("length"), static_cast<qint64>(l.length)}};
        // A login entry has either an address or a refusal, never both.
        if (l.accepted)
            o.insert(QStringLiteral("address"), QString::fromStdString(l.address));
        else
            o.insert(QStringLiteral("refusal"), QString::fromStdString(l.refusal));
        logins.append(o);
    }
    QJsonArray panels;
    for (const PanelRecord& p : m_panels) {
        QJsonArray transfers;
        // The casts to qint64 are needed because QJsonValue has no constructor for unsigned 64-bit
        // numbers.
        for (const Transfer& t : p.transfers)
            transfers.append(QJsonObject{{QStringLiteral("bytes"), static_cast<qint64>(t.bytes)},
                                         {QStringLiteral("sha256"), QString::fromStdString(t.sha256)},
                                         {QStringLiteral("seconds"), t.seconds}});
        panels.append(QJsonObject{{QStringLiteral("id"), p.id},
                                  {QStringLiteral("server"), QString::fromStdString(p.server)},
                                  {QStringLiteral("local"), QString::fromStdString(p.local)},
                                  {QStringLiteral("bytes"), static_cast<qint64>(p.bytes)},
                                  {QStringLiteral("sha256"), QString::fromStdString(p.sha256)},
                                  {QStringLiteral("transfers"), transfers},
                                  {QStringLiteral("end"), QString::fromStdString(p.end)}});
    }
    return QJsonObject{{QStringLiteral("identity"), QString::fromStdString(m_options.identity)},
                       {QStringLiteral("connections"), m_connections},
                       {QStringLiteral("writes_accepted"), accepted},
                       {QStringLiteral("writes_refused"), refused},
                       {QStringLiteral("logins"), logins},
                       {QStringLiteral("panels"), panels}};
}

} // namespace tarnel::pcssim
