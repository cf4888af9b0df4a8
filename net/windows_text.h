#pragma once

#include <string>

// Text between the project's UTF-8 and the wide characters of the Windows API.
namespace tarnel::net {

std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
// The system's message for an error code (FormatMessageW), without the line end.
std::string SystemMessage(unsigned long code);

} // namespace tarnel::net
