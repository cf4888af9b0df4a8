#pragma once

// sockaddr_in, in_addr and the byte-order helpers (htons, ntohs, ...): the system's own header.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif
