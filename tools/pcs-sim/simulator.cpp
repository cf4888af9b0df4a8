/*
 * Answers Modbus TCP requests as a simulated device, accepts a login string on the same
 * connection, and then opens panel connections that measure and hash what they receive. Run
 * accepts connections and hands those it keeps to Session threads; Session passes frames to one
 * shared Device and login bytes to FinishLogin, which starts the Panel threads. A panel's clean
 * end can set off a restart, a silent link or another panel through AfterCleanEnd. m_mutex guards
 * the counters, time marks, thread list and records, while m_stop ends the worker threads' waits.
 * Listen must succeed before Run, and Summary is complete once Run has returned.
 */
#include "simulator.h"

#include "event_log.h"
#include "login.h"
#include "net/host.h"
#include "net/socket_address.h"
#include "stop_signals.h"

#include <QCryptographicHash>
#include <QJsonArray>

#include <algorithm>
#include <cstdint>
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
constexpr auto kSplitGap = std::chrono::milliseconds(2);
// Upper limit for the header's length field. That field does not count the 6 bytes up to its own
// end, so a whole frame is at most 260 bytes.
constexpr std::size_t kMaxLength = 254; // unit identifier plus the largest PDU

std::string Text(const net::Ipv4& a)
{
    return net::FormatDottedQuad(a);
}

std::string Text(const sockaddr_in& sa)
{
    return Text(net::AddressOf(sa)) + ":" + std::to_string(ntohs(sa.sin_port));
}

// Pads with zeros to at least `digits` places: Hex(3, 2) gives "0x03".
std::string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string Error(int error)
{
    return net::ErrorText(error);
}

// The last socket call's error as text.
std::string LastError()
{
    return Error(net::LastSocketErrorCode());
}

// The panels only ever connect to this machine: a loopback address or one of
// its own interfaces (inside a network namespace, the namespace's).
bool IsThisMachine(const net::Ipv4& a)
{
    if (a[0] == 127)
        return true;
    // If the interface list cannot be read, the address counts as foreign and the panel does not
    // connect.
    const std::optional<std::vector<net::Ipv4>> own = net::AssignedAddresses();
    return own && std::find(own->begin(), own->end(), a) != own->end();
}

// A transfer that came in a single read has the same first and last time, so it has no rate to
// show. Otherwise 3145728 bytes in 1.5 seconds give "in 1.500 s (2.00 MiB/s)".
std::string Throughput(std::uint64_t bytes, double seconds)
{
    if (seconds <= 0)
        return "in one read";
    char text[64];
    std::snprintf(text, sizeof text, "in %.3f s (%.2f MiB/s)", seconds,
                  static_cast<double>(bytes) / seconds / (1024.0 * 1024.0));
    return text;
}

} // namespace

// A token bucket in bytes. A slice is a twentieth of a second's worth, but at least 1 byte and at
// most one full read, and the bucket holds two slices. At 1000000 bytes per second a slice is
// 50000 bytes and the capacity 100000. The rate has to be above zero, since WaitForSlice divides
// by it.
ReadPace::ReadPace(std::uint64_t bytesPerSecond, std::size_t largestRead)
    : m_rate(static_cast<double>(bytesPerSecond)),
      m_slice(std::clamp(m_rate / 20, 1.0, static_cast<double>(largestRead))), m_capacity(2 * m_slice),
      m_largestRead(largestRead), m_filled(std::chrono::steady_clock::now())
{
}

// Adds what the rate earned since the last call. The cap at m_capacity keeps a long idle time from
// turning into a large burst.
void ReadPace::Refill()
{
    const auto now = std::chrono::steady_clock::now();
    m_tokens = std::min(m_capacity, m_tokens + m_rate * std::chrono::duration<double>(now - m_filled).count());
    m_filled = now;
}

// Zero means a slice is ready. Otherwise it is the time until the missing tokens are earned: with
// 20000 of 50000 tokens at 1000000 bytes per second, 30001 microseconds. The extra microsecond
// makes up for the cast, which rounds down and could end the wait just short of a slice.
std::chrono::microseconds ReadPace::WaitForSlice()
{
    Refill();
    if (m_tokens >= m_slice)
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(static_cast<std::int64_t>((m_slice - m_tokens) / m_rate * 1e6) + 1);
}

// May exceed one slice, because the bucket can hold two. The upper clamp matters at high rates,
// where two slices are more than the caller's buffer; the lower one keeps a read from asking for 0
// bytes, whose result would look like a closed connection.
std::size_t ReadPace::Allowed()
{
    Refill();
    return static_cast<std::size_t>(std::clamp(m_tokens, 1.0, static_cast<double>(m_largestRead)));
}

// Takes the bytes that really arrived, which can be fewer than Allowed() granted; the rest stays
// available for the next read.
void ReadPace::Take(std::uint64_t bytes)
{
    m_tokens -= static_cast<double>(bytes);
}

// The device is built from m_options, not from the moved-from parameter, so m_options has to be
// declared before m_device in the class: members are initialised in that order.
Simulator::Simulator(Options options) : m_options(std::move(options)), m_device(std::make_unique<Device>(m_options)) {}

Simulator::~Simulator() = default;

// Opens the listening socket and logs the configured behaviour. On failure it returns false with
// the reason in `error`, adding a hint for the two common causes, a privileged port and a foreign
// address.
bool Simulator::Listen(std::string& error)
{
    const std::string where = Text(m_options.listenAddress) + ":" + std::to_string(m_options.listenPort);
    m_listener = net::Socket::CreateTcp();
    if (!m_listener.Valid() || !m_stop.Valid()) {
        error = "cannot make a socket: " + LastError();
        return false;
    }
    m_listener.SetReuseAddress();
    sockaddr_in sa = net::MakeSocketAddress(m_options.listenAddress, m_options.listenPort);
    if (!m_listener.Bind(sa) || !m_listener.Listen(16)) {
        // The kind of error is read before the message is built, because formatting can make
        // system calls that replace the last error.
        const net::SocketError e = net::LastSocketError();
        error = "cannot listen on " + where + ": " + LastError();
        if (e == net::SocketError::AccessDenied && m_options.listenPort < 1024)
            error += " (ports below 1024 need root or the CAP_NET_BIND_SERVICE capability)";
        else if (e == net::SocketError::AddressNotAvailable)
            error += " (the address is not one of this machine's)";
        m_listener.Close();
        return false;
    }
    // Reads back the address really bound. If the configured port is 0 the system picks one, and
    // Run needs that same port to listen again after a restart.
    m_listener.LocalAddress(sa);
    m_boundPort = ntohs(sa.sin_port);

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

// Runs `work` on a thread of its own, or drops it once Run has begun to join the threads. It takes
// m_mutex itself, so a caller must not hold it. Worker threads call it too; their own flag is
// still false then, so none tries to join itself.
void Simulator::Spawn(std::function<void()> work)
{
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        return;
    // Threads whose connection has ended are joined here, so a long run does not pile them up.
    std::erase_if(m_threads, [](Worker& w) {
        if (!*w.done)
            return false;
        // Joining under the lock is short: the flag is set after the work has returned, so this
        // thread no longer needs m_mutex.
        w.thread.join();
        return true;
    });
    // Shared between the thread and its list entry, because entries move when the vector grows or
    // shrinks and the thread needs a flag that stays in place.
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_threads.push_back({std::thread([work = std::move(work), done] {
                             work();
                             *done = true;
                         }),
                         done});
}

bool Simulator::Stopping() const
{
    return m_stop.IsSet();
}

// Counts the restarts so far. A session compares it with the count from its own start, so it
// notices a restart even if the down time was over before it looked.
std::uint64_t Simulator::Restarts() const
{
    std::lock_guard lock(m_mutex);
    return m_restarts;
}

bool Simulator::Restarting() const
{
    std::lock_guard lock(m_mutex);
    return std::chrono::steady_clock::now() < m_downUntil;
}

// The start belongs to the window, the end does not. With `after` 500 ms and `span` 2000 ms the
// link is silent from 500 ms up to, but not including, 2500 ms after the panel's end.
bool Simulator::Silent() const
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_mutex);
    return now >= m_silentFrom && now < m_silentUntil;
}

// Called by a panel whose transfer the PC closed in order. Each configured consequence is
// separate, so several can follow one end. `again` marks a panel that is itself a reconnection:
// its end can restart the device or silence the link once more, but does not bring a further
// panel.
void Simulator::AfterCleanEnd(int id, const net::Ipv4& target, bool again)
{
    const auto now = std::chrono::steady_clock::now();
    if (m_options.restart.count() > 0) {
        {
            std::lock_guard lock(m_mutex);
            // A later clean end replaces the mark. With a 3 s restart, panels ending at 0 s and 1
            // s keep the device down until 4 s and count as two restarts.
            m_downUntil = now + m_options.restart;
            ++m_restarts;
        }
        Log("restarting for " + std::to_string(m_options.restart.count()) + " ms" +
            (m_options.restartRefuses ? ", refusing connections" : ""));
    }
    if (m_options.linkDrop) {
        {
            std::lock_guard lock(m_mutex);
            m_silentFrom = now + m_options.linkDrop->after;
            // Both marks change under one lock, so Silent() cannot see a new start with an old
            // end.
            m_silentUntil = m_silentFrom + m_options.linkDrop->span;
        }
        Log("the link goes silent in " + std::to_string(m_options.linkDrop->after.count()) + " ms for " +
            std::to_string(m_options.linkDrop->span.count()) + " ms");
    }
    if (m_options.panelAgain && !again) {
        int next = 0;
        {
            std::lock_guard lock(m_mutex);
            // The reconnection gets a number of its own, so `resetAfter` and `slowRead` are looked
            // up under that one. After a login with two panels, the first to return is panel 3.
            next = ++m_panelCount;
        }
        Spawn([this, id, next, target, wait = *m_options.panelAgain] {
            if (!Wait(wait))
                return;
            Log("panel " + std::to_string(id) + " connects again as panel " + std::to_string(next));
            Panel(next, target, true);
        });
    }
}

// Sleeps for `span` but wakes at stop: true means the whole span has passed, false that the
// simulator is stopping. Callers give up on false.
bool Simulator::Wait(std::chrono::milliseconds span) const
{
    const auto until = std::chrono::steady_clock::now() + span;
    for (;;) {
        // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning with a timeout of 0.
        // The clamp below matters as well, since poll takes a negative timeout as no limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        net::PollEntry p{m_stop.Handle(), net::kPollIn, 0};
        const int r = net::Poll({&p, 1}, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r > 0)
            return false;
        if (r == 0 && std::chrono::steady_clock::now() >= until)
            return true;
    }
}

// Serves until a stop signal arrives or polling fails, then wakes and joins the worker threads
// before it returns. Signals are checked before new connections, so a steady stream of them cannot
// delay the stop.
void Simulator::Run(StopSignals& stopSignals)
{
    // A restart or a silent link is looked at this often.
    const bool changing = m_options.restart.count() > 0 || m_options.linkDrop.has_value();
    for (;;) {
        if (m_options.restartRefuses) {
            // Nothing listens while it restarts: a connection is refused.
            const bool restarting = Restarting();
            // The listener's own state tells whether the change was already made, so each switch
            // happens and is logged once although this runs on every pass.
            if (restarting && m_listener.Valid()) {
                m_listener.Close();
                Log("not listening while restarting");
            } else if (!restarting && !m_listener.Valid()) {
                m_listener = net::Socket::CreateTcp();
                m_listener.SetReuseAddress();
                // Uses the port bound at the start, not the configured one, so the PC finds the
                // device where it was.
                if (m_listener.Bind(net::MakeSocketAddress(m_options.listenAddress, m_boundPort)) &&
                    m_listener.Listen(16))
                    Log("listening again after the restart");
                else
                    m_listener.Close(); // tried again at the next look
            }
        }
        // A silent link takes no connection (the system still completes the handshake, as a link
        // that drops packets would only after it is back).
        const bool accepting = m_listener.Valid() && !(m_options.linkDrop && Silent());
        // The listener is the second entry so that it can be left out by passing a length of 1.
        // Its revents then stay 0.
        net::PollEntry fds[2] = {{stopSignals.Handle(), net::kPollIn, 0}, {m_listener.Fd(), net::kPollIn, 0}};
        // Without a restart or link drop nothing changes by itself, so the wait has no limit;
        // otherwise it ends after 50 ms to look at the time marks again.
        if (net::Poll(std::span(fds, accepting ? 2 : 1), changing ? 50 : -1) < 0) {
            if (net::LastSocketError() == net::SocketError::Interrupted)
                continue;
            Log("cannot wait for events: " + LastError() + "; stopping");
            break;
        }
        if (fds[0].revents & net::kPollIn) {
            Log("stopping on " + stopSignals.Take());
            break;
        }
        if (accepting && (fds[1].revents & net::kPollIn)) {
            sockaddr_in peer{};
            net::Socket accepted = m_listener.Accept(&peer);
            if (!accepted.Valid()) {
                // Interrupted, would block and aborted mean that the waiting connection vanished
                // or the call was disturbed. They are no fault of the listener and are passed over
                // without a log line.
                const net::SocketError e = net::LastSocketError();
                if (e != net::SocketError::Interrupted && e != net::SocketError::WouldBlock &&
                    e != net::SocketError::Aborted)
                    Log("accept failed: " + LastError());
                continue;
            }
            // The connection's own thread waits on it: blocking, as the listener's was.
            accepted.SetBlocking(true);
            int id = 0;
            bool restarting = false;
            {
                std::lock_guard lock(m_mutex);
                id = ++m_connections;
                restarting = std::chrono::steady_clock::now() < m_downUntil;
            }
            // The restart count this connection belongs to. Session resets the connection once the
            // current count differs.
            const std::uint64_t generation = Restarts();
            if (restarting) {
                // The handshake is already complete, so the connection cannot be refused any more.
                // Closing it with reset on close set ends it abruptly when this scope is left.
                net::Socket refused(std::move(accepted));
                refused.SetResetOnClose(true);
                Log("connection " + std::to_string(id) + ": reset, restarting");
                continue;
            }
            // std::function must be able to copy what it holds. The shared pointer lets the one
            // socket travel inside the lambda until Session takes it over.
            auto socket = std::make_shared<net::Socket>(std::move(accepted));
            Spawn([this, id, socket, generation, text = Text(peer)] {
                Session(id, std::move(*socket), text, generation);
            });
        }
    }

    // Wakes the sessions and panels, which wait on this handle next to their sockets. Without it
    // the joins below could wait for as long as a PC keeps its connection open.
    m_stop.Set();
    m_listener.Close();
    // Sessions may still be starting panels; join until no thread is left.
    for (;;) {
        std::vector<Worker> threads;
        {
            // m_stopping is set under the lock Spawn takes, so a new thread is either in the list
            // taken here or not started at all. The joins happen outside the lock, because threads
            // that are finishing still need it for their records.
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

// Sends the reply whole, where a partial send counts as failure, or byte by byte with a pause
// between. A reply of 12 bytes has 11 pauses and takes at least 22 ms. A stop during a pause also
// returns false.
bool Simulator::SendReply(net::Socket& socket, const std::vector<std::uint8_t>& reply)
{
    if (!m_options.split)
        return socket.Send(reply) == static_cast<long>(reply.size());
    // Without this the system could gather the small sends into one segment, and the PC would not
    // see the reply in pieces.
    socket.SetNoDelay();
    for (std::size_t i = 0; i < reply.size(); ++i) {
        if (socket.Send(std::span(reply).subspan(i, 1)) != 1)
            return false;
        if (i + 1 < reply.size() && !Wait(kSplitGap))
            return false;
    }
    return true;
}

// Serves one connection until it ends, switching between two modes: Modbus frames, and raw login
// bytes after an identity read. It owns the socket, so each return ends the connection.
void Simulator::Session(int id, net::Socket socket, const std::string& peer, std::uint64_t generation)
{
    const std::string me = "connection " + std::to_string(id) + ": ";
    Log(me + "opened from " + peer);
    // Bytes received but not yet used. TCP keeps no message borders, so a read can bring part of a
    // frame or several; the inner loop takes out the complete ones and leaves the rest here.
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> login;
    bool loginMayFollow = false; // an identity read was answered on this connection
    bool inLogin = false;
    std::uint64_t requests = 0;

    const bool changing = m_options.restart.count() > 0 || m_options.linkDrop.has_value();
    for (;;) {
        if (changing && !m_options.restartKeepsConnections && Restarts() != generation) {
            // A restart forgets the connection: what the PC sends next is answered with a reset.
            socket.SetResetOnClose(true);
            Log(me + "reset: forgotten at the restart");
            return;
        }
        if (!inLogin && m_options.linkDrop && Silent()) {
            // Nothing comes through; the connection is kept, and what waits is read afterwards.
            if (!Wait(std::chrono::milliseconds(50))) {
                Log(me + "closed at stop");
                return;
            }
            continue;
        }
        net::PollEntry fds[2] = {{socket.Fd(), net::kPollIn, 0}, {m_stop.Handle(), net::kPollIn, 0}};
        // In a login the timeout is the pause that ends the string, and it starts afresh with each
        // read. Otherwise it is 50 ms if restarts or silence have to be noticed, or no limit.
        const int ready = net::Poll(fds, inLogin ? static_cast<int>(kLoginPause.count()) : changing ? 50 : -1);
        if (ready < 0 && net::LastSocketError() == net::SocketError::Interrupted)
            continue;
        if (fds[1].revents & net::kPollIn) {
            // A login still being collected is judged even at stop, and likewise when the PC
            // closes, so it appears in the summary.
            if (inLogin)
                FinishLogin(id, login);
            Log(me + "closed at stop");
            return;
        }
        // Only the 50 ms look has run out; go back and check for a restart or silence.
        if (ready == 0 && !inLogin)
            continue;
        if (ready == 0) { // the login string has ended
            inLogin = false;
            if (!FinishLogin(id, login)) {
                Log(me + "closed after the refused login");
                return;
            }
            // After an accepted login the connection goes on with Modbus frames. A further login
            // needs another answered identity read first.
            login.clear();
            continue;
        }
        std::uint8_t chunk[4096];
        const long n = socket.Receive(chunk);
        if (n <= 0) {
            if (inLogin)
                FinishLogin(id, login);
            Log(me + (n == 0 ? "closed by the PC" : "failed: " + LastError()));
            return;
        }
        buffer.insert(buffer.end(), chunk, chunk + n);

        for (;;) {
            if (inLogin) {
                // Whatever is in the buffer now belongs to the login. At 24 bytes it is judged at
                // once, without waiting for the pause; bytes beyond that from the same read are
                // judged with it.
                login.insert(login.end(), buffer.begin(), buffer.end());
                buffer.clear();
                if (login.size() >= kLoginMax) {
                    inLogin = false;
                    if (!FinishLogin(id, login)) {
                        Log(me + "closed after the refused login");
                        return;
                    }
                    login.clear();
                }
                break;
            }
            // After an identity read the PC may send its login string: raw text, no
            // header. Its bytes 2-3 (letters of the access code) are never a
            // protocol identifier of 0, which every request carries.
            if (loginMayFollow && buffer.size() >= 4 && (buffer[2] != 0 || buffer[3] != 0)) {
                // The bytes stay in the buffer, and the next pass moves them into the login. Fewer
                // than four bytes decide nothing and wait for more.
                inLogin = true;
                loginMayFollow = false;
                continue;
            }
            // The first 6 bytes hold the transaction identifier, the protocol identifier and the
            // length, two bytes each with the high byte first.
            if (buffer.size() < 6)
                break;
            const unsigned protocol = (buffer[2] << 8) | buffer[3];
            const std::size_t length = (std::size_t{buffer[4]} << 8) | buffer[5];
            // The smallest length is 2, unit identifier and function code, which also makes
            // request[7] valid below. After a bad header there is no telling where the next frame
            // starts, so the connection ends.
            if (protocol != 0 || length < 2 || length > kMaxLength) {
                Log(me + "malformed frame (protocol identifier " + Hex(protocol, 4) + ", length " +
                    std::to_string(length) + "), closing");
                return;
            }
            // The length counts from byte 6 on: a length of 6 means a frame of 12 bytes. An
            // incomplete frame waits in the buffer for the next read.
            if (buffer.size() < 6 + length)
                break;
            const auto frameEnd = buffer.begin() + static_cast<std::ptrdiff_t>(6 + length);
            const std::vector<std::uint8_t> request(buffer.begin(), frameEnd);
            buffer.erase(buffer.begin(), frameEnd);
            ++requests;

            // A silent request is still taken out of the buffer and counted for `closeAfter`, but
            // the device does not see it, so it changes no register.
            if (m_options.silent) {
                Log(me + "function " + Hex(request[7], 2) + " request not answered (silent)");
            } else {
                // One device serves all connections, so sessions can call Handle from several
                // threads at the same time.
                const Device::Answer answer = m_device->Handle(request);
                // An empty reply means the device wants the connection ended without an answer;
                // the event says why.
                if (answer.reply.empty()) {
                    Log(me + answer.event);
                    return;
                }
                if (m_options.delay.count() > 0 && !Wait(m_options.delay)) {
                    Log(me + "closed at stop");
                    return;
                }
                if (!SendReply(socket, answer.reply)) {
                    Log(me + "reply not sent: " + LastError());
                    return;
                }
                Log(me + answer.event);
                // Set only after the reply went out, because the PC sends its login in response to
                // the identity.
                if (answer.identity)
                    loginMayFollow = true;
            }
            // Checked after the reply: with a limit of 3 the third request is still answered and
            // then the connection closes, leaving later frames in the buffer unread.
            if (m_options.closeAfter && requests >= *m_options.closeAfter) {
                Log(me + "closing after " + std::to_string(requests) + " request(s)");
                return;
            }
        }
    }
}

// Judges the login, records it whether accepted or not, and starts the panels if it was accepted.
// False tells Session to close the connection.
bool Simulator::FinishLogin(int connection, std::span<const std::uint8_t> bytes)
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
        return false;
    }
    Log(me + "login accepted, the PC serves at " + record.address + " (" + std::to_string(bytes.size()) + " bytes)");
    for (int i = 0; i < m_options.panels; ++i) {
        int id = 0;
        {
            std::lock_guard lock(m_mutex);
            // Numbers run on over all logins: with two panels per login, the second login starts
            // panels 3 and 4. Settings given for a panel number follow this count.
            id = ++m_panelCount;
        }
        // `panelTo` replaces the address from the login. The argument of value_or is evaluated in
        // either case, so an accepted verdict must carry an address.
        Spawn([this, id, target = m_options.panelTo.value_or(*verdict.address)] { Panel(id, target); });
    }
    return true;
}

// Tries for about 5 seconds, with 200 ms between attempts, and returns a connected blocking socket
// with its own address in `local`. An invalid socket means failure or stop, unless `endedAtJoin`
// is filled: then the connection was made but reset at once.
net::Socket Simulator::ConnectPanel(int id, const net::Ipv4& target, std::string& local, std::string& endedAtJoin)
{
    const std::string me = "panel " + std::to_string(id) + ": ";
    const sockaddr_in server = net::MakeSocketAddress(target, m_options.panelPort);
    const auto until = std::chrono::steady_clock::now() + kPanelConnectFor;
    std::string lastError;
    do {
        // Each attempt gets a fresh socket, since one whose connect failed cannot be relied on for
        // another try.
        net::Socket s = net::Socket::CreateTcp();
        if (!s.Valid()) {
            lastError = LastError();
            break;
        }
        const auto slow = m_options.slowRead.find(id);
        if (slow != m_options.slowRead.end() || m_options.resetAfter.contains(id)) {
            // A window of about a tenth of a second at its rate, so that a slow reader slows the sender
            // down; the smallest for a panel that resets, so that it has acknowledged little more than it read.
            const int size = slow == m_options.slowRead.end() || m_options.resetAfter.contains(id)
                                 ? 4096
                                 : static_cast<int>(std::clamp<std::uint64_t>(slow->second / 10, 4096, 16 << 20));
            // Has to come before Connect, because TCP agrees on the window scale in the handshake.
            // At 1000000 bytes per second the buffer is 100000 bytes; at 20000 the result of 2000
            // is raised to 4096.
            s.SetReceiveBuffer(size);
        }
        if (m_options.panelFrom) {
            // Port 0 lets the system choose the source port, so several panels can share one
            // source address. A failed bind ends the attempts.
            const sockaddr_in source = net::MakeSocketAddress(*m_options.panelFrom, 0);
            if (!s.Bind(source)) {
                lastError = "cannot bind " + Text(*m_options.panelFrom) + ": " + LastError();
                break;
            }
        }
        // A non-blocking connect returns at once, so the wait for the handshake can watch the stop
        // handle too.
        s.SetBlocking(false);
        int error = 0;
        std::string failure;
        if (!s.Connect(server)) {
            // Formatting the error makes system calls of its own: judge the code read at once.
            error = net::LastSocketErrorCode();
            failure = Error(error);
            if (net::ErrorKind(error) == net::SocketError::InProgress) {
                // The handshake gets the rest of the connect time: one given up too soon may still be
                // completed by the PC, which then sees a second connection from this panel.
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                // At least one second, even when the connect time is nearly over: an attempt begun
                // after 4.9 s can last until about 5.9 s.
                const int waitMs = static_cast<int>(std::max<std::int64_t>(1000, left.count()));
                net::PollEntry fds[2] = {{s.Fd(), net::kPollOut, 0}, {m_stop.Handle(), net::kPollIn, 0}};
                const int ready = net::Poll(fds, waitMs);
                if (fds[1].revents & net::kPollIn)
                    return {};
                if (ready <= 0) {
                    // Any value other than 0 will do: there is no system error for a timeout, and
                    // 0 would be taken for a connection below.
                    error = -1;
                    failure = "no answer within " + std::to_string(waitMs) + " ms";
                } else {
                    // Poll reports the socket as ready after success and failure alike. The
                    // pending error tells them apart, with 0 for a connection made.
                    error = s.PendingError();
                    failure = Error(error);
                    // Made, then reset by the PC before this thread looked: that was this panel's
                    // connection, not a failed attempt to try again.
                    if (net::ErrorKind(error) == net::SocketError::Reset) {
                        endedAtJoin = "failed: " + failure;
                        return {};
                    }
                }
            }
        }
        if (error == 0) {
            // Panel reads only after its own poll and expects a blocking socket, so the mode is
            // set back here.
            s.SetBlocking(true);
            sockaddr_in own{};
            s.LocalAddress(own);
            local = Text(own);
            return s;
        }
        lastError = failure;
    } while (std::chrono::steady_clock::now() < until && Wait(std::chrono::milliseconds(200)));
    // Attempts cut short by a stop are not reported as a failure to connect.
    if (!Stopping())
        Log(me + "could not connect to " + Text(server) + ": " + lastError);
    return {};
}

// Runs one panel from its record to the end of its connection. Bytes are grouped into transfers
// separated by pauses of `idle`, and hashed both per transfer and as a whole.
void Simulator::Panel(int id, net::Ipv4 target, bool again)
{
    const std::string me = "panel " + std::to_string(id) + ": ";
    const std::string server = Text(target) + ":" + std::to_string(m_options.panelPort);
    std::size_t index = 0;
    {
        std::lock_guard lock(m_mutex);
        // The position is kept instead of a reference, because other panels append to m_panels and
        // may move its elements. The record exists from here on, so a panel that never connects is
        // still in the summary with its end as "not connected".
        index = m_panels.size();
        m_panels.push_back({id, server, {}, 0, {}, {}, "not connected"});
    }
    if (!IsThisMachine(target)) {
        Log(me + "not connecting: " + Text(target) + " is not an address of this machine");
        return;
    }
    Log(me + "connecting to " + server);
    std::string local;
    std::string endedAtJoin;
    net::Socket socket = ConnectPanel(id, target, local, endedAtJoin);
    if (!endedAtJoin.empty()) {
        {
            std::lock_guard lock(m_mutex);
            m_panels[index].bytes = 0;
            // The hash of no bytes, as the connection existed but carried nothing.
            m_panels[index].sha256 =
                QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256).toHex().toStdString();
            m_panels[index].end = endedAtJoin;
        }
        Log(me + endedAtJoin + " after 0 bytes");
        return;
    }
    if (!socket.Valid())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_panels[index].local = local;
    }
    Log(me + "joined " + server + " from " + local);

    const auto reset = m_options.resetAfter.find(id);
    const auto slow = m_options.slowRead.find(id);
    QCryptographicHash whole(QCryptographicHash::Sha256);
    QCryptographicHash part(QCryptographicHash::Sha256);
    std::uint64_t total = 0;
    // `total` counts the whole connection, `pending` only the bytes since the last report. A
    // `pending` of 0 means no transfer is under way.
    std::uint64_t pending = 0;
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
    std::vector<char> chunk(std::size_t{256} * 1024);
    std::optional<ReadPace> pace;
    if (slow != m_options.slowRead.end())
        pace.emplace(slow->second, chunk.size());

    // Reports what arrived since the last report, once the sender has paused.
    const auto report = [&] {
        if (pending == 0)
            return;
        // Measured from the first read to the last, so the idle time that ended the transfer does
        // not lower the rate.
        const double seconds = std::chrono::duration<double>(last - first).count();
        const Transfer t{pending, m_options.noHash ? std::string() : part.result().toHex().toStdString(), seconds};
        part.reset();
        pending = 0;
        Log(me + "received " + std::to_string(t.bytes) + " bytes, sha256 " + t.sha256 + ", " +
            Throughput(t.bytes, t.seconds));
        std::lock_guard lock(m_mutex);
        m_panels[index].transfers.push_back(t);
    };
    const auto finish = [&](const std::string& end) {
        // Reports the unfinished transfer first. This must happen before the lock below, because
        // report takes the same mutex.
        report();
        std::lock_guard lock(m_mutex);
        m_panels[index].bytes = total;
        m_panels[index].sha256 = m_options.noHash ? std::string() : whole.result().toHex().toStdString();
        m_panels[index].end = end;
    };

    for (;;) {
        net::PollEntry fds[2] = {{socket.Fd(), net::kPollIn, 0}, {m_stop.Handle(), net::kPollIn, 0}};
        // The idle timeout runs only during a transfer. Before the first byte and after a report
        // the panel waits without limit.
        const int ready = net::Poll(fds, pending > 0 ? static_cast<int>(m_options.idle.count()) : -1);
        if (ready < 0 && net::LastSocketError() == net::SocketError::Interrupted)
            continue;
        if (fds[1].revents & net::kPollIn) {
            finish("open at stop");
            return;
        }
        if (ready == 0) {
            // The pause ends the transfer, not the connection: the next byte starts a new transfer
            // with its own hash and time.
            report();
            continue;
        }
        std::size_t want = chunk.size();
        if (pace) {
            // Waits for the bucket to hold one slice, then reads no more than it holds.
            const std::chrono::microseconds wait = pace->WaitForSlice();
            if (wait.count() > 0) {
                if (!Wait(std::chrono::ceil<std::chrono::milliseconds>(wait))) {
                    finish("open at stop");
                    return;
                }
                // Goes back to poll after the wait, so a stop is noticed before the next read.
                continue;
            }
            want = pace->Allowed();
        }
        // Never reads past the reset point. With a limit of 300000 bytes and full reads of 262144,
        // the second read asks for 37856. `total` is below the limit here, since reaching it ends
        // the panel.
        if (reset != m_options.resetAfter.end())
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, reset->second - total));
        const long n = socket.Receive({reinterpret_cast<std::uint8_t*>(chunk.data()), want});
        if (n <= 0) {
            // The error text is taken before finish, whose logging could replace the last socket
            // error.
            const std::string how = n == 0 ? "closed by the PC" : "failed: " + LastError();
            finish(how);
            Log(me + how + " after " + std::to_string(total) + " bytes");
            // Clean means the PC closed in order after at least one byte. Failures, resets, stops
            // and empty connections set nothing off.
            if (n == 0 && total > 0)
                AfterCleanEnd(id, target, again);
            return;
        }
        if (pace)
            pace->Take(static_cast<std::uint64_t>(n));
        last = std::chrono::steady_clock::now();
        // The first read of a transfer sets both times, so a transfer of one read lasts 0 seconds.
        if (pending == 0)
            first = last;
        if (!m_options.noHash) {
            whole.addData(QByteArrayView(chunk.data(), n));
            part.addData(QByteArrayView(chunk.data(), n));
        }
        total += static_cast<std::uint64_t>(n);
        pending += static_cast<std::uint64_t>(n);
        if (reset != m_options.resetAfter.end() && total >= reset->second) {
            // SO_LINGER with a zero time makes the close send a reset, not an orderly end.
            socket.SetResetOnClose(true);
            socket.Close();
            finish("reset");
            Log(me + "reset the connection after " + std::to_string(total) + " bytes");
            return;
        }
    }
}

// Builds the JSON report from the device's writes and the recorded logins and panels. Called while
// threads still run, it shows only what has been recorded so far.
QJsonObject Simulator::Summary() const
{
    QJsonArray accepted;
    QJsonArray refused;
    for (const Device::Write& w : m_device->Writes()) {
        QJsonObject o{{QStringLiteral("register"), w.reg}, {QStringLiteral("value"), w.value}};
        // A negative status marks an accepted write; any other is the status it was refused with.
        if (w.status < 0) {
            accepted.append(o);
        } else {
            o.insert(QStringLiteral("status"), w.status);
            refused.append(o);
        }
    }
    std::lock_guard lock(m_mutex);
    QJsonArray logins;
    for (const LoginRecord& l : m_logins) {
        QJsonObject o{{QStringLiteral("connection"), l.connection},
                      {QStringLiteral("accepted"), l.accepted},
                      {QStringLiteral("length"), static_cast<qint64>(l.length)}};
        if (l.accepted)
            o.insert(QStringLiteral("address"), QString::fromStdString(l.address));
        else
            o.insert(QStringLiteral("refusal"), QString::fromStdString(l.refusal));
        logins.append(o);
    }
    QJsonArray panels;
    // Listed in the order the panel threads made their records, which need not follow the numbers,
    // so readers should go by `id`.
    for (const PanelRecord& p : m_panels) {
        QJsonArray transfers;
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
