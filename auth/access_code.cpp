/*
 * Loads the access code from the settings and compares typed passwords with it; the format is
 * checked only on loading, so the comparison takes the code as given.
 */
#include "access_code.h"

#include <QSettings>
#include <QString>

namespace tarnel::auth {

bool IsWellFormedAccessCode(std::string_view code)
{
    if (code.size() != kDefaultAccessCode.size())
        return false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        // Indexes 0 to 2 need letters and 3 to 8 digits: "ABC123456" passes, "AB1234567" fails at
        // index 2.
        const bool ok = i < 3 ? (c >= 'A' && c <= 'Z') : (c >= '0' && c <= '9');
        if (!ok)
            return false;
    }
    return true;
}

AccessCode ReadAccessCode(const QSettings& settings)
{
    const QString key = QString::fromLatin1(kAccessCodeKey);
    if (!settings.contains(key))
        return AccessCode::Default();
    const QVariant stored = settings.value(key);
    // A list or another non-text value is refused like a malformed text.
    if (stored.typeId() != QMetaType::QString && stored.typeId() != QMetaType::QByteArray)
        return {std::nullopt, true};
    const std::string text = stored.toString().toStdString();
    if (!IsWellFormedAccessCode(text))
        return {std::nullopt, true};
    return {text, false};
}

AccessCode ReadAccessCode()
{
    // Takes its location from QCoreApplication's organisation and application names, so those must
    // be set before this call.
    const QSettings settings;
    return ReadAccessCode(settings);
}

bool PasswordMatches(const AccessCode& accessCode, const QString& typed)
{
    if (!accessCode.code.has_value())
        return false;
    const QByteArray bytes = typed.toUtf8();
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())) == *accessCode.code;
}

} // namespace tarnel::auth
