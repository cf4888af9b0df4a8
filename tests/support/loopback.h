#pragma once

#include "net/ipv4.h"
#include "net/socket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Helpers for tests that talk over loopback. Every address here must be in
// 127.0.0.0/8: tests never reach another host.
namespace tarnel::testing_support {

// A listening socket on address:port (SO_REUSEADDR); invalid when the bind or listen fails.
net::Socket ListenOn(const std::string& address, std::uint16_t port, int backlog = 5);

// A blocking client connection to address:port, or an invalid socket.
net::Socket ConnectTo(const std::string& address, std::uint16_t port);

// A blocking client connection to server:port from a chosen source address, or an invalid socket. A
// small `receiveBuffer` (bytes; 0 keeps the default) makes a reader that stalls block the sender soon.
net::Socket ConnectFrom(const net::Ipv4& source, const net::Ipv4& server, std::uint16_t port, int receiveBuffer = 0);

// A device that never completes a handshake: a listener on address:port (0: any port) whose accept
// queue is full, so that further handshakes go unanswered for as long as this lives.
struct UnansweringListener
{
    net::Socket listener;
    std::vector<net::Socket> fillers;
    bool Valid() const { return listener.Valid() && !fillers.empty(); }
};
UnansweringListener ListenWithoutAnswering(const std::string& address, std::uint16_t port);

// Accepts one pending connection, waiting at most `limit`; invalid on time-out.
net::Socket AcceptOne(const net::Socket& listener, std::chrono::milliseconds limit);

// Reads until `count` bytes arrived, the peer closed or `limit` passed.
std::vector<std::uint8_t> ReadBytes(net::Socket& socket, std::size_t count, std::chrono::milliseconds limit);

// Sends every byte (blocking); false when the connection failed.
bool SendAll(net::Socket& socket, const std::vector<std::uint8_t>& bytes);
bool SendAll(net::Socket& socket, const std::string& text);

// Runs the Qt event loop until `done` holds or `limit` passes; returns `done()`.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs the Qt event loop for `span`.
void PumpFor(std::chrono::milliseconds span);

// The port a socket is bound to.
std::uint16_t LocalPort(const net::Socket& socket);

// Closes the socket so that the peer sees a reset instead of an orderly close.
void CloseWithReset(net::Socket& socket);

// True when this process may bind ports below 1024 (tests run as root here).
bool CanBindPrivilegedPorts();

} // namespace tarnel::testing_support
