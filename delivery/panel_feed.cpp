#include "panel_feed.h"

#include "net/file.h"
#include "net/termination.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
// Each panel connection's send buffer at the start. Bounded, so that the bytes a panel was handed
// are close to what it has read (the system's own buffer grows to megabytes on a fast link).
constexpr int kPanelSendBuffer = 256 * 1024;
// A buffer that the link empties before the feed comes back to refill it is too small for the
// link: it is doubled, up to this.
constexpr int kPanelSendBufferMax = 4 * 1024 * 1024;
// The stop request is looked at this often (it has no event of its own to wake a wait).
constexpr std::chrono::milliseconds kStopSlice{50};
// While a panel that was handed the last byte still owes acknowledgements, they are looked at
// when the rest should have drained at the rate seen so far, within these bounds.
constexpr std::chrono::milliseconds kAckLookMin{1};
constexpr std::chrono::milliseconds kAckLookMax{20};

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

    // Gives the memory back once the panel has been handed everything.
    void Release()
    {
        m_bytes = {};
        m_filled = 0;
    }

private:
    std::vector<std::uint8_t> m_bytes;
    std::uint64_t m_start = 0;
    std::size_t m_filled = 0;
};

struct PanelState
{
    FeedPanel* panel = nullptr;
    PanelReport report; // written by the panel's own thread only, until `ended`
    PanelBlock block;
    Clock::time_point lastProgress;
    bool readOpen = true; // the panel may still send text, which is read and dropped
    bool active = true;
    int sendBuffer = kPanelSendBuffer;
    bool acknowledgementsSeen = true; // the system tells what the panel acknowledged
    bool zeroCopy = true;             // the system sends the file's bytes itself, until it cannot
    // The next look at what a panel that was handed everything has acknowledged, and the last one.
    Clock::time_point ackLookAt;
    Clock::time_point ackLookedAt;
    std::uint64_t ackLookedBytes = 0;
    // What others may read while the panel is fed: the counts so far, and whether `report` is final.
    std::atomic<std::uint64_t> shownHanded{0};
    std::atomic<std::uint64_t> shownAcknowledged{0};
    std::atomic<bool> ended{false};
};

bool SameStatus(const net::FileStatus& a, const net::FileStatus& b)
{
    return a.size == b.size && a.modifiedSeconds == b.modifiedSeconds &&
           a.modifiedNanoseconds == b.modifiedNanoseconds && a.changedSeconds == b.changedSeconds &&
           a.changedNanoseconds == b.changedNanoseconds;
}

std::optional<net::FileStatus> StatusOf(const FirmwareFile& file)
{
    int error = 0;
    return net::StatusOf(file.Fd(), error);
}

} // namespace

ImageCheck::ImageCheck(const FirmwareFile& file, QByteArray expectedSha256)
    : m_file(file), m_expected(std::move(expectedSha256)),
      m_digest(file, file.Length(), BackgroundDigest::Reads::GivenHandle,
               [this](const FileDigest& /*digest*/, const std::stop_token& /*stop*/) {
                   // Under the lock: once OnHashed has cleared it, it is never called again.
                   std::lock_guard done(m_mutex);
                   if (m_onHashed)
                       m_onHashed();
               })
{
}

ImageCheck::~ImageCheck() = default;

void ImageCheck::Start()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_expected.isEmpty() || m_started)
            return;
        m_started = true;
        ++m_hashes;
        // What the file looked like before its content was read: a change after this is seen in it.
        m_hashedStatus = StatusOf(m_file);
    }
    m_digest.Start();
}

bool ImageCheck::StatusAsHashed() const
{
    const std::optional<net::FileStatus> now = StatusOf(m_file);
    return now && m_hashedStatus && SameStatus(*now, *m_hashedStatus);
}

std::optional<bool> ImageCheck::Verdict()
{
    if (!m_file.Unchanged())
        return false;
    if (m_expected.isEmpty())
        return true;
    Start();
    const std::optional<FileDigest> digest = m_digest.Result();
    if (!digest)
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    return digest->sha256 == m_expected && m_file.Unchanged() && StatusAsHashed();
}

bool ImageCheck::Unchanged()
{
    Start();
    bool started = false;
    {
        std::lock_guard lock(m_mutex);
        started = m_started;
    }
    if (started)
        m_digest.Wait();
    return Verdict().value_or(false);
}

void ImageCheck::OnHashed(std::function<void()> hashed)
{
    std::lock_guard lock(m_mutex);
    m_onHashed = std::move(hashed);
}

namespace {

// One feed: its panels shared among threads, each running its own poll loop over its share,
// while the caller's thread watches the stop request and reports progress.
class FeedRun
{
public:
    FeedRun(const FirmwareFile& file, std::span<FeedPanel> panels, const FeedOptions& options)
        : m_file(file), m_options(options), m_length(file.Length()), m_start(Clock::now()), m_states(panels.size()),
          m_ownCheck(options.imageCheck != nullptr ? nullptr
                                                   : std::make_unique<ImageCheck>(file, options.expectedSha256)),
          m_image(options.imageCheck != nullptr ? *options.imageCheck : *m_ownCheck)
    {
        for (std::size_t i = 0; i < panels.size(); ++i) {
            PanelState& state = m_states[i];
            state.panel = &panels[i];
            state.report.peer = panels[i].peer;
            state.report.peerPort = panels[i].peerPort;
            state.lastProgress = m_start;
            if (!panels[i].socket.Valid()) {
                Finish(state, i, PanelEnd::Closed);
                continue;
            }
            panels[i].socket.SetResetOnClose(true);
            panels[i].socket.SetSendBuffer(kPanelSendBuffer);
        }
    }

    FeedResult Run()
    {
        std::vector<std::size_t> active;
        for (std::size_t i = 0; i < m_states.size(); ++i)
            if (m_states[i].active)
                active.push_back(i);
        if (!active.empty())
            Feed(active);
        return Finalize();
    }

private:
    enum Abort
    {
        kGoOn,
        kStopped,
        kFault,
    };

    struct Share
    {
        std::vector<std::size_t> panels;
        net::Wakeup wake;
        std::jthread thread;
    };

    void Feed(const std::vector<std::size_t>& active)
    {
        std::size_t count = m_options.threads;
        if (count == 0)
            count = std::min<std::size_t>(std::max(1U, std::thread::hardware_concurrency()), kMaxFeedThreads);
        count = std::clamp<std::size_t>(count, 1, active.size());
        // One more share than threads, for panels this thread must feed itself: the list never
        // changes once the threads run, since they wake each other through it.
        m_shares.reserve(count + 1);
        for (std::size_t s = 0; s <= count; ++s)
            m_shares.push_back(std::make_unique<Share>());
        // In turn, so that panels that joined together land on different threads.
        for (std::size_t k = 0; k < active.size(); ++k)
            m_shares[k % count]->panels.push_back(active[k]);
        // The end of the content hash ends a wait for its verdict at once.
        m_image.OnHashed([this] { WakeAll(); });
        m_running = count;
        Share& left = *m_shares.back(); // the panels of shares whose thread could not start
        for (std::size_t s = 0; s < count; ++s) {
            const std::unique_ptr<Share>& share = m_shares[s];
            try {
                share->thread = std::jthread([this, &share = *share] {
                    // Sends of the file's own bytes to a reset panel raise the broken-pipe signal.
                    net::HoldBrokenPipeSignalOnThisThread();
                    Loop(share, false, true);
                    ShareDone();
                });
            } catch (const std::system_error&) {
                left.panels.insert(left.panels.end(), share->panels.begin(), share->panels.end());
                share->panels.clear();
                ShareDone();
            }
        }
        if (!left.panels.empty()) {
            // This thread feeds them itself and watches the stop request between passes.
            {
                std::lock_guard lock(m_runningMutex);
                ++m_running;
            }
            Loop(left, true, false);
            ShareDone();
        }
        Coordinate();
        for (const std::unique_ptr<Share>& share : m_shares)
            if (share->thread.joinable())
                share->thread.join();
        m_image.OnHashed({});
    }

    // Until every share has ended: the stop request and the progress.
    void Coordinate()
    {
        Clock::time_point lastShown = m_start;
        std::unique_lock lock(m_runningMutex);
        for (;;) {
            Clock::duration wait = kStopSlice;
            if (m_options.progress)
                wait = std::min<Clock::duration>(wait, lastShown + m_options.progressEvery - Clock::now());
            m_runningChanged.wait_for(lock, std::max<Clock::duration>(wait, Clock::duration::zero()),
                                      [this] { return m_running == 0; });
            if (m_running == 0)
                return;
            lock.unlock();
            LookAtStop();
            const Clock::time_point now = Clock::now();
            if (m_options.progress && now - lastShown >= m_options.progressEvery) {
                lastShown = now;
                ShowProgress();
            }
            lock.lock();
        }
    }

    void LookAtStop()
    {
        if (m_abort.load() == kGoOn && m_options.stop && m_options.stop()) {
            int expected = kGoOn;
            if (m_abort.compare_exchange_strong(expected, kStopped))
                WakeAll();
        }
    }

    void ShareDone()
    {
        {
            std::lock_guard lock(m_runningMutex);
            --m_running;
        }
        m_runningChanged.notify_all();
    }

    void WakeAll()
    {
        for (const std::unique_ptr<Share>& share : m_shares)
            share->wake.Set();
    }

    void SetFault(FileFault fault, int error)
    {
        int expected = kGoOn;
        if (!m_abort.compare_exchange_strong(expected, kFault))
            return;
        {
            std::lock_guard lock(m_faultMutex);
            m_fault = fault;
            m_error = error;
        }
        WakeAll();
    }

    PanelEnd AbortEnd()
    {
        switch (m_abort.load()) {
        case kStopped:
            return PanelEnd::Stopped;
        case kFault: {
            std::lock_guard lock(m_faultMutex);
            return m_fault == FileFault::Changed ? PanelEnd::FileChanged : PanelEnd::FileFailed;
        }
        default:
            return PanelEnd::Failed;
        }
    }

    QByteArray DigestOf(std::uint64_t count)
    {
        std::lock_guard lock(m_digestMutex);
        QByteArray& digest = m_digests[count];
        if (digest.isEmpty())
            digest = count == m_length && !m_options.expectedSha256.isEmpty() ? m_options.expectedSha256
                                                                              : m_file.Sha256(count);
        return digest;
    }

    // What the panel acknowledged so far, while the connection can still tell.
    static void UpdateAcknowledged(PanelState& state, Clock::time_point now)
    {
        const std::uint64_t acknowledged = AcknowledgedSoFar(
            state.report.handed, state.panel->socket.UnacknowledgedBytes(), state.report.acknowledged);
        if (acknowledged > state.report.acknowledged) {
            state.report.acknowledged = acknowledged;
            state.shownAcknowledged.store(acknowledged, std::memory_order_relaxed);
            state.lastProgress = now;
        }
    }

    // A look at the acknowledgements of a panel that was handed everything; the next look comes
    // when the rest should have drained at the pace seen, or sooner.
    void LookAtAcknowledgement(PanelState& state, Clock::time_point now)
    {
        UpdateAcknowledged(state, now);
        const std::uint64_t advanced = state.report.acknowledged - state.ackLookedBytes;
        const Clock::duration elapsed = now - state.ackLookedAt;
        Clock::duration next = std::min<Clock::duration>(kAckLookMax, 2 * std::max<Clock::duration>(elapsed, {}));
        if (advanced > 0 && elapsed > Clock::duration::zero()) {
            const auto rest = static_cast<double>(m_length - state.report.acknowledged);
            next = std::chrono::duration_cast<Clock::duration>(elapsed * (rest / static_cast<double>(advanced)));
        }
        state.ackLookedAt = now;
        state.ackLookedBytes = state.report.acknowledged;
        state.ackLookAt = now + std::clamp<Clock::duration>(next, kAckLookMin, kAckLookMax);
    }

    void Finish(PanelState& state, std::size_t index, PanelEnd end)
    {
        // The count is still kept after a reset, so what the panel took is known to the end.
        if (state.panel->socket.Valid())
            UpdateAcknowledged(state, Clock::now());
        state.active = false;
        state.block.Release();
        state.report.end = end;
        state.report.seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
        // The digest of exactly what it acknowledged, known when the panel ends: the image
        // itself once it was checked unchanged, else the file's beginning while it is.
        if (end == PanelEnd::Acknowledged)
            state.report.sha256 = DigestOf(m_length);
        else if (end != PanelEnd::FileChanged && end != PanelEnd::FileFailed && end != PanelEnd::Unconfirmed &&
                 m_file.Unchanged())
            state.report.sha256 = DigestOf(state.report.acknowledged);
        if (state.panel->socket.Valid()) {
            // Unconfirmed: every byte is handed, so the orderly end comes after all of them or not at all.
            if (end == PanelEnd::Acknowledged || end == PanelEnd::Unconfirmed)
                EndCleanly(state.panel->socket);
            else
                ResetConnection(state.panel->socket);
        }
        state.ended.store(true, std::memory_order_release);
        if (m_options.panelEnded) {
            std::lock_guard lock(m_callMutex);
            m_options.panelEnded(index, state.report);
        }
    }

    std::vector<PanelReport> Snapshot()
    {
        std::vector<PanelReport> reports;
        reports.reserve(m_states.size());
        const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
        for (PanelState& state : m_states) {
            if (state.ended.load(std::memory_order_acquire)) {
                reports.push_back(state.report);
                continue;
            }
            PanelReport& report = reports.emplace_back();
            report.peer = state.report.peer;
            report.peerPort = state.report.peerPort;
            report.handed = state.shownHanded.load(std::memory_order_relaxed);
            report.acknowledged = state.shownAcknowledged.load(std::memory_order_relaxed);
            report.seconds = seconds;
        }
        return reports;
    }

    void ShowProgress()
    {
        const std::vector<PanelReport> reports = Snapshot();
        std::lock_guard lock(m_callMutex);
        m_options.progress(reports);
    }

    // One share's poll loop, until each of its panels has ended. With `coordinates`, it also
    // watches the stop request and reports progress (when no other thread does); with `zeroCopy`,
    // the system sends the file's bytes from its own cache where it can.
    void Loop(Share& share, bool coordinates, bool zeroCopy)
    {
        Clock::time_point lastRefresh = m_start;
        std::vector<net::PollEntry> fds;
        std::vector<std::size_t> polled;
        for (;;) {
            if (coordinates)
                LookAtStop();
            if (m_abort.load() != kGoOn) {
                const PanelEnd end = AbortEnd();
                for (const std::size_t index : share.panels)
                    if (m_states[index].active)
                        Finish(m_states[index], index, end);
                return;
            }
            const Clock::time_point now = Clock::now();
            // A panel that was handed the whole file is done once it acknowledged the last byte,
            // and only while the file is still the image opened.
            bool changed = false;
            for (const std::size_t index : share.panels) {
                PanelState& state = m_states[index];
                if (!state.active || state.report.handed != m_length)
                    continue;
                const bool observable = state.acknowledgementsSeen;
                if (observable && state.report.acknowledged != m_length) {
                    if (now < state.ackLookAt)
                        continue;
                    LookAtAcknowledgement(state, now);
                    if (state.report.acknowledged != m_length)
                        continue;
                }
                const std::optional<bool> unchanged = m_image.Verdict();
                if (!unchanged)
                    continue; // it waits, the others are fed, until the content is known
                if (!*unchanged) {
                    changed = true;
                    break;
                }
                Finish(state, index, observable ? PanelEnd::Acknowledged : PanelEnd::Unconfirmed);
            }
            if (changed) {
                SetFault(FileFault::Changed, 0);
                continue;
            }
            fds.clear();
            polled.clear();
            // The earliest moment something is due without an event: a stall limit, a look at the
            // acknowledgements, the progress, the stop request.
            std::optional<Clock::time_point> due;
            const auto dueBy = [&due](Clock::time_point at) { due = due ? std::min(*due, at) : at; };
            for (const std::size_t index : share.panels) {
                PanelState& state = m_states[index];
                if (!state.active)
                    continue;
                const bool sending = state.report.handed < m_length;
                fds.push_back({state.panel->socket.Fd(),
                               static_cast<short>((sending ? net::kPollOut : 0) | (state.readOpen ? net::kPollIn : 0)),
                               0});
                polled.push_back(index);
                if (state.report.acknowledged != m_length)
                    dueBy(state.lastProgress + m_options.stallLimit);
                // Where acknowledgements cannot be counted, nothing is looked at: the panel waits for the verdict.
                if (!sending && state.acknowledgementsSeen && state.report.acknowledged != m_length)
                    dueBy(state.ackLookAt);
            }
            if (polled.empty())
                return;
            if (m_options.progress)
                dueBy(lastRefresh + m_options.progressEvery);
            if (coordinates || !share.wake.Valid())
                dueBy(now + kStopSlice);
            if (share.wake.Valid())
                fds.push_back({share.wake.Handle(), net::kPollIn, 0});
            const int ready = net::Poll(fds, due ? net::PollTimeout(*due) : -1);
            if (ready < 0 && net::LastSocketError() != net::SocketError::Interrupted) {
                // Nothing more can be known of these panels: none of them may take its image for whole.
                {
                    std::lock_guard lock(m_faultMutex);
                    m_pollError = net::LastSocketErrorCode();
                }
                for (const std::size_t index : polled)
                    Finish(m_states[index], index, PanelEnd::Failed);
                return;
            }
            if (ready > 0 && share.wake.Valid() && (fds.back().revents & net::kPollIn) != 0)
                share.wake.Clear();
            const Clock::time_point passTime = Clock::now();
            for (std::size_t k = 0; k < polled.size(); ++k) {
                const std::size_t index = polled[k];
                PanelState& state = m_states[index];
                const short events = ready > 0 ? fds[k].revents : short{0};
                Serve(state, index, events, passTime, zeroCopy);
                if (m_abort.load() != kGoOn)
                    break;
                // A panel that has taken and acknowledged nothing for the stall limit has stopped reading;
                // one that acknowledged everything only waits for the content check.
                if (state.active && state.report.acknowledged != m_length &&
                    passTime - state.lastProgress >= m_options.stallLimit) {
                    UpdateAcknowledged(state, passTime);
                    if (passTime - state.lastProgress >= m_options.stallLimit)
                        Finish(state, index, PanelEnd::Stalled);
                }
            }
            if (m_options.progress && passTime - lastRefresh >= m_options.progressEvery) {
                lastRefresh = passTime;
                for (const std::size_t index : share.panels)
                    if (m_states[index].active)
                        UpdateAcknowledged(m_states[index], passTime);
                if (coordinates)
                    ShowProgress();
            }
        }
    }

    // What the poll said of one panel: its text read and dropped, its next bytes sent.
    void Serve(PanelState& state, std::size_t index, short events, Clock::time_point passTime, bool zeroCopy)
    {
        if ((events & (net::kPollIn | net::kPollErr | net::kPollHup)) != 0 && state.readOpen) {
            // What a panel says is not shown here; reading it keeps its side flowing.
            std::uint8_t scratch[4096];
            const long n = state.panel->socket.ReceiveNow(scratch);
            const net::SocketError error = n < 0 ? net::LastSocketError() : net::SocketError::None;
            if (n == 0) {
                state.readOpen = false; // it shut its sending side and may still read
            } else if (n < 0 && error != net::SocketError::WouldBlock && error != net::SocketError::Interrupted) {
                Finish(state, index, error == net::SocketError::Reset ? PanelEnd::Reset : PanelEnd::Closed);
                return;
            }
        } else if ((events & net::kPollErr) != 0) {
            const int error = state.panel->socket.PendingError();
            Finish(state, index, net::ErrorKind(error) == net::SocketError::Reset ? PanelEnd::Reset : PanelEnd::Closed);
            return;
        }
        if ((events & (net::kPollOut | net::kPollErr | net::kPollHup)) == 0 || state.report.handed >= m_length)
            return;
        // A buffer the link emptied while the feed was away holds too little for it.
        if (state.sendBuffer < kPanelSendBufferMax && state.report.handed > 0 &&
            state.panel->socket.UnacknowledgedBytes() == 0) {
            state.sendBuffer *= 2;
            state.panel->socket.SetSendBuffer(state.sendBuffer);
        }
        for (int pass = 0; pass < kSendsPerPass && state.active; ++pass) {
            long n = net::kSendFileUnsupported;
            if (zeroCopy && state.zeroCopy) {
                // No copy through this process, and no block of memory per panel.
                int readError = 0;
                const auto count =
                    static_cast<std::size_t>(std::min<std::uint64_t>(kFeedBlockSize, m_length - state.report.handed));
                n = state.panel->socket.SendFileNow(m_file.Fd(), state.report.handed, count, readError);
                if (n == 0 || n == net::kSendFileReadFailed) {
                    SetFault(n == 0 ? FileFault::EndedEarly : FileFault::ReadFailed, readError);
                    return;
                }
                state.zeroCopy = n != net::kSendFileUnsupported;
            }
            if (n == net::kSendFileUnsupported) {
                FileFault fault = FileFault::None;
                int readError = 0;
                const std::span<const std::uint8_t> bytes =
                    state.block.At(m_file, state.report.handed, fault, readError);
                if (bytes.empty()) {
                    SetFault(fault, readError);
                    return;
                }
                n = state.panel->socket.SendNow(bytes);
            }
            if (n > 0) {
                state.report.handed += static_cast<std::uint64_t>(n);
                state.shownHanded.store(state.report.handed, std::memory_order_relaxed);
                state.lastProgress = passTime;
                if (state.report.handed == m_length) {
                    // Its reads of the file are over: the content check may begin.
                    m_image.Start();
                    state.block.Release();
                    // Where the system keeps no such count the panel is handed off without the claim.
                    state.acknowledgementsSeen =
                        state.panel->socket.UnacknowledgedBytes() != net::kUnacknowledgedUnobservable;
                    state.ackLookedAt = passTime;
                    state.ackLookedBytes = state.report.acknowledged;
                    state.ackLookAt = passTime + kAckLookMin;
                    return;
                }
                continue;
            }
            const net::SocketError error = net::LastSocketError();
            if (n < 0 && error == net::SocketError::Interrupted)
                continue;
            if (n < 0 && error == net::SocketError::WouldBlock)
                return;
            Finish(state, index, error == net::SocketError::Reset ? PanelEnd::Reset : PanelEnd::Closed);
        }
    }

    FeedResult Finalize()
    {
        FeedResult result;
        result.stopped = m_abort.load() == kStopped;
        {
            std::lock_guard lock(m_faultMutex);
            result.fault = m_fault;
            result.error = m_fault != FileFault::None ? m_error : m_pollError;
        }
        // A writer that ignored the locks is caught here rather than reported as success.
        if (result.fault == FileFault::None && !result.stopped && !m_image.Unchanged())
            result.fault = FileFault::Changed;
        // What a panel acknowledged is the file's first bytes while the file is unchanged: each
        // digest is made once per length afterwards, not once per panel while sending. A file that
        // failed or changed leaves what was acknowledged unknown, and the digests empty.
        const bool unchanged = result.fault == FileFault::None && m_file.Unchanged();
        // Unconfirmed: nothing is known to have been acknowledged, so no digest is given.
        for (PanelState& state : m_states)
            state.report.sha256 = unchanged && state.report.end != PanelEnd::Unconfirmed
                                      ? DigestOf(state.report.acknowledged)
                                      : QByteArray();
        if (unchanged)
            result.sha256 = DigestOf(m_length);
        for (const PanelState& state : m_states)
            result.panels.push_back(state.report);
        if (m_options.progress)
            m_options.progress(result.panels);
        return result;
    }

    const FirmwareFile& m_file;
    const FeedOptions& m_options;
    const std::uint64_t m_length;
    const Clock::time_point m_start;
    std::vector<PanelState> m_states;
    std::unique_ptr<ImageCheck> m_ownCheck;
    ImageCheck& m_image;
    std::vector<std::unique_ptr<Share>> m_shares;
    std::atomic<int> m_abort{kGoOn};
    std::mutex m_faultMutex;
    FileFault m_fault = FileFault::None;
    int m_error = 0;
    int m_pollError = 0;
    std::mutex m_digestMutex;
    std::map<std::uint64_t, QByteArray> m_digests;
    std::mutex m_callMutex; // panelEnded and progress one at a time
    std::mutex m_runningMutex;
    std::condition_variable m_runningChanged;
    std::size_t m_running = 0;
};

} // namespace

FeedResult FeedFirmware(const FirmwareFile& file, std::span<FeedPanel> panels, const FeedOptions& options)
{
    return FeedRun(file, panels, options).Run();
}

} // namespace tarnel::delivery
