#pragma once

#include "delivery/firmware_transfer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

class QSettings;

// Whether an image may leave this PC: a minisign signature by a trusted key over exactly the bytes
// that go out, and the claims of its trusted comment (the device it is for, its version). The
// cryptography is libsodium's; this only reads minisign's formats and asks libsodium.
namespace tarnel::approval {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey
{
    KeyId keyId{};
    std::array<std::uint8_t, 32> key{};
};

// minisign's own spelling of a key id: the id read as a little-endian number, in upper-case hex without
// leading zeros.
QString KeyIdText(const KeyId& keyId);

// One key: the "RW..." base64 line alone, or a whole .pub file (its comment line, then the key line).
struct ParsedKey
{
    std::optional<PublicKey> key;
    QString error; // why it is no minisign public key
};
ParsedKey ParsePublicKey(QByteArrayView text);

enum class SignatureAlgorithm
{
    Legacy,    // "Ed": over the image itself
    Prehashed, // "ED": over the image's BLAKE2b-512
};

struct Signature
{
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId keyId{};
    std::array<std::uint8_t, 64> signature{};
    QByteArray trustedComment;                      // the bytes after "trusted comment: "
    std::array<std::uint8_t, 64> globalSignature{}; // over signature || trusted comment
};

struct ParsedSignature
{
    std::optional<Signature> signature;
    QString error;
};
// A .minisig file's whole text.
ParsedSignature ParseSignature(QByteArrayView text);

// What a trusted comment claims: "identity=TEXT version=X.Y.Z", words apart by blanks, in any order;
// other words are kept in the comment and mean nothing here.
struct Claims
{
    std::optional<QString> identity;
    std::optional<std::array<std::uint32_t, 3>> version;
    QString error; // a version that is not X.Y.Z, or a claim given twice
};
Claims ParseClaims(QByteArrayView trustedComment);
std::optional<std::array<std::uint32_t, 3>> ParseVersion(QStringView text);
QString VersionText(const std::array<std::uint32_t, 3>& version);

// Which check an image failed.
enum class Check
{
    None,
    KeySetting,    // a configured key is not a minisign public key: nothing can be approved
    NoSignature,   // the .minisig cannot be read
    BadSignature,  // the .minisig is not one minisign reads
    UntrustedKey,  // signed by a key that is not trusted
    ImageMismatch, // the signature is not of these bytes (changed, cut, grown, another image)
    CommentForged, // the trusted comment is not the one signed
    BadClaims,     // the trusted comment is signed but its version is not X.Y.Z
    ReadFailed,    // the image could not be read whole
};

// The one name of a check in the session log and the JSON: "signature missing", "untrusted key", ...
const char* CheckName(Check check);

struct Approval
{
    bool approved = false;
    Check failed = Check::None;
    QString keyId;             // the signature's key, when the signature could be read
    QByteArray trustedComment; // as signed (or as the file says, when it failed)
    Claims claims;
    QStringList expected; // the trusted keys' ids
    QString why;          // which check failed, in an operator's words
    QByteArray sha256;    // hex, of the same bytes in the same pass; empty when they could not be read
};

// Judges `signature` for an image whose bytes are given: pure, for tables. `message` is the image's
// BLAKE2b-512 for a prehashed signature, the image itself for a legacy one.
Approval Judge(const Signature& signature, const std::vector<PublicKey>& keys, QByteArrayView blake2b512,
               QByteArrayView image);

// The bytes of `file` from its start to the length counted at its open, read from its own descriptor
// without moving the position a transfer reads from, judged against the signature text
// `signatureText` (the .minisig's content). The SHA-256 of the same bytes is taken in the same pass.
// A `stop` requested between blocks ends it unapproved.
Approval ApproveImage(const delivery::FirmwareFile& file, QByteArrayView signatureText,
                      const std::vector<PublicKey>& keys, const std::stop_token& stop = {});
// The same with the signature read from `signaturePath` ("no signature" when it cannot be read).
Approval ApproveImageAt(const delivery::FirmwareFile& file, const QString& signaturePath,
                        const std::vector<PublicKey>& keys, const std::stop_token& stop = {});

// minisign's own name for an image's signature: the image's path with ".minisig".
QString SignaturePathFor(const QString& imagePath);

// The keys in force: the setting TrustedKeys (one or more "RW..." keys, apart by commas or blanks).
// No setting, or an empty one: nothing configured, and nothing changes anywhere.
struct TrustedKeys
{
    bool configured = false;
    std::vector<PublicKey> keys;
    QString error; // a configured key that is not one: then every image is refused with this
};
inline constexpr const char* kTrustedKeysKey = "TrustedKeys";
TrustedKeys ReadTrustedKeys(const QSettings& settings);
TrustedKeys ReadTrustedKeys();
// Keys given as text, each one "RW..." line or a .pub file's content; `source` names them in errors.
void AddKeyText(TrustedKeys& keys, QByteArrayView text, const QString& source);

// What the claims say of one unit, before its login: `identity` the text its identity read gave,
// `lastSigned` the version of the signed image this PC's session log says it last took.
enum class UnitVerdict
{
    Approved,
    WrongDevice,      // the image is for another identity
    DowngradeRefused, // it last took a higher version
    DowngradeAllowed, // it did, and the operator allowed the downgrade
};
struct UnitJudgement
{
    UnitVerdict verdict = UnitVerdict::Approved;
    QString why;
};
UnitJudgement JudgeUnit(const Claims& claims, const QString& identity,
                        const std::optional<std::array<std::uint32_t, 3>>& lastSigned, bool allowDowngrade);

// The image refused as a whole: this text, in the words of the check that failed.
Approval Refused(const TrustedKeys& keys);

} // namespace tarnel::approval
