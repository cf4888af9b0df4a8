#pragma once

#include "net/socket.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A stand-in PCS on a loopback address. A thread accepts connections and takes
// every 12 bytes that a connection sends as one request; each request gets the
// next reply of the script (shared by all connections), or silence once the
// script is used up or when the scripted reply is empty.
class FakePcs
{
public:
    // Listens on address:port; port 0 picks a free one. Only 127.0.0.0/8 addresses are accepted.
    explicit FakePcs(const std::string& address, std::uint16_t port = 502);
    ~FakePcs();
    FakePcs(const FakePcs&) = delete;
    FakePcs& operator=(const FakePcs&) = delete;

    bool Listening() const { return m_listener.Valid(); }
    std::uint16_t Port() const { return m_port; }

    // Appends replies to the script, in the order the requests will come.
    void Script(std::vector<std::vector<std::uint8_t>> replies);

    std::vector<std::array<std::uint8_t, 12>> Requests() const;
    int Connections() const;

    // True once at least `count` requests have arrived, false when `limit` passed first.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const;

private:
    void Run();

    net::Socket m_listener;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<std::vector<std::uint8_t>> m_script;
    std::size_t m_nextReply = 0;
    std::vector<std::array<std::uint8_t, 12>> m_requests;
    int m_connections = 0;
    std::thread m_thread;
};

} // namespace testing_support
