#include "update_server.h"

#include <QSocketNotifier>
#include <QTimer>

#include "net/ipv4.h"
#include "net/termination.h"

#include <algorithm>
#include <chrono>
#include <deque>

namespace tarnel::delivery {

namespace {

// How long a send, or the acknowledgement wait, looks at its connections before the window passes
// its events again.
constexpr int kSendWaitSliceMs = 1;
// Each panel connection's send buffer. Bounded, so that the acknowledgement wait after the last
// chunk is short and what a panel was handed stays close to what it read (the system grows its own
// to megabytes); the fan-out uses the same.
constexpr int kPanelSendBuffer = 256 * 1024;
// How long accepting pauses after an accept failed for want of descriptors.
constexpr int kAcceptRetryMs = 250;
// What one notification of a client of an earlier server throws away at most.
constexpr int kDropChunks = 16;

bool NothingWaits(net::SocketError error)
{
    return error == net::SocketError::WouldBlock || error == net::SocketError::Interrupted;
}

// How a connection that failed with `error` ended.
PanelEnd EndOfError(net::SocketError error)
{
    return error == net::SocketError::Reset ? PanelEnd::Reset : PanelEnd::Closed;
}

// How a connection the system reports broken ended, from its pending error (SO_ERROR).
PanelEnd EndOfBroken(int pendingError)
{
    return EndOfError(net::ErrorKind(pendingError));
}

} // namespace

CClientSocket::CClientSocket(net::Socket socket, serverSocket* server, const sockaddr_in& peer)
    : m_socket(std::move(socket)), m_server(server),
      m_notifier(new QSocketNotifier(m_socket.Fd(), QSocketNotifier::Read, this)), m_peer(peer)
{
    // Whatever ends this connection before the panel has a whole image, a crash
    // or kill -9 included, resets it.
    m_socket.SetResetOnClose(true);
    m_socket.SetSendBuffer(kPanelSendBuffer);
    connect(m_notifier, &QSocketNotifier::activated, this, &CClientSocket::OnReadable);
}

CClientSocket::~CClientSocket()
{
    m_server->Servers().ForgetQuiet(this);
}

void CClientSocket::OnReadable()
{
    // A client is told of its data once; it is told again only after a
    // receive has been made on it.
    m_notifier->setEnabled(false);
    std::uint8_t probe;
    const long n = m_socket.PeekNow({&probe, 1});
    if (n > 0) {
        OnReceive();
        // The pass read only the newest server's clients: an earlier server's
        // client would never be read or told again, and its close never seen.
        if (!m_closed && m_server != m_server->Servers().Newest())
            DropUnshownText();
    } else if (n == 0) {
        OnEndOfData();
    } else if (const net::SocketError error = net::LastSocketError(); !NothingWaits(error)) {
        Release(EndOfError(error));
    } else {
        m_notifier->setEnabled(true); // nothing waits any more: a pass already read it
    }
}

void CClientSocket::OnReceive()
{
    std::uint8_t buffer[kReceiveBufferSize] = {};
    // The pass reads the newest server's clients, whichever server accepted this one.
    serverSocket* newest = m_server->Servers().Newest();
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
        const long n = m_socket.ReceiveNow(scratch);
        if (n > 0)
            continue;
        if (n < 0 && net::LastSocketError() == net::SocketError::Interrupted)
            continue;
        if (n < 0 && net::LastSocketError() == net::SocketError::WouldBlock)
            break;
        if (n == 0)
            OnEndOfData(); // kept for a transfer that still sends through its server
        else
            Release(EndOfError(net::LastSocketError()));
        return;
    }
    m_notifier->setEnabled(true);
}

void CClientSocket::OnEndOfData()
{
    if (m_readClosed || m_closed)
        return;
    // No send ever reaches a client of an earlier server: nothing to keep it for.
    if (!m_server->Servers().ReachedBySends(m_server)) {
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
    auto& quiet = m_server->Servers().m_quiet;
    quiet.push_back(this);
    while (quiet.size() > kMaxQuietClients)
        quiet.front()->Release(); // takes itself off the list
}

void CClientSocket::Release(PanelEnd why)
{
    // The client stays listed and its sends fail, but its descriptor goes
    // back at once: a panel that reconnects in a loop must not use them up.
    const bool wasOpen = !m_closed;
    m_closed = true;
    if (wasOpen && HandedInNewestTransfer() > 0 && !m_end) {
        NoteAcknowledged(); // the count is still kept after a reset
        m_end = why;
    }
    UpdateServers& servers = m_server->Servers();
    servers.ForgetQuiet(this);
    if (m_notifier != nullptr) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    m_socket.Close();
    if (wasOpen && servers.m_transferRunning && m_server == servers.m_transferServer && m_server->Owner() != nullptr)
        m_server->Owner()->ReportClientLost(m_peer, HandedInNewestTransfer(), AcknowledgedInNewestTransfer());
}

std::uint64_t CClientSocket::HandedInNewestTransfer() const
{
    return m_transfer == m_server->Servers().m_transferNumber ? m_handed : 0;
}

std::uint64_t CClientSocket::AcknowledgedInNewestTransfer() const
{
    return m_transfer == m_server->Servers().m_transferNumber ? m_acknowledged : 0;
}

std::optional<PanelEnd> CClientSocket::EndInNewestTransfer() const
{
    return m_transfer == m_server->Servers().m_transferNumber ? m_end : std::nullopt;
}

void CClientSocket::NoteAcknowledged()
{
    if (!m_socket.Valid())
        return;
    m_acknowledged = AcknowledgedSoFar(m_handed, Unacknowledged(), m_acknowledged);
}

bool CClientSocket::Broken() const
{
    if (!m_socket.Valid())
        return true;
    net::PollEntry p{m_socket.Fd(), 0, 0};
    // Asked for nothing, a poll reports only a failure, a hang-up or an invalid socket.
    return net::Poll({&p, 1}, 0) > 0 && p.revents != 0;
}

void CClientSocket::HoldsWholeImage()
{
    m_socket.SetResetOnClose(false);
    m_acknowledged = m_handed;
    m_end = PanelEnd::Acknowledged;
}

void CClientSocket::HoldsPartOfImage()
{
    m_acknowledged = m_handed;
    m_end = PanelEnd::Partial;
}

void CClientSocket::HandedUnconfirmed()
{
    // The orderly end comes after every byte handed, whenever the connection ends.
    m_socket.SetResetOnClose(false);
    m_end = PanelEnd::Unconfirmed;
}

long CClientSocket::Unacknowledged() const
{
    if (m_server->Servers().m_acknowledgementsUnobservable && m_socket.Valid())
        return net::kUnacknowledgedUnobservable;
    return m_socket.UnacknowledgedBytes();
}

int CClientSocket::Receive(std::uint8_t* buffer, int length)
{
    if (!m_socket.Valid())
        return -1;
    if (m_readClosed)
        return 0;
    long n;
    do {
        n = m_socket.ReceiveNow({buffer, static_cast<std::size_t>(length)});
    } while (n < 0 && net::LastSocketError() == net::SocketError::Interrupted);
    const bool nothingWaits = n < 0 && net::LastSocketError() == net::SocketError::WouldBlock;
    if (n > 0 || nothingWaits)
        m_notifier->setEnabled(true);
    else if (n == 0)
        OnEndOfData();
    else
        Release(EndOfError(net::LastSocketError()));
    return n < 0 ? -1 : static_cast<int>(n);
}

int CClientSocket::Send(const std::uint8_t* buffer, int length)
{
    if (!m_socket.Valid())
        return -1;
    if (const std::uint64_t transfer = m_server->Servers().m_transferNumber; m_transfer != transfer) {
        m_transfer = transfer;
        m_handed = 0;
        m_acknowledged = 0;
        m_end.reset();
        // A new image begins: until it is whole, an end must not look clean.
        m_socket.SetResetOnClose(true);
    }
    int sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (sent < length) {
        const long n = m_socket.SendNow({buffer + sent, static_cast<std::size_t>(length - sent)});
        if (n > 0) {
            sent += static_cast<int>(n);
            m_handed += static_cast<std::uint64_t>(n);
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && net::LastSocketError() == net::SocketError::Interrupted)
            continue;
        if (n < 0 && net::LastSocketError() == net::SocketError::WouldBlock) {
            // A panel that takes nothing for so long has stopped reading: the
            // connection counts as failed, for this send and every later one.
            if (std::chrono::steady_clock::now() - lastProgress >= m_server->SendStallLimit()) {
                Release(PanelEnd::Stalled);
                return -1;
            }
            // The connection is full: wait for room in short slices, and let
            // the window pass its events between them.
            net::PollEntry p{m_socket.Fd(), net::kPollOut, 0};
            net::Poll({&p, 1}, kSendWaitSliceMs);
            if (m_server->Owner() != nullptr)
                m_server->Owner()->WhileSendWaits();
            // The events may have seen the connection fail.
            if (m_closed)
                return -1;
            continue;
        }
        // Reset or otherwise failed for good.
        Release(EndOfError(n < 0 ? net::LastSocketError() : net::SocketError::Other));
        return -1;
    }
    return length;
}

serverSocket::serverSocket(UpdateServers& servers) : m_servers(servers) {}
serverSocket::~serverSocket() = default;

bool serverSocket::Create(std::uint16_t port, const std::string& addressText)
{
    net::Socket socket = net::Socket::CreateTcp();
    if (!socket.Valid())
        return false;
    // Lets a new run bind while connections of an earlier run linger; a port
    // on which another socket listens is still refused.
    socket.SetReuseAddress();
    net::Ipv4 bytes{};
    if (!net::ParseAddressText(addressText, bytes))
        return false;
    const sockaddr_in address = net::MakeSocketAddress(bytes, port);
    // Linux lets a stream socket bind to the limited broadcast address, which
    // is no address of this computer: refuse it.
    if (address.sin_addr.s_addr == htonl(INADDR_BROADCAST))
        return false;
    if (!socket.Bind(address)) {
        m_bindError = net::LastSocketErrorCode();
        return false;
    }
    if (!socket.SetBlocking(false))
        return false;
    m_socket = std::move(socket);
    m_address = addressText;
    return true;
}

bool serverSocket::Listen(int backlog)
{
    if (!m_socket.Valid() || !m_socket.Listen(backlog))
        return false;
    m_notifier = new QSocketNotifier(m_socket.Fd(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &serverSocket::OnAccept);
    return true;
}

void serverSocket::OnAccept()
{
    sockaddr_in peer{};
    net::Socket accepted = m_socket.Accept(&peer);
    if (!accepted.Valid()) {
        const net::SocketError error = net::LastSocketError();
        if (NothingWaits(error) || error == net::SocketError::Aborted)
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
    m_clients.push_back(std::make_unique<CClientSocket>(std::move(accepted), this, peer));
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

bool serverSocket::WaitUntilAcknowledged(std::uint64_t imageLength)
{
    using Clock = std::chrono::steady_clock;
    struct Waiting
    {
        CClientSocket* client;
        long unacknowledged;
        Clock::time_point progress; // when the panel last acknowledged something
    };
    std::vector<Waiting> waiting;
    for (const auto& client : m_clients)
        if (!client->Closed() && client->HandedInNewestTransfer() > 0)
            waiting.push_back({client.get(), LONG_MAX, Clock::now()});
    while (!waiting.empty()) {
        const auto now = Clock::now();
        std::erase_if(waiting, [&](Waiting& entry) {
            CClientSocket& client = *entry.client;
            // Failed while the window passed its events: its end is known.
            if (client.Closed())
                return true;
            const long left = client.Unacknowledged();
            if (left == 0) {
                if (client.HandedInNewestTransfer() == imageLength)
                    client.HoldsWholeImage();
                else
                    client.HoldsPartOfImage();
                return true;
            }
            // Where nothing can be counted, handed is all that is known: the panel keeps its
            // connection, which never resets from here on, unless it has failed already.
            if (left == net::kUnacknowledgedUnobservable) {
                if (client.Broken())
                    client.Release(EndOfBroken(client.PendingError()));
                else
                    client.HandedUnconfirmed();
                return true;
            }
            // A panel that resets has lost what it had not acknowledged; one that
            // acknowledges nothing for so long has stopped reading.
            if (left < 0 || client.Broken()) {
                client.Release(EndOfBroken(client.PendingError()));
                return true;
            }
            client.NoteAcknowledged();
            if (left < entry.unacknowledged) {
                entry.unacknowledged = left;
                entry.progress = now;
            } else if (now - entry.progress >= m_sendStallLimit) {
                client.Release(PanelEnd::Stalled);
                return true;
            }
            return false;
        });
        if (waiting.empty())
            break;
        // Nothing tells of an acknowledgement: look again shortly, the window's events passed
        // in between. A reset ends the wait at once.
        std::vector<net::PollEntry> fds;
        fds.reserve(waiting.size());
        for (const Waiting& entry : waiting)
            fds.push_back({entry.client->Fd(), 0, 0});
        net::Poll(fds, kSendWaitSliceMs);
        if (m_owner != nullptr)
            m_owner->WhileSendWaits();
    }
    return m_clients.empty() || !m_clients.back()->Closed();
}

bool serverSocket::AnyUnconfirmed() const
{
    return std::any_of(m_clients.begin(), m_clients.end(),
                       [](const auto& client) { return client->EndInNewestTransfer() == PanelEnd::Unconfirmed; });
}

UpdateServers::UpdateServers(ServerOwner* owner) : m_owner(owner) {}

UpdateServers::~UpdateServers()
{
    CloseAll();
}

serverSocket* UpdateServers::NewServer()
{
    m_servers.push_back(std::make_unique<serverSocket>(*this));
    m_newest = m_servers.back().get();
    m_newest->SetOwner(m_owner);
    return m_newest;
}

StartOutcome UpdateServers::Start(const std::string& addressText, bool restart, std::chrono::milliseconds stallLimit)
{
    if (restart && m_newest != nullptr && m_newest->IsListening() && m_newest->Address() == addressText)
        return StartOutcome::AlreadyServing;
    serverSocket* server = NewServer();
    server->SetSendStallLimit(stallLimit);
    if (!server->Create(kUpdatePort, addressText))
        return StartOutcome::CreateFailed;
    if (!server->Listen(kListenBacklog))
        return StartOutcome::ListenFailed;
    return StartOutcome::Started;
}

std::vector<PanelReport> UpdateServers::NewestTransferPanels(PanelEnd unfinished) const
{
    std::vector<PanelReport> panels;
    if (m_transferServer == nullptr)
        return panels;
    for (const auto& client : m_transferServer->Clients()) {
        const std::uint64_t handed = client->HandedInNewestTransfer();
        if (client->Closed() && handed == 0)
            continue; // gone before that transfer
        const std::optional<PanelEnd> end = client->EndInNewestTransfer();
        PanelReport& panel = panels.emplace_back();
        panel.peer = net::AddressOf(client->Peer());
        panel.peerPort = ntohs(client->Peer().sin_port);
        panel.handed = handed;
        panel.acknowledged = client->AcknowledgedInNewestTransfer();
        panel.end = end ? *end : (client->Closed() ? PanelEnd::Closed : unfinished);
    }
    return panels;
}

void UpdateServers::CloseAll()
{
    m_newest = nullptr;
    m_transferServer = nullptr;
    m_quiet.clear();
    m_servers.clear();
}

bool UpdateServers::ReachedBySends(const serverSocket* server) const
{
    return server == m_newest || (m_transferRunning && server == m_transferServer);
}

void UpdateServers::ForgetQuiet(CClientSocket* client)
{
    std::erase(m_quiet, client);
}

TransferScope::TransferScope(serverSocket& server) : m_servers(server.Servers())
{
    m_servers.m_transferRunning = true;
    m_servers.m_transferServer = &server;
    ++m_servers.m_transferNumber;
}

TransferScope::~TransferScope()
{
    m_servers.m_transferRunning = false;
}

void EndOnTerminationSignals()
{
    // The default action ends the process at once; the system then closes every
    // connection as its linger setting says, which needs nothing of a handler.
    net::EndOnTermination();
}

} // namespace tarnel::delivery
