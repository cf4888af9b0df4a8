#pragma once

#include "device.h"
#include "options.h"

#include "net/socket.h"

#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::pcssim {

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
    // Serves until SIGINT or SIGTERM arrives on `signalFd`, then stops every thread.
    void Run(int signalFd);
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
    void Session(int id, net::Socket socket, const std::string& peer);
    bool SendReply(net::Socket& socket, const std::vector<std::uint8_t>& reply);
    void FinishLogin(int connection, std::span<const std::uint8_t> bytes);
    void Panel(int id, net::Ipv4 target);
    net::Socket ConnectPanel(int id, const net::Ipv4& target, std::string& local);
    // Sleeps for `span`; false when the simulator is stopping.
    bool Wait(std::chrono::milliseconds span) const;
    bool Stopping() const;

    Options m_options;
    std::unique_ptr<Device> m_device;
    net::Socket m_listener;
    int m_stopFd = -1;

    mutable std::mutex m_mutex;
    bool m_stopping = false;
    struct Worker
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> m_threads;
    int m_connections = 0;
    int m_panelCount = 0;
    std::vector<LoginRecord> m_logins;
    std::vector<PanelRecord> m_panels;
};

} // namespace tarnel::pcssim
