#pragma once

#include <optional>
#include <string>
#include <string_view>

class QSettings;
class QString;

namespace tarnel::auth {

// The setting that holds the access code, under the program's organisation and application names.
inline constexpr const char* kAccessCodeKey = "AccessCode";
inline constexpr std::string_view kDefaultAccessCode = "QTZ415263";

// Three capital letters A-Z followed by six digits 0-9, nothing more.
bool IsWellFormedAccessCode(std::string_view code);

// The access code in force. `code` is empty when the stored value was refused:
// then no password matches.
struct AccessCode
{
    std::optional<std::string> code;
    bool refused = false;

    static AccessCode Default() { return {std::string(kDefaultAccessCode), false}; }
};

// Reads the setting: the default when nothing is stored, the stored value when
// it is well formed, refused otherwise.
AccessCode ReadAccessCode(const QSettings& settings);
// The same from the program's own settings.
AccessCode ReadAccessCode();

// Whole text, byte for byte, case-sensitive; never true for a refused code.
bool PasswordMatches(const AccessCode& accessCode, const QString& typed);

} // namespace tarnel::auth
