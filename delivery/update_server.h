#pragma once

#include "net/socket.h"

#include <QByteArray>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class QSocketNotifier;
struct sockaddr_in;

namespace delivery {

inline constexpr std::uint16_t kUpdatePort = 6000;
inline constexpr int kListenBacklog = 5;
// What one receive pass reads, and so the longest status line a client's text gives.
inline constexpr int kReceiveBufferSize = 50;
// A send to a panel that takes no byte for this long fails, and so do all
// later sends to it: the panel has stopped reading.
inline constexpr std::chrono::milliseconds kSendStallLimit{30000};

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
};

class serverSocket;

// One accepted connection. It stays in its server's list until the program
// ends, also after the peer has gone; its sends then fail.
class CClientSocket : public QObject
{
    Q_OBJECT
public:
    CClientSocket(net::Socket socket, serverSocket* server);
    ~CClientSocket() override;

    // Hands the whole buffer to the connection before it returns; while it
    // waits for room the window only repaints. Length, or -1 when the connection failed.
    int Send(const std::uint8_t* buffer, int length);
    // Reads what waits, without waiting: the count read, 0 when the peer has
    // closed, -1 when nothing waits or the connection failed.
    int Receive(std::uint8_t* buffer, int length);

    int Fd() const { return m_socket.Fd(); }
    // True once the peer has gone or the connection failed; the descriptor is then closed.
    bool Closed() const { return m_closed; }

private:
    void OnReadable();
    void OnReceive();
    void OnClose();
    void Release();

    net::Socket m_socket;
    serverSocket* m_server;
    QSocketNotifier* m_notifier;
    bool m_closed = false;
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
// Drops every owner reference to a window that is going away.
void ForgetOwner(ServerOwner* owner);
// Closes every server and client; for the end of the process and of a test.
void CloseAllServers();

} // namespace delivery
