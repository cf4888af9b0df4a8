#include "update_server.h"

#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>

namespace tarnel::delivery {

serverSocket* g_serverSocket = nullptr;

namespace {

// How long a send waits for room before the window repaints again.
constexpr int kSendWaitSliceMs = 20;
// How long accepting pauses after an accept failed for want of descriptors.
constexpr int kAcceptRetryMs = 250;
// What one notification of a client of an earlier server throws away at most.
constexpr int kDropChunks = 16;

// Servers and their clients live until the process ends.
std::vector<std::unique_ptr<serverSocket>>& AllServers()
{
    static std::vector<std::unique_ptr<serverSocket>> servers;
    return servers;
}

// Clients that have stopped sending but still receive, oldest first.
std::deque<CClientSocket*>& QuietClients()
{
    static std::deque<CClientSocket*> clients;
    return clients;
}

void ForgetQuiet(CClientSocket* client)
{
    auto& quiet = QuietClients();
    quiet.erase(std::remove(quiet.begin(), quiet.end(), client), quiet.end());
}

// The running transfer: its number, and whether one runs.
struct TransferState
{
    bool running = false;
    std::uint64_t number = 0;
};
TransferState g_transfer;

// Panel descriptors the termination handler resets, each stored plus one (0: a free slot).
constexpr std::size_t kRegistrySlots = 1024;
std::array<std::atomic<int>, kRegistrySlots> g_panelFds{};

void RegisterPanel(int fd)
{
    for (auto& slot : g_panelFds) {
        int expected = 0;
        if (slot.compare_exchange_strong(expected, fd + 1))
            return;
    }
}

void UnregisterPanel(int fd)
{
    if (fd < 0)
        return;
    for (auto& slot : g_panelFds) {
        int expected = fd + 1;
        if (slot.compare_exchange_strong(expected, 0))
            return;
    }
}

void ResetPanelsAndEnd(int signal)
{
    // Only calls that are safe in a signal handler. A linger of 0 makes the
    // end of the process reset each connection instead of closing it cleanly.
    const linger abort{1, 0};
    for (auto& slot : g_panelFds) {
        const int stored = slot.load();
        if (stored > 0)
            ::setsockopt(stored - 1, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

} // namespace

CClientSocket::CClientSocket(net::Socket socket, serverSocket* server, const sockaddr_in& peer)
    : m_socket(std::move(socket)), m_server(server),
      m_notifier(new QSocketNotifier(m_socket.Fd(), QSocketNotifier::Read, this)), m_peer(peer)
{
    RegisterPanel(m_socket.Fd());
    connect(m_notifier, &QSocketNotifier::activated, this, &CClientSocket::OnReadable);
}

CClientSocket::~CClientSocket()
{
    ForgetQuiet(this);
    UnregisterPanel(m_socket.Fd());
}

void CClientSocket::OnReadable()
{
    // A client is told of its data once; it is told again only after a
    // receive has been made on it.
    m_notifier->setEnabled(false);
    char probe;
    const ssize_t n = ::recv(m_socket.Fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        OnReceive();
        // The pass read only the newest server's clients: an earlier server's
        // client would never be read or told again, and its close never seen.
        if (!m_closed && m_server != g_serverSocket)
            DropUnshownText();
    } else if (n == 0) {
        OnEndOfData();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        Release();
    } else {
        m_notifier->setEnabled(true); // nothing waits any more: a pass already read it
    }
}

void CClientSocket::OnReceive()
{
    std::uint8_t buffer[kReceiveBufferSize] = {};
    // The pass reads the newest server's clients, whichever server accepted this one.
    serverSocket* newest = g_serverSocket;
    if (newest != nullptr)
        newest->ReceiveFromAllClients(buffer, kReceiveBufferSize);
    int length = 0;
    while (length < kReceiveBufferSize && buffer[length] != 0)
        ++length;
    if (m_server->Owner() != nullptr)
        m_server->Owner()->ShowClientText(QByteArray(reinterpret_cast<const char*>(buffer), length));
}

void CClientSocket::DropUnshownText()
{
    // Its text is never shown: only the newest server's clients are read.
    std::uint8_t scratch[4096];
    for (int i = 0; i < kDropChunks; ++i) {
        const ssize_t n = ::recv(m_socket.Fd(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // Gone: no send ever reaches a client of an earlier server.
        Release();
        return;
    }
    m_notifier->setEnabled(true);
}

void CClientSocket::OnEndOfData()
{
    if (m_readClosed || m_closed)
        return;
    // No send ever reaches a client of an earlier server: nothing to keep it for.
    if (m_server != g_serverSocket) {
        Release();
        return;
    }
    // The panel shut its sending side only: it may still be reading, so it
    // keeps its connection for sends. Its descriptor goes back when a send fails.
    m_readClosed = true;
    if (m_notifier != nullptr) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    auto& quiet = QuietClients();
    quiet.push_back(this);
    while (quiet.size() > kMaxQuietClients)
        quiet.front()->Release(); // takes itself off the list
}

void CClientSocket::Release()
{
    // The client stays listed and its sends fail, but its descriptor goes
    // back at once: a panel that reconnects in a loop must not use them up.
    const bool wasOpen = !m_closed;
    m_closed = true;
    ForgetQuiet(this);
    if (m_notifier != nullptr) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    UnregisterPanel(m_socket.Fd());
    m_socket.Close();
    if (wasOpen && g_transfer.running && m_server == g_serverSocket && m_server->Owner() != nullptr)
        m_server->Owner()->ReportClientLost(m_peer, m_transfer == g_transfer.number ? m_handed : 0);
}

std::uint64_t CClientSocket::HandedInNewestTransfer() const
{
    return m_transfer == g_transfer.number ? m_handed : 0;
}

int CClientSocket::Receive(std::uint8_t* buffer, int length)
{
    if (!m_socket.Valid())
        return -1;
    if (m_readClosed)
        return 0;
    ssize_t n;
    do {
        n = ::recv(m_socket.Fd(), buffer, static_cast<std::size_t>(length), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    const bool nothingWaits = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n > 0 || nothingWaits)
        m_notifier->setEnabled(true);
    else if (n == 0)
        OnEndOfData();
    else
        Release();
    return n < 0 ? -1 : static_cast<int>(n);
}

int CClientSocket::Send(const std::uint8_t* buffer, int length)
{
    if (!m_socket.Valid())
        return -1;
    if (m_transfer != g_transfer.number) {
        m_transfer = g_transfer.number;
        m_handed = 0;
    }
    int sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (sent < length) {
        const ssize_t n =
            ::send(m_socket.Fd(), buffer + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            m_handed += static_cast<std::uint64_t>(n);
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A panel that takes nothing for so long has stopped reading: the
            // connection counts as failed, for this send and every later one.
            if (std::chrono::steady_clock::now() - lastProgress >= m_server->SendStallLimit()) {
                Release();
                return -1;
            }
            // The connection is full: wait for room in short slices, and let
            // the window repaint between them. Nothing else runs meanwhile.
            pollfd p{m_socket.Fd(), POLLOUT, 0};
            ::poll(&p, 1, kSendWaitSliceMs);
            if (m_server->Owner() != nullptr)
                m_server->Owner()->WhileSendWaits();
            continue;
        }
        Release(); // reset or otherwise failed for good
        return -1;
    }
    return length;
}

serverSocket::serverSocket() = default;
serverSocket::~serverSocket() = default;

bool serverSocket::Create(std::uint16_t port, const std::string& addressText)
{
    net::Socket socket = net::Socket::CreateTcp();
    if (!socket.Valid())
        return false;
    // Lets a new run bind while connections of an earlier run linger; a port
    // on which another socket listens is still refused.
    const int one = 1;
    ::setsockopt(socket.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, addressText.c_str(), &address.sin_addr) != 1)
        return false;
    // Linux lets a stream socket bind to the limited broadcast address, which
    // is no address of this computer: refuse it.
    if (address.sin_addr.s_addr == htonl(INADDR_BROADCAST))
        return false;
    if (::bind(socket.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return false;
    if (!socket.SetBlocking(false))
        return false;
    m_socket = std::move(socket);
    m_address = addressText;
    return true;
}

bool serverSocket::Listen(int backlog)
{
    if (!m_socket.Valid() || ::listen(m_socket.Fd(), backlog) != 0)
        return false;
    m_notifier = new QSocketNotifier(m_socket.Fd(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &serverSocket::OnAccept);
    return true;
}

void serverSocket::OnAccept()
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(m_socket.Fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return; // the connection went away before it was taken: nothing to list
        // Out of descriptors, or another fault that would come back at once:
        // the waiting connection stays queued while accepting pauses, and is
        // taken once the fault has passed.
        ++m_failedAccepts;
        m_notifier->setEnabled(false);
        QTimer::singleShot(kAcceptRetryMs, this, [this] { m_notifier->setEnabled(true); });
        return;
    }
    ++m_acceptCount;
    m_clients.push_back(std::make_unique<CClientSocket>(net::Socket(fd), this, peer));
    if (m_owner != nullptr)
        m_owner->ReportClientJoined(peer);
}

int serverSocket::SendToAllClients(const std::uint8_t* buffer, int length)
{
    if (m_acceptCount == 0)
        return 0;
    int result = 0;
    // By index: a client may join while a send waits, and the list grows.
    for (std::size_t i = 0; i < m_clients.size(); ++i) // NOLINT(modernize-loop-convert): see above
        result = m_clients[i]->Send(buffer, length);
    return result;
}

int serverSocket::ReceiveFromAllClients(std::uint8_t* buffer, int length)
{
    int result = 0;
    for (const auto& client : m_clients)
        result = client->Receive(buffer, length);
    return result;
}

serverSocket* NewServer(ServerOwner* owner)
{
    AllServers().push_back(std::make_unique<serverSocket>());
    g_serverSocket = AllServers().back().get();
    g_serverSocket->SetOwner(owner);
    return g_serverSocket;
}

StartOutcome StartServer(const std::string& addressText, bool restart, ServerOwner* owner,
                         std::chrono::milliseconds stallLimit)
{
    const serverSocket* current = g_serverSocket;
    if (restart && current != nullptr && current->IsListening() && current->Address() == addressText)
        return StartOutcome::AlreadyServing;
    serverSocket* server = NewServer(owner);
    server->SetSendStallLimit(stallLimit);
    if (!server->Create(kUpdatePort, addressText))
        return StartOutcome::CreateFailed;
    if (!server->Listen(kListenBacklog))
        return StartOutcome::ListenFailed;
    return StartOutcome::Started;
}

std::vector<PanelHanded> NewestTransferPanels()
{
    std::vector<PanelHanded> panels;
    if (g_serverSocket == nullptr)
        return panels;
    for (const auto& client : g_serverSocket->Clients()) {
        const std::uint64_t handed = client->HandedInNewestTransfer();
        if (client->Closed() && handed == 0)
            continue; // gone before that transfer
        panels.push_back({client->Peer(), handed, client->Closed()});
    }
    return panels;
}

void ForgetOwner(ServerOwner* owner)
{
    for (const auto& server : AllServers())
        if (server->Owner() == owner)
            server->SetOwner(nullptr);
}

void CloseAllServers()
{
    g_serverSocket = nullptr;
    AllServers().clear();
    QuietClients().clear();
}

TransferScope::TransferScope()
{
    g_transfer.running = true;
    ++g_transfer.number;
}

TransferScope::~TransferScope()
{
    g_transfer.running = false;
}

void ResetPanelsOnTermination()
{
    struct sigaction action
    {
    };
    action.sa_handler = ResetPanelsAndEnd;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

} // namespace tarnel::delivery
