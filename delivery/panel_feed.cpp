#include "panel_feed.h"

#include <QCryptographicHash>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>

namespace tarnel::delivery {

namespace {

using Clock = std::chrono::steady_clock;

// Each panel reads the file in blocks of this size; each send offers at most the rest of one block.
constexpr std::uint32_t kFeedBlockSize = 256 * 1024;
// A ready panel gets at most this many sends per pass, so that a fast one cannot starve the others.
constexpr int kSendsPerPass = 4;
// Each panel connection's send buffer. Bounded, so that the bytes a panel was handed are
// close to what it has read (the system's own buffer grows to megabytes on a fast link).
constexpr int kPanelSendBuffer = 256 * 1024;
// The longest poll wait: the stop flag, the stall limits and the progress are looked at this often.
constexpr std::chrono::milliseconds kPassSlice{50};

void ResetConnection(net::Socket& socket)
{
    // A close with a zero linger sends a reset, never an orderly end.
    const linger hard{1, 0};
    ::setsockopt(socket.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    socket.Close();
}

// What one panel is sent next: a block of the file read at that panel's own
// position. Each panel reads for itself (from the page cache after the first),
// so memory stays at one block per panel however far apart the panels are.
class PanelBlock
{
public:
    // The bytes from `position` to the end of the block that holds it, reading
    // that block when needed; empty when the read failed or the file ended early.
    std::span<const std::uint8_t> At(const FirmwareFile& file, std::uint64_t position, FileFault& fault, int& error)
    {
        if (position < m_start || position >= m_start + m_filled) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(kFeedBlockSize, file.Length() - position));
            m_bytes.resize(kFeedBlockSize);
            ssize_t n = 0;
            do
                n = ::pread(file.Fd(), m_bytes.data(), want, static_cast<off_t>(position));
            while (n < 0 && errno == EINTR);
            if (n <= 0) {
                fault = n == 0 ? FileFault::EndedEarly : FileFault::ReadFailed;
                error = n == 0 ? 0 : errno;
                m_filled = 0;
                return {};
            }
            m_start = position;
            m_filled = static_cast<std::size_t>(n);
        }
        return std::span<const std::uint8_t>(m_bytes.data(), m_filled)
            .subspan(static_cast<std::size_t>(position - m_start));
    }

private:
    std::vector<std::uint8_t> m_bytes;
    std::uint64_t m_start = 0;
    std::size_t m_filled = 0;
};

// The SHA-256 (hex) of the file's first `length` bytes; empty when they cannot be read.
QByteArray PrefixSha256(const FirmwareFile& file, std::uint64_t length)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<std::uint8_t> block(kFeedBlockSize);
    for (std::uint64_t at = 0; at < length;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - at));
        const ssize_t n = ::pread(file.Fd(), block.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(block.data()), n));
        at += static_cast<std::uint64_t>(n);
    }
    return hash.result().toHex();
}

struct PanelState
{
    FeedPanel* panel = nullptr;
    PanelReport report;
    PanelBlock block;
    Clock::time_point lastProgress;
    bool active = true;
    bool readOpen = true; // the panel may still send text, which is read and dropped
};

} // namespace

const char* PanelEndName(PanelEnd end)
{
    switch (end) {
    case PanelEnd::Completed:
        return "completed";
    case PanelEnd::Stalled:
        return "stalled";
    case PanelEnd::Reset:
        return "reset";
    case PanelEnd::Closed:
        return "closed";
    case PanelEnd::Stopped:
        return "stopped";
    case PanelEnd::FileFailed:
        return "file failed";
    }
    return "unknown";
}

int PanelListeners::Listen(const net::Ipv4& address)
{
    if (IsListening(address))
        return 0;
    net::Socket socket = net::Socket::CreateTcp();
    if (!socket.Valid())
        return errno;
    // As the window's server: a new run binds while connections of an earlier one linger.
    const int one = 1;
    ::setsockopt(socket.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in bound = net::MakeSocketAddress(address, m_port);
    if (::bind(socket.Fd(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0)
        return errno;
    if (::listen(socket.Fd(), kListenBacklog) != 0)
        return errno;
    if (!socket.SetBlocking(false))
        return errno;
    socklen_t length = sizeof bound;
    ::getsockname(socket.Fd(), reinterpret_cast<sockaddr*>(&bound), &length);
    m_listeners.push_back({address, ntohs(bound.sin_port), std::move(socket)});
    return 0;
}

bool PanelListeners::IsListening(const net::Ipv4& address) const
{
    return PortAt(address) != 0;
}

std::uint16_t PanelListeners::PortAt(const net::Ipv4& address) const
{
    for (const Listener& listener : m_listeners)
        if (listener.address == address)
            return listener.port;
    return 0;
}

std::vector<FeedPanel> PanelListeners::Accept(std::chrono::milliseconds wait)
{
    std::vector<FeedPanel> joined;
    if (m_listeners.empty())
        return joined;
    std::vector<pollfd> fds;
    fds.reserve(m_listeners.size());
    for (const Listener& listener : m_listeners)
        fds.push_back({listener.socket.Fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0)
        return joined;
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0)
            continue;
        for (;;) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(m_listeners[i].socket.Fd(), reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                break; // nothing more waits, or a fault that the next call meets again
            joined.push_back({net::Socket(fd), net::AddressOf(peer), ntohs(peer.sin_port), m_listeners[i].address});
        }
    }
    return joined;
}

FeedResult FeedFirmware(FirmwareFile& file, std::span<FeedPanel> panels, const FeedOptions& options)
{
    const Clock::time_point start = Clock::now();
    const std::uint64_t length = file.Length();
    std::vector<PanelState> states(panels.size());
    for (std::size_t i = 0; i < panels.size(); ++i) {
        PanelState& state = states[i];
        state.panel = &panels[i];
        state.report.peer = panels[i].peer;
        state.report.peerPort = panels[i].peerPort;
        state.lastProgress = start;
        state.active = panels[i].socket.Valid();
        if (!state.active)
            state.report.end = PanelEnd::Closed;
        else
            ::setsockopt(panels[i].socket.Fd(), SOL_SOCKET, SO_SNDBUF, &kPanelSendBuffer, sizeof kPanelSendBuffer);
    }
    FeedResult result;
    const auto finish = [&](PanelState& state, PanelEnd end) {
        state.active = false;
        state.report.end = end;
        state.report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (end != PanelEnd::Completed && state.panel->socket.Valid())
            ResetConnection(state.panel->socket);
    };
    const auto snapshot = [&] {
        std::vector<PanelReport> reports;
        reports.reserve(states.size());
        for (const PanelState& state : states) {
            reports.push_back(state.report);
            if (state.active)
                reports.back().seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
        return reports;
    };
    Clock::time_point lastShown = start;

    for (;;) {
        // A panel with the whole file is done; an empty file completes at once.
        for (PanelState& state : states)
            if (state.active && state.report.handed == length)
                finish(state, PanelEnd::Completed);
        std::vector<pollfd> fds;
        std::vector<PanelState*> polled;
        for (PanelState& state : states) {
            if (!state.active)
                continue;
            fds.push_back({state.panel->socket.Fd(), static_cast<short>(POLLOUT | (state.readOpen ? POLLIN : 0)), 0});
            polled.push_back(&state);
        }
        if (polled.empty())
            break;
        if (options.stop && options.stop()) {
            result.stopped = true;
            for (PanelState* state : polled)
                finish(*state, PanelEnd::Stopped);
            break;
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kPassSlice.count()));
        if (ready < 0 && errno != EINTR)
            break;
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < polled.size(); ++i) {
            PanelState& state = *polled[i];
            const short events = ready > 0 ? fds[i].revents : short{0};
            if ((events & POLLIN) != 0 && state.readOpen) {
                // What a panel says is not shown here; reading it keeps its side flowing.
                std::uint8_t scratch[4096];
                const ssize_t n = ::recv(state.panel->socket.Fd(), scratch, sizeof scratch, MSG_DONTWAIT);
                if (n == 0) {
                    state.readOpen = false; // it shut its sending side and may still read
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    finish(state, errno == ECONNRESET ? PanelEnd::Reset : PanelEnd::Closed);
                    continue;
                }
            }
            if ((events & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                for (int pass = 0; pass < kSendsPerPass && state.active; ++pass) {
                    const std::span<const std::uint8_t> bytes =
                        state.block.At(file, state.report.handed, result.fault, result.error);
                    if (bytes.empty())
                        break;
                    const ssize_t n =
                        ::send(state.panel->socket.Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        state.report.handed += static_cast<std::uint64_t>(n);
                        state.lastProgress = now;
                        if (state.report.handed == length)
                            finish(state, PanelEnd::Completed);
                        continue;
                    }
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                        break;
                    finish(state, errno == ECONNRESET ? PanelEnd::Reset : PanelEnd::Closed);
                }
            }
            if (result.fault != FileFault::None)
                break;
            // A panel that has taken nothing for the stall limit has stopped reading.
            if (state.active && now - state.lastProgress >= options.stallLimit)
                finish(state, PanelEnd::Stalled);
        }
        if (result.fault != FileFault::None) {
            for (PanelState& state : states)
                if (state.active)
                    finish(state, PanelEnd::FileFailed);
            break;
        }
        if (options.progress && now - lastShown >= options.progressEvery) {
            lastShown = now;
            const std::vector<PanelReport> reports = snapshot();
            options.progress(reports);
        }
    }
    // A writer that ignored the locks is caught here rather than reported as success.
    if (result.fault == FileFault::None && !result.stopped && !file.Unchanged())
        result.fault = FileFault::Changed;
    // What a panel was handed is the file's first `handed` bytes while the file is unchanged: each
    // digest is made once per length afterwards, not once per panel while sending. A file that
    // failed or changed leaves what was handed unknown, and the digests empty.
    const bool unchanged = result.fault == FileFault::None && file.Unchanged();
    std::map<std::uint64_t, QByteArray> digests;
    for (PanelState& state : states) {
        if (!unchanged)
            break;
        QByteArray& digest = digests[state.report.handed];
        if (digest.isEmpty())
            digest = PrefixSha256(file, state.report.handed);
        state.report.sha256 = digest;
    }
    for (const PanelState& state : states)
        result.panels.push_back(state.report);
    if (options.progress)
        options.progress(result.panels);
    return result;
}

} // namespace tarnel::delivery
