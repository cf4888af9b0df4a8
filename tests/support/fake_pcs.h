#pragma once

#include "net/socket.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::testing_support {

// A stand-in PCS on a loopback address. A thread accepts connections and takes
// every 12 bytes that a connection sends as one request; each request gets the
// next reply of the script (shared by all connections), or silence once the
// script is used up or when the scripted reply is empty. A reply may also come
// late, one byte at a time, or with the connection closed or reset after it.
class FakePcs
{
public:
    using Clock = std::chrono::steady_clock;

    enum class After
    {
        Stay,  // the connection stays open
        Close, // orderly close once the bytes are out
        Reset  // reset once the bytes are out
    };

    struct Reply
    {
        std::vector<std::uint8_t> bytes; // empty: silence
        std::chrono::milliseconds delay{0};
        std::chrono::milliseconds byteGap{-1}; // 0 or more: one byte at a time, this far apart
        After after = After::Stay;
    };

    // Listens on address:port; port 0 picks a free one. Only 127.0.0.0/8 addresses are accepted.
    explicit FakePcs(const std::string& address, std::uint16_t port = 502);
    ~FakePcs();
    FakePcs(const FakePcs&) = delete;
    FakePcs& operator=(const FakePcs&) = delete;

    bool Listening() const { return m_listener.Valid(); }
    std::uint16_t Port() const { return m_port; }

    // Appends replies to the script, in the order the requests will come.
    void Script(std::vector<std::vector<std::uint8_t>> replies);
    void ScriptReplies(std::vector<Reply> replies);
    // Once the script is used up, answer every request with its own bytes (an accepted write) instead of silence.
    void EchoWhenUnscripted(bool echo);

    std::vector<std::array<std::uint8_t, 12>> Requests() const;
    // When each request was complete, in the order of Requests().
    std::vector<Clock::time_point> RequestTimes() const;
    int Connections() const;
    // Connections that the tool has closed.
    int ClosedConnections() const;
    // Every byte that arrived, over all connections, in arrival order: requests and anything else.
    std::vector<std::uint8_t> Received() const;

    // True once at least `count` requests have arrived, false when `limit` passed first.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
    // True once every reply due so far has gone out whole, false when `limit` passed first.
    bool WaitUntilRepliesOut(std::chrono::milliseconds limit) const;

private:
    void Run();

    struct Outgoing
    {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
        After after = After::Stay;
    };

    net::Socket m_listener;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_outgoing{0}; // pieces of replies not yet sent
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<Reply> m_script;
    std::size_t m_nextReply = 0;
    bool m_echo = false;
    std::vector<std::array<std::uint8_t, 12>> m_requests;
    std::vector<Clock::time_point> m_requestTimes;
    int m_connections = 0;
    int m_closed = 0;
    std::vector<std::uint8_t> m_received;
    std::thread m_thread;
};

} // namespace tarnel::testing_support
