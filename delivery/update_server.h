#pragma once

#include "net/socket.h"

#include <QByteArray>
#include <QObject>

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class QSocketNotifier;

namespace tarnel::delivery {

inline constexpr std::uint16_t kUpdatePort = 6000;
inline constexpr int kListenBacklog = 5;
// What one receive pass reads, and so the longest status line a client's text gives.
inline constexpr int kReceiveBufferSize = 50;
// A send to a panel that takes no byte for this long fails, and so do all
// later sends to it: the panel has stopped reading. Generous, as a panel may
// stop reading while it erases its flash; the PanelStallSeconds setting changes it.
inline constexpr std::chrono::milliseconds kSendStallLimit{120000};
// Panels that have stopped sending (end of data) keep their connection for
// sends; beyond this many the oldest is closed, so that a panel reconnecting
// in a loop cannot hold descriptors.
inline constexpr std::size_t kMaxQuietClients = 64;

// The window side of the update server: it hears of every client that joins
// and of every text the clients send.
class ServerOwner
{
public:
    virtual ~ServerOwner() = default;
    virtual void ReportClientJoined(const sockaddr_in& peer) = 0;
    virtual void ShowClientText(const QByteArray& line) = 0;
    // Called again and again while a send waits for room in a connection.
    // Only painting may run here: a client that joins or sends meanwhile is
    // handled after the send. Without an owner the send just waits.
    virtual void WhileSendWaits() {}
    // A client of the server being sent to failed while a transfer ran,
    // after it had been handed `handed` bytes of it.
    virtual void ReportClientLost(const sockaddr_in& /*peer*/, std::uint64_t /*handed*/) {}
};

class serverSocket;

// One accepted connection. It stays in its server's list until the program
// ends, also after the peer has gone; its sends then fail.
class CClientSocket : public QObject
{
    Q_OBJECT
public:
    CClientSocket(net::Socket socket, serverSocket* server, const sockaddr_in& peer);
    ~CClientSocket() override;

    // Hands the whole buffer to the connection before it returns; while it
    // waits for room the window only repaints. Length, or -1 when the connection failed.
    int Send(const std::uint8_t* buffer, int length);
    // Reads what waits, without waiting: the count read, 0 when the peer has
    // closed, -1 when nothing waits or the connection failed.
    int Receive(std::uint8_t* buffer, int length);

    int Fd() const { return m_socket.Fd(); }
    const sockaddr_in& Peer() const { return m_peer; }
    // True once the connection failed, or was closed to keep descriptors free;
    // the descriptor is then closed and sends fail.
    bool Closed() const { return m_closed; }
    // True once the panel has stopped sending (end of data): nothing more is
    // read from it, but it still receives.
    bool ReadClosed() const { return m_readClosed; }
    // The bytes the newest transfer handed to this client; 0 when it took no part.
    std::uint64_t HandedInNewestTransfer() const;
    // Closes the connection; its sends fail from then on.
    void Release();

private:
    void OnReadable();
    void OnReceive();
    void OnEndOfData();
    void DropUnshownText();

    net::Socket m_socket;
    serverSocket* m_server;
    QSocketNotifier* m_notifier;
    sockaddr_in m_peer;
    bool m_closed = false;
    bool m_readClosed = false;
    // Bytes handed over in the transfer numbered m_transfer.
    std::uint64_t m_transfer = 0;
    std::uint64_t m_handed = 0;
};

// The listening socket on port 6000 and the clients it accepted.
class serverSocket : public QObject
{
    Q_OBJECT
public:
    serverSocket();
    ~serverSocket() override;

    void SetOwner(ServerOwner* owner) { m_owner = owner; }
    ServerOwner* Owner() const { return m_owner; }

    // Makes the socket and binds it to the address text; false (and no open
    // socket) when it cannot: an address not on this computer, a port in use.
    bool Create(std::uint16_t port, const std::string& addressText);
    // The address text it was bound to; empty until Create succeeded.
    const std::string& Address() const { return m_address; }
    // Listens with the backlog; the socket stays bound when this fails.
    bool Listen(int backlog);

    // Sends the buffer to every client in accept order. 0 at once when no
    // client was ever accepted; otherwise the last client's result.
    int SendToAllClients(const std::uint8_t* buffer, int length);
    // Reads every client into the start of the same buffer, in accept order;
    // the last client's result, or 0 for an empty list.
    int ReceiveFromAllClients(std::uint8_t* buffer, int length);

    int AcceptCount() const { return m_acceptCount; }
    // Accepts that failed for a reason other than a connection gone before it was taken.
    int FailedAccepts() const { return m_failedAccepts; }
    std::chrono::milliseconds SendStallLimit() const { return m_sendStallLimit; }
    void SetSendStallLimit(std::chrono::milliseconds limit) { m_sendStallLimit = limit; }
    const std::vector<std::unique_ptr<CClientSocket>>& Clients() const { return m_clients; }
    bool IsListening() const { return m_notifier != nullptr; }
    int Fd() const { return m_socket.Fd(); }

private:
    void OnAccept();

    net::Socket m_socket;
    std::string m_address;
    QSocketNotifier* m_notifier = nullptr;
    std::vector<std::unique_ptr<CClientSocket>> m_clients;
    ServerOwner* m_owner = nullptr;
    int m_acceptCount = 0;
    int m_failedAccepts = 0;
    std::chrono::milliseconds m_sendStallLimit = kSendStallLimit;
};

// The newest update server, null until the first start. Every start makes a
// new one; the older ones keep listening and keep their clients.
extern serverSocket* g_serverSocket;

// Makes a server, stores it as the newest and sets its owner.
serverSocket* NewServer(ServerOwner* owner);

enum class StartOutcome
{
    Started,
    AlreadyServing, // a restart where the newest server already listens: that one is kept
    CreateFailed,   // the new server is the newest, unbound
    ListenFailed,   // the new server is the newest, bound and not listening
};

// "Start update server", or its restart by the password worker: a new server
// on port 6000 at the address text. A second pass that settles on the address
// already served keeps that server and its panels: a new one could not bind
// there, and would take the transfer away from the panels that joined.
StartOutcome StartServer(const std::string& addressText, bool restart, ServerOwner* owner,
                         std::chrono::milliseconds stallLimit = kSendStallLimit);

// While one lives, a transfer runs: clients of the newest server whose
// connection fails meanwhile are reported to its owner with the bytes this
// transfer had handed them.
class TransferScope
{
public:
    TransferScope();
    ~TransferScope();
    TransferScope(const TransferScope&) = delete;
    TransferScope& operator=(const TransferScope&) = delete;
};

// From now on SIGTERM, SIGINT and SIGHUP reset every panel connection before
// the process ends, so that a panel cut short sees an error and never a clean
// end of stream it could take for a whole image.
void ResetPanelsOnTermination();
// A panel of the newest server that took part in its newest transfer.
struct PanelHanded
{
    sockaddr_in peer;
    std::uint64_t bytes = 0; // handed over in that transfer
    bool lost = false;       // its connection has failed since
};
// Every client of the newest server that the newest transfer handed bytes to,
// or that is still connected, in accept order.
std::vector<PanelHanded> NewestTransferPanels();

// Drops every owner reference to a window that is going away.
void ForgetOwner(ServerOwner* owner);
// Closes every server and client; for the end of the process and of a test.
void CloseAllServers();

} // namespace tarnel::delivery
