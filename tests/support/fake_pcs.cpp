/*
 * Plays the device end of loopback connections: one thread accepts clients, cuts their bytes into
 * 12-byte requests and queues timed replies. The clients and their queues are local to that
 * thread, while the script, the records and the counters are shared with the test under m_mutex;
 * two atomics carry the stop flag and the number of unsent pieces. Each pass sends what is due,
 * polls, reads and queues, then accepts.
 */
#include "fake_pcs.h"

#include "loopback.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace tarnel::testing_support {

FakePcs::FakePcs(const std::string& address, std::uint16_t port)
{
    // Tests never reach another host.
    if (address.rfind("127.", 0) != 0)
        return;
    m_listener = ListenOn(address, port);
    if (!m_listener.Valid())
        return;
    m_port = LocalPort(m_listener);
    // Started last, because the thread uses m_listener without a lock.
    m_thread = std::thread([this] { Run(); });
}

FakePcs::~FakePcs()
{
    // The thread sees the flag on its next pass and must be joined before the members it uses go
    // away. There is no thread to join when the constructor returned early.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void FakePcs::Script(std::vector<std::vector<std::uint8_t>> replies)
{
    std::lock_guard lock(m_mutex);
    // Only the bytes are given, so the defaults apply: no delay, one piece, and the connection
    // stays open.
    for (auto& reply : replies)
        m_script.push_back({std::move(reply)});
}

void FakePcs::ScriptReplies(std::vector<Reply> replies)
{
    std::lock_guard lock(m_mutex);
    for (auto& reply : replies)
        m_script.push_back(std::move(reply));
}

void FakePcs::EchoWhenUnscripted(bool echo)
{
    std::lock_guard lock(m_mutex);
    m_echo = echo;
}

std::vector<std::array<std::uint8_t, 12>> FakePcs::Requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<FakePcs::Clock::time_point> FakePcs::RequestTimes() const
{
    std::lock_guard lock(m_mutex);
    return m_requestTimes;
}

int FakePcs::Connections() const
{
    std::lock_guard lock(m_mutex);
    return m_connections;
}

int FakePcs::ClosedConnections() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

std::vector<std::uint8_t> FakePcs::Received() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

bool FakePcs::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    // The condition is tested before waiting, so requests that came earlier count; the mutex is
    // free during the wait, which lets the thread record more.
    return m_arrived.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
}

bool FakePcs::WaitUntilRepliesOut(std::chrono::milliseconds limit) const
{
    const auto deadline = Clock::now() + limit;
    // Zero also holds before any request has come in, so this speaks only of replies already
    // queued.
    while (m_outgoing.load() != 0) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void FakePcs::Run()
{
    struct Client
    {
        net::Socket socket;
        std::vector<std::uint8_t> pending;
        std::deque<Outgoing> outgoing;
    };
    std::vector<Client> clients;
    const auto CountOutgoing = [this](const std::vector<Client>& all) {
        std::size_t pieces = 0;
        for (const Client& c : all)
            pieces += c.outgoing.size();
        m_outgoing = pieces;
    };

    while (!m_stop) {
        // Replies that are due go out first.
        auto now = Clock::now();
        for (Client& c : clients) {
            // Looking at the front is enough, because due times within one queue never go down.
            while (c.socket.Valid() && !c.outgoing.empty() && c.outgoing.front().due <= now) {
                Outgoing out = std::move(c.outgoing.front());
                c.outgoing.pop_front();
                if (!out.bytes.empty() && !SendAll(c.socket, out.bytes)) {
                    c.socket.Close();
                    break;
                }
                // Closing makes the socket invalid, which ends the inner loop and leaves later
                // pieces of this connection unsent.
                if (out.after == After::Close)
                    c.socket.Close();
                else if (out.after == After::Reset)
                    CloseWithReset(c.socket);
            }
        }
        // Erasing a client drops its unsent pieces, so it comes before the count; otherwise
        // WaitUntilRepliesOut would wait for replies that can no longer go out.
        std::erase_if(clients, [](const Client& c) { return !c.socket.Valid(); });
        CountOutgoing(clients);

        // A short tick so that the destructor's stop and the next due reply are seen soon.
        int tick = 20;
        for (const Client& c : clients)
            if (!c.outgoing.empty()) {
                // Rounded up so that poll does not wake just too early: 3.2 ms left gives a tick
                // of 4, an overdue piece gives 0, and 50 ms left keeps the 20.
                const auto until = std::chrono::ceil<std::chrono::milliseconds>(c.outgoing.front().due - now);
                tick = std::clamp(static_cast<int>(until.count()), 0, tick);
            }
        // Slot 0 is the listener and slot i belongs to clients[i - 1], so clients must not grow or
        // shrink until the reading loop is over.
        std::vector<pollfd> fds{{m_listener.Fd(), POLLIN, 0}};
        for (const Client& c : clients)
            fds.push_back({c.socket.Fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), tick) <= 0)
            continue;

        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            Client& c = clients[i - 1];
            std::uint8_t chunk[512];
            const ssize_t n = ::recv(c.socket.Fd(), chunk, sizeof chunk, MSG_DONTWAIT);
            // Zero is an orderly close by the peer, a negative value an error such as a reset.
            // Closes made by a scripted reply do not pass here and are not counted.
            if (n <= 0) {
                c.socket.Close();
                std::lock_guard lock(m_mutex);
                ++m_closed;
                continue;
            }
            c.pending.insert(c.pending.end(), chunk, chunk + n);
            {
                std::lock_guard lock(m_mutex);
                m_received.insert(m_received.end(), chunk, chunk + n);
            }
            // TCP keeps no message borders: 30 bytes in one read give two requests and leave 6
            // pending for the next.
            while (c.pending.size() >= 12) {
                std::array<std::uint8_t, 12> request{};
                std::copy_n(c.pending.begin(), 12, request.begin());
                c.pending.erase(c.pending.begin(), c.pending.begin() + 12);
                Reply reply;
                const auto arrived = Clock::now();
                {
                    std::lock_guard lock(m_mutex);
                    m_requests.push_back(request);
                    m_requestTimes.push_back(arrived);
                    // The index stays put once the script is used up, so replies appended later
                    // still serve the next requests.
                    if (m_nextReply < m_script.size())
                        reply = m_script[m_nextReply++];
                    else if (m_echo)
                        reply.bytes.assign(request.begin(), request.end());
                }
                m_arrived.notify_all();
                // Replies of one connection keep their order behind any that are still due.
                auto due = std::max(arrived + reply.delay, c.outgoing.empty() ? arrived : c.outgoing.back().due);
                // Each byte becomes a piece of its own: three bytes with a gap of 10 ms are due 0,
                // 10 and 20 ms after the first.
                if (reply.byteGap.count() >= 0 && !reply.bytes.empty()) {
                    for (std::size_t b = 0; b < reply.bytes.size(); ++b, due += reply.byteGap)
                        c.outgoing.push_back({due, {reply.bytes[b]}, After::Stay});
                    // Only the last piece carries the action, so a close or reset cannot cut off
                    // the bytes before it.
                    c.outgoing.back().after = reply.after;
                } else if (!reply.bytes.empty() || reply.after != After::Stay) {
                    // An empty reply is queued too if it closes or resets; an empty one that stays
                    // queues nothing, which is the silence.
                    c.outgoing.push_back({due, std::move(reply.bytes), reply.after});
                }
            }
        }
        CountOutgoing(clients);
        std::erase_if(clients, [](const Client& c) { return !c.socket.Valid(); });

        if (fds[0].revents & POLLIN) {
            net::Socket accepted = AcceptOne(m_listener, std::chrono::milliseconds(0));
            if (accepted.Valid()) {
                clients.push_back({std::move(accepted), {}, {}});
                std::lock_guard lock(m_mutex);
                ++m_connections;
            }
        }
    }
}

} // namespace tarnel::testing_support
