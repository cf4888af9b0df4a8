#include "panel_feed.h"

#include "sha256.h"

#include "net/file.h"
#include "net/socket_address.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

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
// After an accept that failed for want of descriptors, as the window's server does.
constexpr std::chrono::milliseconds kAcceptPause{250};

void ResetConnection(net::Socket& socket)
{
    // A close with a zero linger sends a reset, never an orderly end.
    socket.SetResetOnClose(true);
    socket.Close();
}

// The orderly end that tells a panel its image is whole.
void EndCleanly(net::Socket& socket)
{
    socket.SetResetOnClose(false);
    socket.ShutdownSend();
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
            int readError = 0;
            const long n = net::ReadFileAt(file.Fd(), m_bytes.data(), want, position, readError);
            if (n <= 0) {
                fault = n == 0 ? FileFault::EndedEarly : FileFault::ReadFailed;
                error = n == 0 ? 0 : readError;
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

struct PanelState
{
    FeedPanel* panel = nullptr;
    PanelReport report;
    PanelBlock block;
    Clock::time_point lastProgress;
    bool active = true;
    bool readOpen = true; // the panel may still send text, which is read and dropped
};

// Whether the file is still the image opened: its size and modification time, and (when the
// digest at the open is known) its content. The content is hashed once, on a thread of its own
// from the moment the first panel was handed the last byte, so the other panels are fed meanwhile.
class ImageCheck
{
public:
    ImageCheck(const FirmwareFile& file, QByteArray expected) : m_file(file), m_expected(std::move(expected)) {}

    // Starts hashing the content, once; the file's reads for that panel are over.
    void Start()
    {
        if (m_expected.isEmpty() || m_started)
            return;
        m_started = true;
        try {
            m_hashing = std::jthread([this](const std::stop_token& stop) {
                m_digest = m_file.Sha256(m_file.Length(), stop);
                m_hashed.store(true, std::memory_order_release);
            });
        } catch (const std::system_error&) {
            m_digest = m_file.Sha256(m_file.Length());
            m_hashed.store(true, std::memory_order_release);
        }
    }

    // True or false once known; nothing while the content is still being hashed.
    std::optional<bool> Verdict()
    {
        if (!m_file.Unchanged())
            return false;
        if (m_expected.isEmpty())
            return true;
        Start();
        if (!m_hashed.load(std::memory_order_acquire))
            return std::nullopt;
        return m_digest == m_expected && m_file.Unchanged();
    }

    // Waits for the hash when it runs.
    bool Unchanged()
    {
        Start();
        if (m_hashing.joinable())
            m_hashing.join();
        return Verdict().value_or(false);
    }

private:
    const FirmwareFile& m_file;
    QByteArray m_expected;
    bool m_started = false;
    QByteArray m_digest;
    std::atomic<bool> m_hashed{false};
    std::jthread m_hashing; // last: stopped and joined before the rest goes
};

} // namespace

QByteArray PrefixSha256(const FirmwareFile& file, std::uint64_t length)
{
    return HashFileRange(file.Fd(), length).sha256;
}

int PanelListeners::Listen(const net::Ipv4& address)
{
    if (IsListening(address))
        return 0;
    net::Socket socket = net::Socket::CreateTcp();
    if (!socket.Valid())
        return net::LastSocketErrorCode();
    // As the window's server: a new run binds while connections of an earlier one linger.
    socket.SetReuseAddress();
    sockaddr_in bound = net::MakeSocketAddress(address, m_port);
    if (!socket.Bind(bound))
        return net::LastSocketErrorCode();
    if (!socket.Listen(kListenBacklog))
        return net::LastSocketErrorCode();
    if (!socket.SetBlocking(false))
        return net::LastSocketErrorCode();
    socket.LocalAddress(bound);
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
    m_acceptError = 0;
    if (m_listeners.empty()) {
        std::this_thread::sleep_for(wait);
        return joined;
    }
    std::vector<net::PollEntry> fds;
    fds.reserve(m_listeners.size());
    for (const Listener& listener : m_listeners)
        fds.push_back({listener.socket.Fd(), net::kPollIn, 0});
    if (net::Poll(fds, static_cast<int>(wait.count())) <= 0)
        return joined;
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        if ((fds[i].revents & net::kPollIn) == 0)
            continue;
        for (;;) {
            sockaddr_in peer{};
            net::Socket socket = m_listeners[i].socket.Accept(&peer);
            if (!socket.Valid()) {
                const net::SocketError error = net::LastSocketError();
                if (error != net::SocketError::WouldBlock && error != net::SocketError::Interrupted &&
                    error != net::SocketError::Aborted)
                    m_acceptError = net::LastSocketErrorCode();
                break; // nothing more waits, or a fault that the next call meets again
            }
            // Any end before its image is whole, even the process dying, resets the panel.
            socket.SetResetOnClose(true);
            joined.push_back({std::move(socket), net::AddressOf(peer), ntohs(peer.sin_port), m_listeners[i].address});
        }
    }
    // The panel stays in the backlog; a pause keeps the caller's wait from spinning on the fault.
    if (m_acceptError != 0 && joined.empty())
        std::this_thread::sleep_for(kAcceptPause);
    return joined;
}

FeedResult FeedFirmware(FirmwareFile& file, std::span<FeedPanel> panels, const FeedOptions& options)
{
    const Clock::time_point start = Clock::now();
    const std::uint64_t length = file.Length();
    std::vector<PanelState> states(panels.size());
    FeedResult result;
    ImageCheck image(file, options.expectedSha256);
    std::map<std::uint64_t, QByteArray> digests;
    const auto DigestOf = [&](std::uint64_t count) {
        QByteArray& digest = digests[count];
        if (digest.isEmpty())
            digest = count == length && !options.expectedSha256.isEmpty() ? options.expectedSha256
                                                                          : PrefixSha256(file, count);
        return digest;
    };
    // What the panel acknowledged so far, while the connection can still tell.
    const auto updateAcknowledged = [&](PanelState& state, Clock::time_point now) {
        const long unacknowledged = state.panel->socket.UnacknowledgedBytes();
        if (unacknowledged < 0)
            return;
        const std::uint64_t acknowledged =
            state.report.handed -
            std::min<std::uint64_t>(state.report.handed, static_cast<std::uint64_t>(unacknowledged));
        if (acknowledged > state.report.acknowledged) {
            state.report.acknowledged = acknowledged;
            state.lastProgress = now;
        }
    };
    const auto finish = [&](std::size_t index, PanelEnd end) {
        PanelState& state = states[index];
        // The count is still kept after a reset, so what the panel took is known to the end.
        if (state.panel->socket.Valid())
            updateAcknowledged(state, Clock::now());
        state.active = false;
        state.report.end = end;
        state.report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The digest of exactly what it acknowledged, known when the panel ends: the image
        // itself once it was checked unchanged, else the file's beginning while it is.
        if (end == PanelEnd::Acknowledged)
            state.report.sha256 = DigestOf(length);
        else if (end != PanelEnd::FileChanged && end != PanelEnd::FileFailed && end != PanelEnd::Unconfirmed &&
                 file.Unchanged())
            state.report.sha256 = DigestOf(state.report.acknowledged);
        if (state.panel->socket.Valid()) {
            // Unconfirmed: every byte is handed, so the orderly end comes after all of them or not at all.
            if (end == PanelEnd::Acknowledged || end == PanelEnd::Unconfirmed)
                EndCleanly(state.panel->socket);
            else
                ResetConnection(state.panel->socket);
        }
        if (options.panelEnded)
            options.panelEnded(index, state.report);
    };
    for (std::size_t i = 0; i < panels.size(); ++i) {
        PanelState& state = states[i];
        state.panel = &panels[i];
        state.report.peer = panels[i].peer;
        state.report.peerPort = panels[i].peerPort;
        state.lastProgress = start;
        if (!panels[i].socket.Valid()) {
            finish(i, PanelEnd::Closed);
            continue;
        }
        panels[i].socket.SetResetOnClose(true);
        panels[i].socket.SetSendBuffer(kPanelSendBuffer);
    }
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
    const auto failAll = [&](PanelEnd end) {
        for (std::size_t i = 0; i < states.size(); ++i)
            if (states[i].active)
                finish(i, end);
    };
    Clock::time_point lastShown = start;

    for (;;) {
        const Clock::time_point now = Clock::now();
        // A panel that was handed the whole file is done once it acknowledged the last byte,
        // and only while the file is still the image opened.
        for (std::size_t i = 0; i < states.size(); ++i) {
            PanelState& state = states[i];
            if (!state.active || state.report.handed != length)
                continue;
            updateAcknowledged(state, now);
            // Where the system keeps no such count the panel is handed off without the claim.
            const bool observable = state.panel->socket.UnacknowledgedBytes() != net::kUnacknowledgedUnobservable;
            if (observable && state.report.acknowledged != length)
                continue;
            const std::optional<bool> unchanged = image.Verdict();
            if (!unchanged)
                continue; // it waits, the others are fed, until the content is known
            if (!*unchanged) {
                result.fault = FileFault::Changed;
                break;
            }
            finish(i, observable ? PanelEnd::Acknowledged : PanelEnd::Unconfirmed);
        }
        if (result.fault != FileFault::None) {
            failAll(result.fault == FileFault::Changed ? PanelEnd::FileChanged : PanelEnd::FileFailed);
            break;
        }
        std::vector<net::PollEntry> fds;
        std::vector<std::size_t> polled;
        for (std::size_t i = 0; i < states.size(); ++i) {
            PanelState& state = states[i];
            if (!state.active)
                continue;
            const bool sending = state.report.handed < length;
            fds.push_back({state.panel->socket.Fd(),
                           static_cast<short>((sending ? net::kPollOut : 0) | (state.readOpen ? net::kPollIn : 0)), 0});
            polled.push_back(i);
        }
        if (polled.empty())
            break;
        if (options.stop && options.stop()) {
            result.stopped = true;
            failAll(PanelEnd::Stopped);
            break;
        }
        const int ready = net::Poll(fds, static_cast<int>(kPassSlice.count()));
        if (ready < 0 && net::LastSocketError() != net::SocketError::Interrupted) {
            // Nothing more can be known of any panel: none of them may take its image for whole.
            result.error = net::LastSocketErrorCode();
            failAll(PanelEnd::Failed);
            break;
        }
        const Clock::time_point passTime = Clock::now();
        for (std::size_t k = 0; k < polled.size(); ++k) {
            const std::size_t index = polled[k];
            PanelState& state = states[index];
            const short events = ready > 0 ? fds[k].revents : short{0};
            if ((events & (net::kPollIn | net::kPollErr | net::kPollHup)) != 0 && state.readOpen) {
                // What a panel says is not shown here; reading it keeps its side flowing.
                std::uint8_t scratch[4096];
                const long n = state.panel->socket.ReceiveNow(scratch);
                const net::SocketError error = n < 0 ? net::LastSocketError() : net::SocketError::None;
                if (n == 0) {
                    state.readOpen = false; // it shut its sending side and may still read
                } else if (n < 0 && error != net::SocketError::WouldBlock && error != net::SocketError::Interrupted) {
                    finish(index, error == net::SocketError::Reset ? PanelEnd::Reset : PanelEnd::Closed);
                    continue;
                }
            } else if ((events & net::kPollErr) != 0) {
                const int error = state.panel->socket.PendingError();
                finish(index, net::ErrorKind(error) == net::SocketError::Reset ? PanelEnd::Reset : PanelEnd::Closed);
                continue;
            }
            if ((events & (net::kPollOut | net::kPollErr | net::kPollHup)) != 0 && state.report.handed < length) {
                for (int pass = 0; pass < kSendsPerPass && state.active; ++pass) {
                    const std::span<const std::uint8_t> bytes =
                        state.block.At(file, state.report.handed, result.fault, result.error);
                    if (bytes.empty())
                        break;
                    const long n = state.panel->socket.SendNow(bytes);
                    if (n > 0) {
                        state.report.handed += static_cast<std::uint64_t>(n);
                        state.lastProgress = passTime;
                        if (state.report.handed == length) {
                            image.Start();
                            break;
                        }
                        continue;
                    }
                    const net::SocketError error = net::LastSocketError();
                    if (n < 0 && error == net::SocketError::Interrupted)
                        continue;
                    if (n < 0 && error == net::SocketError::WouldBlock)
                        break;
                    finish(index, error == net::SocketError::Reset ? PanelEnd::Reset : PanelEnd::Closed);
                }
            }
            if (result.fault != FileFault::None)
                break;
            // A panel that has taken and acknowledged nothing for the stall limit has stopped reading;
            // one that acknowledged everything only waits for the content check.
            if (state.active && state.report.acknowledged != length &&
                passTime - state.lastProgress >= options.stallLimit) {
                updateAcknowledged(state, passTime);
                if (passTime - state.lastProgress >= options.stallLimit)
                    finish(index, PanelEnd::Stalled);
            }
        }
        if (result.fault != FileFault::None) {
            failAll(PanelEnd::FileFailed);
            break;
        }
        if (passTime - lastShown >= options.progressEvery) {
            lastShown = passTime;
            for (PanelState& state : states)
                if (state.active)
                    updateAcknowledged(state, passTime);
            if (options.progress) {
                const std::vector<PanelReport> reports = snapshot();
                options.progress(reports);
            }
        }
    }
    // A writer that ignored the locks is caught here rather than reported as success.
    if (result.fault == FileFault::None && !result.stopped && !image.Unchanged())
        result.fault = FileFault::Changed;
    // What a panel acknowledged is the file's first bytes while the file is unchanged: each
    // digest is made once per length afterwards, not once per panel while sending. A file that
    // failed or changed leaves what was acknowledged unknown, and the digests empty.
    const bool unchanged = result.fault == FileFault::None && file.Unchanged();
    // Unconfirmed: nothing is known to have been acknowledged, so no digest is given.
    for (PanelState& state : states)
        state.report.sha256 =
            unchanged && state.report.end != PanelEnd::Unconfirmed ? DigestOf(state.report.acknowledged) : QByteArray();
    if (unchanged)
        result.sha256 = DigestOf(length);
    for (const PanelState& state : states)
        result.panels.push_back(state.report);
    if (options.progress)
        options.progress(result.panels);
    return result;
}

} // namespace tarnel::delivery
