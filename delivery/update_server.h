#pragma once

#include "net/socket.h"
#include "panel_end.h"
#include "panel_report.h"
#include "update_constants.h"

#include <QByteArray>
#include <QObject>

#include "net/socket_address.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSocketNotifier;

namespace tarnel::delivery {

// What one receive pass reads, and so the longest status line a client's text gives.
inline constexpr int kReceiveBufferSize = 50;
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
    // Called about once a millisecond while a send waits for room in a connection, and while
    // the transfer waits for the panels' acknowledgement: the window passes its events here
    // (timers, paint, input, accessibility, clients that join or send), as it does between
    // chunks. A client may fail meanwhile; the wait sees it. Without an owner the send just waits.
    virtual void WhileSendWaits() {}
    // A client of the server being sent to failed while a transfer ran,
    // after it had been handed `handed` bytes of it and was seen to acknowledge `acknowledged` of those.
    virtual void ReportClientLost(const sockaddr_in& /*peer*/, std::uint64_t /*handed*/, std::uint64_t /*acknowledged*/)
    {
    }
};

class serverSocket;
class UpdateServers;

// One accepted connection. It stays in its server's list until the program
// ends, also after the peer has gone; its sends then fail. Until the panel
// has acknowledged a whole image, its connection resets when it is closed, also
// by the system when the program dies: the panel never sees a clean end of a cut image.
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

    net::SocketHandle Fd() const { return m_socket.Fd(); }
    const sockaddr_in& Peer() const { return m_peer; }
    // True once the connection failed, or was closed to keep descriptors free;
    // the descriptor is then closed and sends fail.
    bool Closed() const { return m_closed; }
    // True once the panel has stopped sending (end of data): nothing more is
    // read from it, but it still receives.
    bool ReadClosed() const { return m_readClosed; }
    // The bytes the newest transfer handed to this client; 0 when it took no part.
    std::uint64_t HandedInNewestTransfer() const;
    // Of those, the bytes the panel was last seen to have acknowledged.
    std::uint64_t AcknowledgedInNewestTransfer() const;
    // How its part of the newest transfer ended, once that is known: it acknowledged the whole
    // image or only the part it joined for, or its connection failed; nothing while it is still open
    // without either, or when it took no part.
    std::optional<PanelEnd> EndInNewestTransfer() const;
    // Looks at what the panel has acknowledged so far (while the connection can still tell).
    void NoteAcknowledged();
    // Bytes handed over that the panel has not acknowledged yet; -1 when that cannot be told now,
    // net::kUnacknowledgedUnobservable where the system keeps no such count.
    long Unacknowledged() const;
    int PendingError() const { return m_socket.PendingError(); }
    // True once the connection has failed (reset by the panel) without a send having told.
    bool Broken() const;
    // The panel has acknowledged a whole image: from now on its connection ends cleanly.
    void HoldsWholeImage();
    // The panel has acknowledged everything it was handed, which was less than the image.
    void HoldsPartOfImage();
    // It was handed every byte, and this system cannot tell what it acknowledged: the connection
    // stays open and ends as a whole image's does (never reset), so every byte handed reaches it.
    void HandedUnconfirmed();
    // Closes the connection, which ended as `why` says; its sends fail from then on.
    void Release(PanelEnd why = PanelEnd::Closed);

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
    std::uint64_t m_acknowledged = 0;
    std::optional<PanelEnd> m_end;
};

// The listening socket on port 6000 and the clients it accepted; one of the
// window's update servers.
class serverSocket : public QObject
{
    Q_OBJECT
public:
    explicit serverSocket(UpdateServers& servers);
    ~serverSocket() override;

    UpdateServers& Servers() const { return m_servers; }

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
    // After the last bytes of a transfer were handed over: waits, while the window
    // only repaints, until every client still connected that the transfer handed
    // bytes to has acknowledged all of them, or has failed (reset, or no progress
    // for the stall limit: it is then released and reported lost). A client that
    // acknowledged `imageLength` bytes holds a whole image. As the send pass, the
    // result is the last client's: false when its connection failed. Where the system
    // cannot count acknowledgements, a client is done once handed everything (see
    // CClientSocket::HandedUnconfirmed). The window passes its events throughout.
    bool WaitUntilAcknowledged(std::uint64_t imageLength);
    // True when a client of the newest transfer ended it unconfirmed.
    bool AnyUnconfirmed() const;

    int AcceptCount() const { return m_acceptCount; }
    // The error of a bind that Create could not make; 0 when it made it.
    int BindError() const { return m_bindError; }
    // Accepts that failed for a reason other than a connection gone before it was taken.
    int FailedAccepts() const { return m_failedAccepts; }
    std::chrono::milliseconds SendStallLimit() const { return m_sendStallLimit; }
    void SetSendStallLimit(std::chrono::milliseconds limit) { m_sendStallLimit = limit; }
    const std::vector<std::unique_ptr<CClientSocket>>& Clients() const { return m_clients; }
    bool IsListening() const { return m_notifier != nullptr; }
    net::SocketHandle Fd() const { return m_socket.Fd(); }

private:
    void OnAccept();

    UpdateServers& m_servers;
    net::Socket m_socket;
    std::string m_address;
    QSocketNotifier* m_notifier = nullptr;
    std::vector<std::unique_ptr<CClientSocket>> m_clients;
    ServerOwner* m_owner = nullptr;
    int m_acceptCount = 0;
    int m_bindError = 0;
    int m_failedAccepts = 0;
    std::chrono::milliseconds m_sendStallLimit = kSendStallLimit;
};

enum class StartOutcome
{
    Started,
    AlreadyServing, // a restart where the newest server already listens: that one is kept
    CreateFailed,   // the new server is the newest, unbound
    ListenFailed,   // the new server is the newest, bound and not listening
};

// The update servers of one window: the newest, which the transfer and the
// receive pass use, and the earlier ones a restart leaves listening with their
// clients; the clients that have stopped sending; the newest transfer. The
// window owns it; destroying it closes every server and client, each
// connection as its linger says (see CClientSocket).
class UpdateServers
{
public:
    explicit UpdateServers(ServerOwner* owner = nullptr);
    ~UpdateServers();
    UpdateServers(const UpdateServers&) = delete;
    UpdateServers& operator=(const UpdateServers&) = delete;

    // The newest server, null until the first start. Every start makes a new
    // one; the older ones keep listening and keep their clients.
    serverSocket* Newest() const { return m_newest; }
    // Makes a server, the newest from now on, with this set's owner.
    serverSocket* NewServer();
    // "Start update server", or its restart by the password worker: a new server
    // on port 6000 at the address text. A second pass that settles on the address
    // already served keeps that server and its panels: a new one could not bind
    // there, and would take the transfer away from the panels that joined.
    StartOutcome Start(const std::string& addressText, bool restart,
                       std::chrono::milliseconds stallLimit = kSendStallLimit);

    // Every client of the newest transfer's server that the transfer handed
    // bytes to, or that is still connected, in accept order. A client still
    // connected whose end is not known (see CClientSocket::EndInNewestTransfer)
    // ended as `unfinished`: the transfer stopped before it had the image. Neither timed nor
    // digested here: `seconds` is 0 and `sha256` empty.
    std::vector<PanelReport> NewestTransferPanels(PanelEnd unfinished = PanelEnd::Stopped) const;

    // Closes every server and client, as at the end of the window.
    void CloseAll();

    // For tests: the panel connections answer as on a system that keeps no count of what a
    // panel acknowledged (Wine, Windows before 10 1703).
    void PretendAcknowledgementsUnobservable(bool on) { m_acknowledgementsUnobservable = on; }

private:
    friend class CClientSocket;
    friend class TransferScope;

    // Sends reach the clients of the newest server, and of a running transfer's server.
    bool ReachedBySends(const serverSocket* server) const;
    void ForgetQuiet(CClientSocket* client);

    ServerOwner* m_owner;
    std::vector<std::unique_ptr<serverSocket>> m_servers;
    serverSocket* m_newest = nullptr;
    // Clients that have stopped sending but still receive, oldest first.
    std::deque<CClientSocket*> m_quiet;
    // The newest transfer: its number, whether it runs, and the server it sends through.
    bool m_transferRunning = false;
    std::uint64_t m_transferNumber = 0;
    serverSocket* m_transferServer = nullptr;
    bool m_acknowledgementsUnobservable = false;
};

// While one lives, a transfer runs through `server`: its clients whose
// connection fails meanwhile are reported to its owner with the bytes this
// transfer had handed them.
class TransferScope
{
public:
    explicit TransferScope(serverSocket& server);
    ~TransferScope();
    TransferScope(const TransferScope&) = delete;
    TransferScope& operator=(const TransferScope&) = delete;

private:
    UpdateServers& m_servers;
};

// From now on SIGTERM, SIGINT and SIGHUP end the process, also when it was
// started with them ignored. Every panel connection then ends as its own
// setting says (see CClientSocket): with a reset unless it holds a whole image.
// No handler runs, so none needs to reach a server or a panel.
void EndOnTerminationSignals();

} // namespace tarnel::delivery
