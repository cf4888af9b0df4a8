#pragma once

#include "firmware_transfer.h"
#include "image.h"
#include "net/file.h"
#include "net/ipv4.h"
#include "panel_end.h"
#include "panel_listeners.h"
#include "panel_report.h"
#include "update_constants.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace tarnel::delivery {

struct FeedResult
{
    std::vector<PanelReport> panels; // in the order the panels were given
    FileFault fault = FileFault::None;
    int error = 0;        // errno for ReadFailed
    bool stopped = false; // the stop flag ended the feed
    QByteArray sha256;    // hex digest of the whole file as fed; empty when it failed or changed
};

// Whether the file is still the image opened: its size and modification time as at the open, and
// (when the digest at the open is known) its content. The content is hashed once, beside the feed (a
// BackgroundDigest), from the first Start() on; from then on the file counts as that content for as long as
// its size and its times, the change time that no program can set back included, stay as they
// were when the hash began. One check serves every feed of a rollout, so the file is hashed once
// however many groups go out. Safe to use from several threads.
class ImageCheck
{
public:
    ImageCheck(const FirmwareFile& file, QByteArray expectedSha256);
    ~ImageCheck();
    ImageCheck(const ImageCheck&) = delete;
    ImageCheck& operator=(const ImageCheck&) = delete;

    // Starts hashing the content, once.
    void Start();
    // True or false once known; nothing while the content is still being hashed.
    std::optional<bool> Verdict();
    // The verdict, waiting for the hash when it runs.
    bool Unchanged();
    // Called once the hash is done (from its thread), so that a wait for the verdict can end at
    // once; an empty function clears it.
    void OnHashed(std::function<void()> hashed);
    // How often the content was read for the check: 0 or 1.
    int Hashes() const { return m_hashes.load(); }

private:
    bool StatusAsHashed() const;

    const FirmwareFile& m_file;
    const QByteArray m_expected;
    std::mutex m_mutex;
    bool m_started = false;
    std::function<void()> m_onHashed;
    std::optional<net::FileStatus> m_hashedStatus; // the file's status when the hash began
    std::atomic<int> m_hashes{0};
    BackgroundDigest m_digest; // last: stopped and joined before the rest goes
};

struct FeedOptions
{
    // A panel that takes no byte for this long is dropped (see ReadPanelStallLimit).
    std::chrono::milliseconds stallLimit = kSendStallLimit;
    // The SHA-256 (hex) of the file at its open; when given, a panel's image is checked against
    // it before the panel is let go, so that a file rewritten in place is never ended cleanly.
    QByteArray expectedSha256 = {};
    // Called once per panel, at its end (with its index), while the others go on.
    std::function<void(std::size_t, const PanelReport&)> panelEnded = {};
    // Polled between passes; true ends the feed.
    std::function<bool()> stop = {};
    // Called about every `progressEvery` and once at the end with every panel's state so far.
    std::function<void(std::span<const PanelReport>)> progress = {};
    std::chrono::milliseconds progressEvery{200};
    // The content check to use, shared by the feeds of one rollout; when null the feed makes its
    // own from `expectedSha256` (then `expectedSha256` must be the check's digest).
    ImageCheck* imageCheck = nullptr;
    // How many threads feed the panels, each its own poll loop over a share of them; 0 picks one
    // per panel up to the processors' count, at most kMaxFeedThreads.
    std::size_t threads = 0;
};

inline constexpr std::size_t kMaxFeedThreads = 8;

// Feeds the whole file to every panel at once, each at its own pace, with
// non-blocking sends: one slow or dead panel never holds the others back.
// The panels are shared among a few threads, each polling its own; calls of
// `panelEnded` and `progress` never overlap, but come from any of them.
// Each panel reads the file at its own position, one block at a time, so the
// memory used never grows with the file or with the distance between the
// fastest and the slowest panel. A panel is done when it has acknowledged the
// last byte and the file is still the one opened; then, and only then, its
// connection is closed cleanly, at once. A panel cut short (stalled, reset,
// stopped, file failed or changed) is reset, so that it never sees a clean end
// of stream it could take for a whole image.
FeedResult FeedFirmware(const FirmwareFile& file, std::span<FeedPanel> panels, const FeedOptions& options);

} // namespace tarnel::delivery
