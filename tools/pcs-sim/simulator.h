#pragma once

#include "device.h"
#include "options.h"

#include "net/socket.h"
#include "net/termination.h"

#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::pcssim {

// Paces a panel's reads to a rate: a token bucket filled by the time that has passed, read in slices of a
// twentieth of a second's worth, so that the rate holds from a few kB/s to tens of MB/s.
class ReadPace
{
public:
    ReadPace(std::uint64_t bytesPerSecond, std::size_t largestRead);
    // How long to wait before the bucket holds one slice; zero when it does.
    std::chrono::microseconds WaitForSlice();
    // How many bytes the next read may take.
    std::size_t Allowed();
    void Take(std::uint64_t bytes);

private:
    void Refill();

    double m_rate;
    double m_slice;
    double m_capacity; // two slices: a wait that oversleeps loses nothing
    std::size_t m_largestRead;
    double m_tokens = 0;
    std::chrono::steady_clock::time_point m_filled;
};
class StopSignals;

// The whole PCS: a listener for Modbus TCP connections, one thread per
// connection, and one thread per operator panel once a login was accepted.
// Everything stops when Run sees a signal.
class Simulator
{
public:
    explicit Simulator(Options options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds the Modbus side; false with `error` set when it cannot.
    bool Listen(std::string& error);
    // Serves until a stop signal arrives, then stops every thread.
    void Run(StopSignals& stopSignals);
    // Writes, logins and panels so far.
    QJsonObject Summary() const;

private:
    struct Transfer
    {
        std::uint64_t bytes = 0;
        std::string sha256;
        double seconds = 0;
    };
    struct PanelRecord
    {
        int id = 0;
        std::string server;
        std::string local;
        std::uint64_t bytes = 0;
        std::string sha256;
        std::vector<Transfer> transfers;
        std::string end;
    };
    struct LoginRecord
    {
        int connection = 0;
        bool accepted = false;
        std::string address;
        std::size_t length = 0;
        std::string refusal;
    };

    void Spawn(std::function<void()> work);
    // `generation`: the restarts before it was opened.
    void Session(int id, net::Socket socket, const std::string& peer, std::uint64_t generation);
    bool SendReply(net::Socket& socket, const std::vector<std::uint8_t>& reply);
    // False when the login was refused: the PCS then closes the connection.
    bool FinishLogin(int connection, std::span<const std::uint8_t> bytes);
    // `again`: the panel's second connection, after its image.
    void Panel(int id, net::Ipv4 target, bool again = false);
    // `endedAtJoin` names the failure of a connection the PC took and reset before the panel saw it made.
    net::Socket ConnectPanel(int id, const net::Ipv4& target, std::string& local, std::string& endedAtJoin);
    // Sleeps for `span`; false when the simulator is stopping.
    bool Wait(std::chrono::milliseconds span) const;
    bool Stopping() const;
    // Restarts so far: a connection opened before the latest one is forgotten.
    std::uint64_t Restarts() const;
    bool Restarting() const;
    // The link is silent now (see Options::linkDrop).
    bool Silent() const;
    // At a panel's clean end: the restart, the silent link and the panel's return that follow it.
    void AfterCleanEnd(int id, const net::Ipv4& target, bool again);

    Options m_options;
    std::unique_ptr<Device> m_device;
    net::Socket m_listener;
    net::Wakeup m_stop;

    mutable std::mutex m_mutex;
    bool m_stopping = false;
    struct Worker
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> m_threads;
    int m_connections = 0;
    std::chrono::steady_clock::time_point m_downUntil; // restarting until then
    std::uint64_t m_restarts = 0;
    std::chrono::steady_clock::time_point m_silentFrom;
    std::chrono::steady_clock::time_point m_silentUntil;
    std::uint16_t m_boundPort = 0;
    int m_panelCount = 0;
    std::vector<LoginRecord> m_logins;
    std::vector<PanelRecord> m_panels;
};

} // namespace tarnel::pcssim
