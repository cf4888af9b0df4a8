#pragma once

#include <string>

namespace tarnel::net {

// The system's text for the error code of a socket or file call (strerror on POSIX, FormatMessageW
// on Windows), as UTF-8.
std::string ErrorText(int code);
// Socket codes callers name: a refused connect (ECONNREFUSED, WSAECONNREFUSED), and the address
// that is not one a connect can reach (EADDRNOTAVAIL, WSAEADDRNOTAVAIL).
bool IsConnectionRefused(int code);
int AddressNotAvailableCode();

} // namespace tarnel::net
