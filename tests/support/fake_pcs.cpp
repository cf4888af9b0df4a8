#include "fake_pcs.h"

#include "loopback.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace testing_support {

FakePcs::FakePcs(const std::string& address, std::uint16_t port)
{
    // Tests never reach another host.
    if (address.rfind("127.", 0) != 0)
        return;
    m_listener = ListenOn(address, port);
    if (!m_listener.Valid())
        return;
    m_port = LocalPort(m_listener);
    m_thread = std::thread([this] { Run(); });
}

FakePcs::~FakePcs()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void FakePcs::Script(std::vector<std::vector<std::uint8_t>> replies)
{
    std::lock_guard lock(m_mutex);
    for (auto& reply : replies)
        m_script.push_back(std::move(reply));
}

std::vector<std::array<std::uint8_t, 12>> FakePcs::Requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int FakePcs::Connections() const
{
    std::lock_guard lock(m_mutex);
    return m_connections;
}

bool FakePcs::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
}

void FakePcs::Run()
{
    struct Client
    {
        net::Socket socket;
        std::vector<std::uint8_t> pending;
    };
    std::vector<Client> clients;

    while (!m_stop) {
        std::vector<pollfd> fds{{m_listener.Fd(), POLLIN, 0}};
        for (const Client& c : clients)
            fds.push_back({c.socket.Fd(), POLLIN, 0});
        // A short tick so that the destructor's stop is seen soon.
        if (::poll(fds.data(), fds.size(), 20) <= 0)
            continue;

        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            Client& c = clients[i - 1];
            std::uint8_t chunk[512];
            const ssize_t n = ::recv(c.socket.Fd(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) {
                c.socket.Close();
                continue;
            }
            c.pending.insert(c.pending.end(), chunk, chunk + n);
            while (c.pending.size() >= 12) {
                std::array<std::uint8_t, 12> request{};
                std::copy_n(c.pending.begin(), 12, request.begin());
                c.pending.erase(c.pending.begin(), c.pending.begin() + 12);
                std::vector<std::uint8_t> reply;
                {
                    std::lock_guard lock(m_mutex);
                    m_requests.push_back(request);
                    if (m_nextReply < m_script.size())
                        reply = m_script[m_nextReply++];
                }
                m_arrived.notify_all();
                if (!reply.empty())
                    SendAll(c.socket, reply);
            }
        }
        std::erase_if(clients, [](const Client& c) { return !c.socket.Valid(); });

        if (fds[0].revents & POLLIN) {
            net::Socket accepted = AcceptOne(m_listener, std::chrono::milliseconds(0));
            if (accepted.Valid()) {
                clients.push_back({std::move(accepted), {}});
                std::lock_guard lock(m_mutex);
                ++m_connections;
            }
        }
    }
}

} // namespace testing_support
