/*
 * Checks how a firmware image is approved, from reading minisign keys and signatures to deciding
 * whether a unit may take the image. The known signatures go the whole way through ApproveImage
 * with a file on disk; the tables below exercise the steps one by one. A signature's trusted
 * comment yields claims of identity and version, which are then judged against the unit's identity
 * and the version it last took. Reading the keys from the settings comes last, where a single bad
 * key must block approval and not count as no keys at all.
 */
#include "approval/image_approval.h"
#include "delivery/firmware_transfer.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <optional>

// The minisign formats and the claims, as tables; and signatures made once by minisign with a key whose
// secret half was thrown away, so that these run where minisign does not (the Windows build under Wine).
namespace tarnel::approval {
namespace {

constexpr char kKnownKey[] = "RWRQO5lUhNPhDn3F/C51y+jVlcrNjEk6mUJbGLqVOLC+u2d0mQtoBqxX";
constexpr char kKnownImage[] = "Tarnel test image 1.0\n";
// The second line signs the image; the fourth signs that signature together with the trusted
// comment. That is why a changed image and a changed comment fail as different checks. This kind
// signs a hash of the image.
constexpr char kKnownPrehashed[] =
    "untrusted comment: signature from minisign secret key\n"
    "RURQO5lUhNPhDlx/B22rQpzyM9hbjYGlB8zpKxHa1md8v7/DQMm01ZPg1AqJXL2k/btx8lrK+bPT48tBB8iw/bxxS4RJHQHUZwU=\n"
    "trusted comment: identity=TRQ517 version=1.0.0\n"
    "DLq/zzCXkt0WCB2NG4gnEOyo7UoufsrrprYGPLCKqAm4LDNhEJ53HZPuWkPYgkIYWT8A35P4YVYacYu6gwR2AQ==\n";
// The older kind signs the image bytes themselves. It comes from the same key, so both signatures
// must report the same key ID.
constexpr char kKnownLegacy[] =
    "untrusted comment: signature from minisign secret key\n"
    "RWRQO5lUhNPhDg4anT1Ws8WlOsoxQgmFYRKvB6pYmKuVO+lqXShvrnyLPVm27lJmh+ygyuBJNMWzuo8lpbowCJ5DXodc+gd3lwY=\n"
    "trusted comment: identity=TRQ517 version=1.0.0\n"
    "eIcl1qJxuZMqbgYn84Q3uSUnnZGfabwxPcQNL8puD6vz3BxUrFyYY4NQbOduUOVlc8w6NAPuuTanlmpQ2YQ7Aw==\n";

TEST(KnownSignatures, BothKindsVerifyAndAnyChangeFails)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Writes the image to disk for each call, because approval works on an opened FirmwareFile.
    // The file is truncated, so a shorter image keeps no tail of the one before, and closed before
    // it is opened for reading.
    const auto judge = [&dir](const QByteArray& image, const QByteArray& signature) {
        const QString path = dir.filePath(QStringLiteral("image.bin"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(image);
        file.close();
        delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(QFile::encodeName(path).toStdString());
        EXPECT_EQ(opened.fault, delivery::FileFault::None);
        return ApproveImage(opened.file, signature, {*ParsePublicKey(kKnownKey).key});
    };
    for (const char* signature : {kKnownPrehashed, kKnownLegacy}) {
        const Approval good = judge(kKnownImage, signature);
        EXPECT_TRUE(good.approved) << good.why.toStdString();
        EXPECT_EQ(good.keyId, QStringLiteral("EE1D38454993B50")); // as minisign prints it: no leading zero
        EXPECT_EQ(good.claims.version, (std::array<std::uint32_t, 3>{1, 0, 0}));
        // The three changes are a digit at equal length, an added zero byte and a missing last
        // byte, so neither content nor length may slip through.
        EXPECT_EQ(judge("Tarnel test image 1.1\n", signature).failed, Check::ImageMismatch);
        EXPECT_EQ(judge(QByteArray(kKnownImage) + '\0', signature).failed, Check::ImageMismatch);
        EXPECT_EQ(judge(QByteArray(kKnownImage).chopped(1), signature).failed, Check::ImageMismatch);
        // The image still matches its own signature here; only the signature over the comment
        // breaks, so the claims cannot be edited separately.
        EXPECT_EQ(judge(kKnownImage, QByteArray(signature).replace("version=1.0.0", "version=1.0.1")).failed,
                  Check::CommentForged);
    }
}

TEST(PublicKeyText, OnlyMinisignKeysAreRead)
{
    struct Case
    {
        const char* text;
        bool ok;
    };
    // A key may stand alone, with white space around it, or below its comment line as in a
    // minisign key file. The bare text has 56 characters, the base64 form of exactly 42 bytes, so
    // both a cut and a longer one are refused.
    const Case cases[] = {
        {"RWQYynzUjObMQUtDEPzHJQcwbykj/44VgSWVIH547izf+2G0JmxmN2YB", true},
        {"  RWQYynzUjObMQUtDEPzHJQcwbykj/44VgSWVIH547izf+2G0JmxmN2YB\n", true},
        {"untrusted comment: minisign public key 41CCE68CD47CCA18\n"
         "RWQYynzUjObMQUtDEPzHJQcwbykj/44VgSWVIH547izf+2G0JmxmN2YB\n",
         true},
        {"RWQYynzUjObMQUtDEPzHJQcwbykj/44VgSWVIH547izf+2G0JmxmN2Y", false},    // one character short
        {"RWQYynzUjObMQUtDEPzHJQcwbykj/44VgSWVIH547izf+2G0JmxmN2YBAA", false}, // longer
        {"RUQYynzUjObMQUtDEPzHJQcwbykj/44VgSWVIH547izf+2G0JmxmN2YB", false},   // "EA": no Ed key
        {"RWQYynzUjObMQUtDEPzHJQcwbykj/44VgSWVIH547izf+2G0Jmxm!2YB", false},   // no base64
        {"untrusted comment: minisign public key 41CCE68CD47CCA18", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const ParsedKey parsed = ParsePublicKey(c.text);
        EXPECT_EQ(parsed.key.has_value(), c.ok) << c.text;
        // Key and error exclude each other: a refused text must give a reason, and an accepted one
        // must give none.
        EXPECT_EQ(parsed.error.isEmpty(), c.ok) << c.text;
        if (parsed.key) {
            // The ID is read from the key itself; two of the three good rows have no comment line
            // to take it from.
            EXPECT_EQ(KeyIdText(parsed.key->keyId), QStringLiteral("41CCE68CD47CCA18"));
        }
    }
}

TEST(SignatureText, OnlyTheFourLinesOfMinisignAreRead)
{
    const QByteArray good =
        "untrusted comment: signature from minisign secret key\n"
        "RUQYynzUjObMQUpFilrFOWRGHVnnB9TR/Z/VTmRwLKK+M8nl3ag9wFfvO9L9V3ZxbMDhIbtdRuVt+3CO7H/"
        "4CTUNfgPLuGpGVQo=\n"
        "trusted comment: identity=TRQ517 version=2.4.1\n"
        "wTEfHBBtTNoOx66lmMWUlSlZxzlw8xCr/80ayoOKqTSbPdEhCSC5r+yyq4noh4KVzgyZ3ZGh+celcCTiIBHtBA==\n";
    // Only the form is read here; without a key or an image nothing is verified.
    const ParsedSignature parsed = ParseSignature(good);
    ASSERT_TRUE(parsed.signature.has_value()) << parsed.error.toStdString();
    EXPECT_EQ(parsed.signature->algorithm, SignatureAlgorithm::Prehashed);
    EXPECT_EQ(KeyIdText(parsed.signature->keyId), QStringLiteral("41CCE68CD47CCA18"));
    EXPECT_EQ(parsed.signature->trustedComment, QByteArray("identity=TRQ517 version=2.4.1"));
    QByteArray crlf = good;
    crlf.replace("\n", "\r\n");
    EXPECT_TRUE(ParseSignature(crlf).signature.has_value());
    // The carriage return must not stay in the comment: it is part of the signed text, so one
    // extra byte would make a good signature fail.
    EXPECT_EQ(ParseSignature(crlf).signature->trustedComment, QByteArray("identity=TRQ517 version=2.4.1"));

    // Works on a copy, so each bad text differs from the good one in a single place. The
    // replacement hits every occurrence: "trusted comment: " alone would also match inside the
    // untrusted line, hence the longer pattern with "identity" below.
    const auto changed = [&good](const char* from, const char* to) {
        QByteArray text = good;
        return text.replace(from, to);
    };
    const QByteArray bad[] = {
        "",
        good.first(good.indexOf("trusted comment: identity")), // two lines only
        changed("untrusted comment: ", "comment: "),           // no untrusted comment line
        changed("trusted comment: identity", "identity"),      // no trusted comment line
        changed("RUQYynzU", "RUQYynz"),                        // the signature line cut
        changed("RUQYynzU", "RXQYynzU"),                       // "E\x17": an algorithm minisign has not
        changed("wTEfHBBt", "wTEfHBB"),                        // the global signature cut
        good + "one line more\n",                              // a fifth line
    };
    for (const QByteArray& text : bad) {
        const ParsedSignature refused = ParseSignature(text);
        EXPECT_FALSE(refused.signature.has_value()) << text.toStdString();
        EXPECT_FALSE(refused.error.isEmpty()) << text.toStdString();
    }
}

TEST(TrustedComment, ClaimsIdentityAndVersion)
{
    struct Case
    {
        const char* comment;
        // Empty when the comment makes no such claim, which is not an error.
        std::optional<QString> identity;
        std::optional<std::array<std::uint32_t, 3>> version;
        bool error;
    };
    const Case cases[] = {
        {"identity=TRQ517 version=2.4.1", QStringLiteral("TRQ517"), std::array<std::uint32_t, 3>{2, 4, 1}, false},
        {"version=10.0.12  identity=TRQ517", QStringLiteral("TRQ517"), std::array<std::uint32_t, 3>{10, 0, 12}, false},
        {"timestamp:1700000000\tfile:pcs.bin", std::nullopt, std::nullopt, false},
        {"release notes: identity=TRQ517", QStringLiteral("TRQ517"), std::nullopt, false},
        {"", std::nullopt, std::nullopt, false},
        {"version=2.4", std::nullopt, std::nullopt, true},
        {"version=2.4.1.0", std::nullopt, std::nullopt, true},
        {"version=v2.4.1", std::nullopt, std::nullopt, true},
        {"identity=A identity=B", std::nullopt, std::nullopt, true},
    };
    for (const Case& c : cases) {
        const Claims claims = ParseClaims(c.comment);
        EXPECT_EQ(!claims.error.isEmpty(), c.error) << c.comment;
        // After an error the other fields are not looked at, since nothing may rely on them.
        if (c.error)
            continue;
        EXPECT_EQ(claims.identity, c.identity) << c.comment;
        EXPECT_EQ(claims.version, c.version) << c.comment;
    }
}

TEST(UnitCheck, IdentityMustMatchAndAHigherVersionTakenBeforeIsADowngrade)
{
    using V = std::array<std::uint32_t, 3>;
    struct Case
    {
        const char* comment;
        const char* identity;
        // The signed version the unit took before; empty means there is nothing to compare with.
        std::optional<V> lastSigned;
        bool allow;
        UnitVerdict verdict;
    };
    // Identity is judged first and allow does not override it, as the last row shows. It is
    // compared with case, and a claimed identity does not fit a unit that has none. Versions
    // compare number by number: 2.4.1 is below 2.10.0 because 4 is less than 10, although as text
    // it would sort after it.
    const Case cases[] = {
        {"identity=TRQ517 version=2.4.1", "TRQ517", std::nullopt, false, UnitVerdict::Approved},
        {"identity=TRQ517 version=2.4.1", "TRQ518", std::nullopt, false, UnitVerdict::WrongDevice},
        {"identity=TRQ517 version=2.4.1", "trq517", std::nullopt, true, UnitVerdict::WrongDevice},
        {"identity=TRQ517 version=2.4.1", "", std::nullopt, false, UnitVerdict::WrongDevice},
        {"version=2.4.1", "anything", std::nullopt, false, UnitVerdict::Approved},
        {"version=2.4.1", "TRQ517", V{2, 4, 1}, false, UnitVerdict::Approved}, // the same again
        {"version=2.4.1", "TRQ517", V{2, 4, 0}, false, UnitVerdict::Approved}, // an upgrade
        {"version=2.4.1", "TRQ517", V{2, 10, 0}, false, UnitVerdict::DowngradeRefused},
        {"version=2.4.1", "TRQ517", V{3, 0, 0}, true, UnitVerdict::DowngradeAllowed},
        {"identity=TRQ517", "TRQ517", V{3, 0, 0}, false, UnitVerdict::Approved}, // no version claimed
        {"identity=X version=1.0.0", "TRQ517", V{3, 0, 0}, true, UnitVerdict::WrongDevice},
    };
    for (const Case& c : cases) {
        const UnitJudgement judgement =
            JudgeUnit(ParseClaims(c.comment), QString::fromLatin1(c.identity), c.lastSigned, c.allow);
        EXPECT_EQ(judgement.verdict, c.verdict) << c.comment << " / " << c.identity;
        // An allowed downgrade also carries a reason, so an empty text stands for plain approval
        // alone.
        EXPECT_EQ(judgement.why.isEmpty(), c.verdict == UnitVerdict::Approved) << c.comment;
    }
}

TEST(TrustedKeySetting, NoSettingIsNothingConfiguredAndABadKeyRefusesEverything)
{
    QTemporaryDir dir;
    // Writes the ini text to a file and closes it before QSettings opens it, so the keys are read
    // the way a real settings file would be.
    const auto read = [&dir](const QByteArray& ini) {
        const QString path = dir.filePath(QStringLiteral("Tarnel.ini"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(ini);
        file.close();
        const QSettings settings(path, QSettings::IniFormat);
        return ReadTrustedKeys(settings);
    };
    const QByteArray key = "RWQYynzUjObMQUtDEPzHJQcwbykj/44VgSWVIH547izf+2G0JmxmN2YB";
    const TrustedKeys none = read("[General]\nAccessCode=QTZ415263\n");
    EXPECT_FALSE(none.configured);
    EXPECT_TRUE(none.keys.empty());
    // A setting that is present but empty counts as none, the same as a missing one.
    const TrustedKeys empty = read("[General]\nTrustedKeys=\n");
    EXPECT_FALSE(empty.configured);
    const TrustedKeys one = read("[General]\nTrustedKeys=" + key + "\n");
    EXPECT_TRUE(one.configured);
    EXPECT_EQ(one.keys.size(), 1U);
    EXPECT_TRUE(one.error.isEmpty());
    // QSettings hands an unquoted value with commas back as a list and not as one string, so both
    // shapes have to be read. The same key given twice is kept twice.
    const TrustedKeys two = read("[General]\nTrustedKeys=" + key + ", " + key + "\n");
    EXPECT_EQ(two.keys.size(), 2U);
    // The good key beside the bad one does not rescue the setting. It stays configured, so the
    // failure cannot pass for a program without keys, and the error names the setting to correct.
    const TrustedKeys bad = read("[General]\nTrustedKeys=" + key + ", RWnotakey\n");
    EXPECT_TRUE(bad.configured);
    EXPECT_FALSE(bad.error.isEmpty());
    EXPECT_TRUE(bad.error.contains(QStringLiteral("TrustedKeys"))) << bad.error.toStdString();
    // The error becomes a refusal with its own check, distinct from a fault in the image or its
    // signature.
    EXPECT_EQ(Refused(bad).failed, Check::KeySetting);
}

} // namespace
} // namespace tarnel::approval
