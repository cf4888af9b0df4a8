/*
 * Decides whether a firmware image may be sent, by checking its minisign signature against the
 * configured trusted keys with libsodium. Keys arrive as text through AddKeyText, from the
 * settings or another source. ApproveImageAt reads the signature file, ApproveImage parses it and
 * digests the open image in one pass, and Judge then checks key, image, trusted comment and claims
 * in that order. The outcome is an Approval that is either approved or names the failed check, the
 * reason and the ids of the trusted keys. JudgeUnit compares the signed claims with one device's
 * identity and last signed version.
 */
#include "image_approval.h"

#include "delivery/sha256.h"

#include <QFile>
#include <QSettings>

#include <sodium.h>

#include "net/file.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

namespace tarnel::approval {

namespace {

constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr char kTrustedPrefix[] = "trusted comment: ";
// The algorithm letters are at offset 0, the key id at 2 and the key or signature from 10 on: 42
// bytes for a key, 74 for a signature. The parsers check the total before they copy from these
// offsets.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
// A .minisig is four short lines; anything much larger is not one.
constexpr qint64 kSignatureFileLimit = qint64{64} * 1024;
// A legacy signature is over the image itself, so the whole image is held in memory to check it.
constexpr std::uint32_t kLegacyLimit = std::uint32_t{1} << 30;

bool SodiumReady()
{
    // A function-local static is initialised once even when threads arrive together. sodium_init
    // gives 1 when the library was already set up, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Strict base64: the whole text, padded, nothing else.
std::optional<QByteArray> Base64(QByteArrayView text)
{
    // Without the abort flag Qt skips characters that are not base64, and a garbled line could
    // still decode to something.
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

// The lines of a text file, without their line ends: as minisign reads them, every "\r" before a "\n"
// goes with it.
std::vector<QByteArrayView> Lines(QByteArrayView text)
{
    // The views point into `text`, which has to outlive them. A last line without "\n" counts too,
    // while a final "\n" adds no empty line: "a\r\nb\n" gives "a" and "b".
    std::vector<QByteArrayView> lines;
    while (!text.isEmpty()) {
        const qsizetype end = text.indexOf('\n');
        QByteArrayView line = end < 0 ? text : text.first(end);
        while (line.endsWith('\r'))
            line.chop(1);
        lines.push_back(line);
        text = end < 0 ? QByteArrayView() : text.sliced(end + 1);
    }
    return lines;
}

QString Quoted(QByteArrayView text)
{
    return QStringLiteral("\"%1\"").arg(QString::fromUtf8(text));
}

// The callers have checked the decoded length; the guard says so to the compiler too.
template <std::size_t N> void CopyInto(std::array<std::uint8_t, N>& to, const QByteArray& from, qsizetype at)
{
    if (at < 0 || from.size() - at < static_cast<qsizetype>(N)) {
        // Too short a source leaves zeros, not a partly filled array.
        to.fill(0);
        return;
    }
    std::memcpy(to.data(), from.constData() + at, N);
}

bool Verifies(const std::array<std::uint8_t, 64>& signature, QByteArrayView message, const PublicKey& key)
{
    // libsodium returns 0 for a valid signature and -1 for any other.
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       static_cast<unsigned long long>(message.size()), key.key.data()) == 0;
}

// The words of `text`, apart by white space or any of `separators`.
QStringList Words(const QString& text, const QString& separators)
{
    QStringList words;
    QString word;
    for (const QChar c : text) {
        if (c.isSpace() || separators.contains(c)) {
            // Takes the word and empties it for the next one in one step. The check for an empty
            // word makes a run of separators count as one: with ",;" the text "a, ;b" gives "a"
            // and "b".
            if (!word.isEmpty())
                words << std::exchange(word, QString());
        } else {
            word += c;
        }
    }
    if (!word.isEmpty())
        words << word;
    return words;
}

QString KeyList(const QStringList& ids)
{
    return ids.isEmpty() ? QStringLiteral("none") : ids.join(QStringLiteral(", "));
}

} // namespace

QString KeyIdText(const KeyId& keyId)
{
    // As minisign prints it: the number in hex, without leading zeros.
    std::uint64_t number = 0;
    // The id is stored lowest byte first, so the loop starts at the last byte: 01 02 followed by
    // six zero bytes gives 0x0201, shown as "201".
    for (std::size_t i = keyId.size(); i-- > 0;)
        number = (number << 8) | keyId[i];
    return QString::number(number, 16).toUpper();
}

// Takes either the bare key line or the whole text of a .pub file. The result holds a key or an
// error, and one bad text does not throw.
ParsedKey ParsePublicKey(QByteArrayView text)
{
    ParsedKey parsed;
    QByteArrayView line = text.trimmed();
    // A whole .pub file: the key is the line after its comment.
    if (line.startsWith(kUntrustedPrefix)) {
        // The text starts with a comment, so the key is expected at index 1; lines after it are
        // not looked at.
        const std::vector<QByteArrayView> lines = Lines(line);
        if (lines.size() < 2) {
            parsed.error = QStringLiteral("a comment line and no key line after it");
            return parsed;
        }
        line = lines[1].trimmed();
    }
    const std::optional<QByteArray> bytes = Base64(line);
    if (!bytes || bytes->size() != static_cast<qsizetype>(kKeyBytes)) {
        // At most 60 bytes of the text are quoted, so that a wrong file pasted in does not swamp
        // the message.
        parsed.error = QStringLiteral("%1 is not a minisign public key (the RW... line of a .pub file)")
                           .arg(Quoted(line.first(std::min<qsizetype>(line.size(), 60))));
        return parsed;
    }
    // In base64 the letters "Ed" come out as the leading "RW" that the message above tells the
    // operator to look for.
    if (!bytes->startsWith("Ed")) {
        parsed.error = QStringLiteral("the key is not an Ed25519 key of minisign");
        return parsed;
    }
    PublicKey key;
    CopyInto(key.keyId, *bytes, 2);
    CopyInto(key.key, *bytes, 10);
    parsed.key = key;
    return parsed;
}

// Checks layout only. What it returns, key id and trusted comment included, is just what the file
// says until Judge has verified it.
ParsedSignature ParseSignature(QByteArrayView text)
{
    ParsedSignature parsed;
    const std::vector<QByteArrayView> lines = Lines(text);
    if (lines.size() < 4 || !lines[0].startsWith(kUntrustedPrefix) || !lines[2].startsWith(kTrustedPrefix)) {
        parsed.error = QStringLiteral("it is not a minisign signature (four lines: untrusted comment, signature, "
                                      "trusted comment, global signature)");
        return parsed;
    }
    // Blank lines at the end are tolerated; any other text after the fourth line refuses the
    // signature.
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].trimmed().isEmpty()) {
            parsed.error = QStringLiteral("it has more than the four lines of a minisign signature");
            return parsed;
        }
    const std::optional<QByteArray> bytes = Base64(lines[1].trimmed());
    if (!bytes || bytes->size() != static_cast<qsizetype>(kSignatureBytes)) {
        parsed.error = QStringLiteral("its signature line is not a minisign signature");
        return parsed;
    }
    Signature signature;
    // The comparison is case-sensitive and the case carries the meaning: "ED" signs the BLAKE2b
    // digest of the image, "Ed" the image itself. Judge picks the message by it.
    if (bytes->startsWith("ED"))
        signature.algorithm = SignatureAlgorithm::Prehashed;
    else if (bytes->startsWith("Ed"))
        signature.algorithm = SignatureAlgorithm::Legacy;
    else {
        parsed.error = QStringLiteral("its signature is of an algorithm minisign does not make");
        return parsed;
    }
    CopyInto(signature.keyId, *bytes, 2);
    CopyInto(signature.signature, *bytes, 10);
    // Not trimmed, unlike the base64 lines: the global signature covers these exact bytes, so a
    // lost trailing space would make Judge refuse the comment. sizeof counts the terminating zero,
    // hence 18 - 1 = 17 characters of prefix.
    signature.trustedComment = lines[2].sliced(static_cast<qsizetype>(sizeof kTrustedPrefix - 1)).toByteArray();
    const std::optional<QByteArray> global = Base64(lines[3].trimmed());
    // This line is a bare 64-byte signature, with no algorithm letters or key id before it.
    if (!global || global->size() != 64) {
        parsed.error = QStringLiteral("its global signature line is not a minisign signature");
        return parsed;
    }
    CopyInto(signature.globalSignature, *global, 0);
    parsed.signature = signature;
    return parsed;
}

std::optional<std::array<std::uint32_t, 3>> ParseVersion(QStringView text)
{
    // Three numbers of one to nine ASCII digits, apart by dots. Read by hand: these run on worker threads,
    // where Qt's regular expressions keep a per-thread stack that MinGW's builds free badly at thread exit.
    std::array<std::uint32_t, 3> version{};
    std::size_t part = 0;
    int digits = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('.') && digits > 0 && part < 2) {
            ++part;
            digits = 0;
        } else if (c >= QLatin1Char('0') && c <= QLatin1Char('9') && digits < 9) {
            // Nine digits reach at most 999999999, which fits 32 bits, so the multiplication
            // cannot overflow.
            version[part] = version[part] * 10 + static_cast<std::uint32_t>(c.unicode() - u'0');
            ++digits;
        } else {
            return std::nullopt;
        }
    }
    // Refuses text that stops early: "1.2" has too few parts, and "1.2." has no digit in the last
    // one.
    if (part != 2 || digits == 0)
        return std::nullopt;
    return version;
}

QString VersionText(const std::array<std::uint32_t, 3>& version)
{
    return QStringLiteral("%1.%2.%3").arg(version[0]).arg(version[1]).arg(version[2]);
}

// Both claims are optional and words with neither prefix are ignored, so a comment of free text
// yields no claims and no error. On an error the claims may be partly filled; Judge refuses the
// image then.
Claims ParseClaims(QByteArrayView trustedComment)
{
    Claims claims;
    const QString comment = QString::fromUtf8(trustedComment);
    for (const QString& word : Words(comment, QString())) {
        if (word.startsWith(QLatin1String("identity="))) {
            if (claims.identity) {
                claims.error = QStringLiteral("the trusted comment names identity= twice");
                return claims;
            }
            // Skips the nine characters of "identity=". Words are split at white space, so an
            // identity claim cannot contain any.
            claims.identity = word.sliced(9);
        } else if (word.startsWith(QLatin1String("version="))) {
            if (claims.version) {
                // A second claim is an error, not an override, so the order of words never decides
                // which version applies.
                claims.error = QStringLiteral("the trusted comment names version= twice");
                return claims;
            }
            claims.version = ParseVersion(QStringView(word).sliced(8));
            if (!claims.version) {
                claims.error = QStringLiteral("the trusted comment's %1 is not version=X.Y.Z").arg(word);
                return claims;
            }
        }
    }
    return claims;
}

const char* CheckName(Check check)
{
    // Without a default case a compiler can warn when a new Check has no name; the return at the
    // end serves values outside the enumeration.
    switch (check) {
    case Check::None:
        return "approved";
    case Check::KeySetting:
        return "trusted key";
    case Check::NoSignature:
        return "signature missing";
    case Check::BadSignature:
        return "signature unreadable";
    case Check::UntrustedKey:
        return "untrusted key";
    case Check::ImageMismatch:
        return "image mismatch";
    case Check::CommentForged:
        return "trusted comment";
    case Check::BadClaims:
        return "claims";
    case Check::ReadFailed:
        return "image unreadable";
    }
    return "unknown";
}

// The caller supplies the message the algorithm needs: the 64-byte digest for a prehashed
// signature, the whole image for a legacy one. The other argument is not read and may be empty.
Approval Judge(const Signature& signature, const std::vector<PublicKey>& keys, QByteArrayView blake2b512,
               QByteArrayView image)
{
    Approval approval;
    approval.keyId = KeyIdText(signature.keyId);
    approval.trustedComment = signature.trustedComment;
    for (const PublicKey& key : keys)
        approval.expected << KeyIdText(key.keyId);
    const auto fail = [&approval](Check check, const QString& why) {
        approval.failed = check;
        approval.why = why;
        return approval;
    };
    if (!SodiumReady())
        return fail(Check::ReadFailed, QStringLiteral("the signature library could not start"));
    // The id only selects which key to try and proves nothing by itself, since it is plain data in
    // the signature file. The proof is the verification below.
    const auto key = std::ranges::find_if(keys, [&](const PublicKey& k) { return k.keyId == signature.keyId; });
    if (key == keys.end())
        return fail(Check::UntrustedKey, QStringLiteral("it is signed by key %1, which is not trusted (trusted: %2)")
                                             .arg(approval.keyId, KeyList(approval.expected)));
    const QByteArrayView message = signature.algorithm == SignatureAlgorithm::Prehashed ? blake2b512 : image;
    if (!Verifies(signature.signature, message, *key))
        return fail(Check::ImageMismatch,
                    QStringLiteral("its bytes are not the ones key %1 signed (changed, cut short, grown, or the "
                                   "signature of another image)")
                        .arg(approval.keyId));
    // The global signature covers the 64 signature bytes followed by the comment. That binds the
    // two together: a comment taken from another signature fails here even if the same key signed
    // it.
    QByteArray signed_(reinterpret_cast<const char*>(signature.signature.data()),
                       static_cast<qsizetype>(signature.signature.size()));
    signed_ += signature.trustedComment;
    if (!Verifies(signature.globalSignature, signed_, *key))
        return fail(Check::CommentForged, QStringLiteral("its trusted comment %1 is not the one key %2 signed")
                                              .arg(Quoted(signature.trustedComment), approval.keyId));
    // Claims are read only once the comment is verified, so a refusal at an earlier check carries
    // no claims from an unproven comment.
    approval.claims = ParseClaims(signature.trustedComment);
    if (!approval.claims.error.isEmpty())
        return fail(Check::BadClaims, approval.claims.error);
    approval.approved = true;
    return approval;
}

Approval ApproveImage(const delivery::FirmwareFile& file, QByteArrayView signatureText,
                      const std::vector<PublicKey>& keys, const std::stop_token& stop)
{
    Approval refused;
    // Filled before the first check, so that each refusal below can tell the operator which keys
    // would have been accepted.
    for (const PublicKey& key : keys)
        refused.expected << KeyIdText(key.keyId);
    // Parsing comes before the image is read: a malformed signature is refused without a pass over
    // the file.
    const ParsedSignature parsed = ParseSignature(signatureText);
    if (!parsed.signature) {
        refused.failed = Check::BadSignature;
        refused.why = QStringLiteral("its signature cannot be read: %1").arg(parsed.error);
        return refused;
    }
    if (!SodiumReady()) {
        refused.failed = Check::ReadFailed;
        refused.why = QStringLiteral("the signature library could not start");
        return refused;
    }
    const Signature& signature = *parsed.signature;
    // A second handle on the same open file (not the name opened again): on Windows a read at an offset
    // moves the handle's position, which the transfer reads from.
    const delivery::FirmwareFile reader = file.Share();
    if (!reader.IsOpen()) {
        refused.failed = Check::ReadFailed;
        refused.keyId = KeyIdText(signature.keyId);
        refused.why = QStringLiteral("the image cannot be read (%1)")
                          .arg(QString::fromStdString(net::ErrorText(net::LastFileError())));
        return refused;
    }
    const bool legacy = signature.algorithm == SignatureAlgorithm::Legacy;
    const std::uint32_t length = file.Length();
    // Tested before memory is reserved for the image. The limit is 2^30 bytes, and an image of
    // exactly that size still passes.
    if (legacy && length > kLegacyLimit) {
        refused.failed = Check::BadSignature;
        refused.keyId = KeyIdText(signature.keyId);
        refused.why = QStringLiteral("its legacy signature (minisign -l) is over the image itself, which is too large "
                                     "to check that way; sign it without -l");
        return refused;
    }
    // One pass over the open file: the bytes judged are the bytes whose SHA-256 the transfer checks.
    crypto_generichash_state blake{};
    // No key and the full 64 bytes of output, as minisign's prehash needs. BLAKE2b mixes the
    // output length into its state, so a shorter setting would give a different digest, not a
    // prefix of this one.
    crypto_generichash_init(&blake, nullptr, 0, crypto_generichash_BYTES_MAX);
    // Stays empty for a prehashed signature, for which the running digest is enough, whatever the
    // size of the image.
    QByteArray whole;
    if (legacy)
        whole.reserve(static_cast<qsizetype>(length));
    const delivery::FileRangeDigest read =
        delivery::HashFileRange(reader.Fd(), length, stop, [&](std::span<const std::uint8_t> bytes) {
            crypto_generichash_update(&blake, bytes.data(), static_cast<unsigned long long>(bytes.size()));
            if (legacy)
                whole.append(
                    QByteArrayView(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
        });
    // An incomplete pass leaves a digest of only part of the image, so nothing is judged. A stop
    // is reported ahead of an early end, and that ahead of a read error.
    if (!read.complete) {
        refused.failed = Check::ReadFailed;
        refused.keyId = KeyIdText(signature.keyId);
        refused.why = read.stopped      ? QStringLiteral("the check was stopped")
                      : read.endedEarly ? QStringLiteral("the image ended before the length it had when it was opened")
                                        : QStringLiteral("the image cannot be read (%1)")
                                              .arg(QString::fromStdString(net::ErrorText(read.error)));
        return refused;
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&blake, digest.data(), digest.size());
    // Asked after the last read, so that a write during the pass is noticed too; asked before it,
    // such a write would go unseen.
    if (!reader.Unchanged()) {
        refused.failed = Check::ReadFailed;
        refused.keyId = KeyIdText(signature.keyId);
        refused.why = QStringLiteral("the image was written to while it was checked");
        return refused;
    }
    Approval approval = Judge(
        signature, keys,
        QByteArrayView(reinterpret_cast<const char*>(digest.data()), static_cast<qsizetype>(digest.size())), whole);
    // Set whether Judge approved the image or not. The refusals above return without it, as they
    // have no digest of a complete, unchanged image.
    approval.sha256 = read.sha256;
    return approval;
}

Approval ApproveImageAt(const delivery::FirmwareFile& file, const QString& signaturePath,
                        const std::vector<PublicKey>& keys, const std::stop_token& stop)
{
    QFile signature(signaturePath);
    // The size is tested before readAll, so a huge file under the signature's name is not loaded.
    // 65536 bytes are still accepted, 65537 are not.
    if (!signature.open(QIODevice::ReadOnly) || signature.size() > kSignatureFileLimit) {
        Approval refused;
        for (const PublicKey& key : keys)
            refused.expected << KeyIdText(key.keyId);
        refused.failed = Check::NoSignature;
        // An open file here means that the size was the reason; otherwise opening failed and
        // errorString tells why.
        refused.why = signature.isOpen()
                          ? QStringLiteral("its signature %1 is too large to be one").arg(signaturePath)
                          : QStringLiteral("it has no signature: %1 cannot be read (%2); a trusted key (%3) must "
                                           "sign it")
                                .arg(signaturePath, signature.errorString(), KeyList(refused.expected));
        return refused;
    }
    return ApproveImage(file, signature.readAll(), keys, stop);
}

QString SignaturePathFor(const QString& imagePath)
{
    // Appended to the full name, not put in place of the extension: "fw.bin" gives
    // "fw.bin.minisig".
    return imagePath + QStringLiteral(".minisig");
}

void AddKeyText(TrustedKeys& keys, QByteArrayView text, const QString& source)
{
    // Set even if the text turns out to be no key, so that a mistyped key is not taken for having
    // none configured. Only the first error is kept, while valid keys are still added.
    keys.configured = true;
    const ParsedKey parsed = ParsePublicKey(text);
    if (parsed.key)
        keys.keys.push_back(*parsed.key);
    else if (keys.error.isEmpty())
        keys.error = QStringLiteral("%1: %2").arg(source, parsed.error);
}

TrustedKeys ReadTrustedKeys(const QSettings& settings)
{
    TrustedKeys keys;
    const QString name = QString::fromLatin1(kTrustedKeysKey);
    if (!settings.contains(name))
        return keys;
    // An ini value with commas reads as a list.
    const QVariant value = settings.value(name);
    // A QVariant list of several items turns into an empty string with toString, so the list has
    // to be taken as a list.
    const QStringList items =
        value.typeId() == QMetaType::QStringList ? value.toStringList() : QStringList{value.toString()};
    // Each item is split again, since one may hold several keys: "A;B" arrives as a single item
    // and gives two.
    for (const QString& item : items)
        for (const QString& key : Words(item, QStringLiteral(",;")))
            AddKeyText(keys, key.toUtf8(), QStringLiteral("%1 in %2").arg(name, settings.fileName()));
    return keys;
}

TrustedKeys ReadTrustedKeys()
{
    // Opened by the application's organisation and name, so those have to be set on
    // QCoreApplication before this call.
    const QSettings settings;
    return ReadTrustedKeys(settings);
}

// The refusal for a key setting with an error in it: no image is read, and the reason quotes
// keys.error, which the caller needs to have found set.
Approval Refused(const TrustedKeys& keys)
{
    Approval refused;
    for (const PublicKey& key : keys.keys)
        refused.expected << KeyIdText(key.keyId);
    refused.failed = Check::KeySetting;
    refused.why = QStringLiteral("no image can be approved: %1").arg(keys.error);
    return refused;
}

// A claim the image does not make is not checked, and without an earlier signed version there is
// nothing to compare. The identity comes first, and allowDowngrade does not lift a mismatch there.
UnitJudgement JudgeUnit(const Claims& claims, const QString& identity,
                        const std::optional<std::array<std::uint32_t, 3>>& lastSigned, bool allowDowngrade)
{
    if (claims.identity && *claims.identity != identity)
        return {UnitVerdict::WrongDevice,
                QStringLiteral("the image is signed for identity \"%1\", this PCS gave \"%2\"; nothing sent")
                    .arg(*claims.identity, identity)};
    // Arrays compare number by number from the left, so 1.10.0 is newer than 1.9.5, which a
    // comparison as text would turn round. An equal version is not a downgrade.
    if (claims.version && lastSigned && *lastSigned > *claims.version) {
        const QString versions = QStringLiteral("this PC's session log says it last took signed version %1, the "
                                                "image is version %2")
                                     .arg(VersionText(*lastSigned), VersionText(*claims.version));
        // The permitted downgrade keeps its own verdict and text, so the caller can still report
        // it.
        if (allowDowngrade)
            return {UnitVerdict::DowngradeAllowed, versions + QStringLiteral("; allowed by --allow-downgrade")};
        return {UnitVerdict::DowngradeRefused,
                versions + QStringLiteral("; nothing sent (--allow-downgrade sends it)")};
    }
    return {};
}

} // namespace tarnel::approval
