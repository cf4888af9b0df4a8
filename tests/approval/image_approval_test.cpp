#include "approval/image_approval.h"
#include "delivery/firmware_transfer.h"
#include "minisign_tool.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <string>

namespace tarnel::approval {
namespace {

using testing_support::Minisign;

QByteArray RandomBytes(int size, unsigned seed)
{
    std::mt19937 random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

class ImageApprovalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_vendorKey = m_minisign.MakeKey(QStringLiteral("vendor"));
        m_otherKey = m_minisign.MakeKey(QStringLiteral("other"));
    }

    QString Write(const QString& name, const QByteArray& bytes) const
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }

    QByteArray Read(const QString& path) const
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    static std::vector<PublicKey> Keys(std::initializer_list<QByteArray> texts)
    {
        std::vector<PublicKey> keys;
        for (const QByteArray& text : texts) {
            const ParsedKey parsed = ParsePublicKey(text);
            EXPECT_TRUE(parsed.key.has_value()) << parsed.error.toStdString();
            if (parsed.key)
                keys.push_back(*parsed.key);
        }
        return keys;
    }

    Approval Approve(const QString& image, const QString& signature, const std::vector<PublicKey>& keys) const
    {
        delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(image.toStdString());
        EXPECT_EQ(opened.fault, delivery::FileFault::None);
        return ApproveImageAt(opened.file, signature, keys);
    }

    // The vendor key's id as minisign writes it in the .pub file's comment.
    QString VendorKeyId() const
    {
        const QByteArray pub = Read(m_minisign.PubPath(QStringLiteral("vendor")));
        return QString::fromLatin1(pub.split('\n').first().split(' ').last());
    }

    QTemporaryDir m_dir;
    Minisign m_minisign{m_dir.path()};
    QByteArray m_vendorKey;
    QByteArray m_otherKey;
};

TEST_F(ImageApprovalTest, KeyIdsAreSpelledAsMinisignSpellsThem)
{
    const ParsedKey key = ParsePublicKey(m_vendorKey);
    ASSERT_TRUE(key.key.has_value());
    EXPECT_EQ(KeyIdText(key.key->keyId), VendorKeyId());
    // A whole .pub file reads as its key line.
    const ParsedKey file = ParsePublicKey(Read(m_minisign.PubPath(QStringLiteral("vendor"))));
    ASSERT_TRUE(file.key.has_value()) << file.error.toStdString();
    EXPECT_EQ(file.key->key, key.key->key);
}

// Each case makes an image and its signature as an operator could meet them; only a whole image signed by a
// trusted key, with the comment that key signed, is approved.
struct SignedCase
{
    const char* name;
    Check expected;
    // Makes the image and its signature in `dir`; returns {image, signature}.
    std::function<std::pair<QString, QString>(ImageApprovalTest&, Minisign&)> make;
};

void PrintTo(const SignedCase& c, std::ostream* os)
{
    *os << c.name;
}

class SignedImages : public ImageApprovalTest, public ::testing::WithParamInterface<SignedCase>
{
public:
    using ImageApprovalTest::Write;
    QByteArray ReadFile(const QString& path) const { return Read(path); }
};

const QByteArray kImage = RandomBytes(300'000, 39);
const QString kComment = QStringLiteral("identity=TRQ517 version=2.4.1");

std::pair<QString, QString> SignedImage(SignedImages& t, Minisign& m, const QString& key = QStringLiteral("vendor"),
                                        bool legacy = false)
{
    const QString image = t.Write(QStringLiteral("pcs.bin"), kImage);
    m.Sign(key, image, kComment, legacy);
    return {image, image + QStringLiteral(".minisig")};
}

const SignedCase kSignedCases[] = {
    {"GoodPrehashed", Check::None, [](auto& t, auto& m) { return SignedImage(static_cast<SignedImages&>(t), m); }},
    {"GoodLegacy", Check::None,
     [](auto& t, auto& m) { return SignedImage(static_cast<SignedImages&>(t), m, QStringLiteral("vendor"), true); }},
    {"WrongKey", Check::UntrustedKey,
     [](auto& t, auto& m) { return SignedImage(static_cast<SignedImages&>(t), m, QStringLiteral("other")); }},
    {"ChangedByte", Check::ImageMismatch,
     [](auto& t, auto& m) {
         auto& s = static_cast<SignedImages&>(t);
         auto files = SignedImage(s, m);
         QByteArray bytes = kImage;
         bytes[150'000] = static_cast<char>(bytes[150'000] ^ 1);
         s.Write(QStringLiteral("pcs.bin"), bytes);
         return files;
     }},
    {"ChangedLegacy", Check::ImageMismatch,
     [](auto& t, auto& m) {
         auto& s = static_cast<SignedImages&>(t);
         auto files = SignedImage(s, m, QStringLiteral("vendor"), true);
         QByteArray bytes = kImage;
         bytes[0] = static_cast<char>(bytes[0] ^ 0x80);
         s.Write(QStringLiteral("pcs.bin"), bytes);
         return files;
     }},
    {"TruncatedCopy", Check::ImageMismatch,
     [](auto& t, auto& m) {
         auto& s = static_cast<SignedImages&>(t);
         auto files = SignedImage(s, m);
         s.Write(QStringLiteral("pcs.bin"), kImage.first(200'000));
         return files;
     }},
    {"TrailingByte", Check::ImageMismatch,
     [](auto& t, auto& m) {
         auto& s = static_cast<SignedImages&>(t);
         auto files = SignedImage(s, m);
         s.Write(QStringLiteral("pcs.bin"), kImage + QByteArray(1, '\0'));
         return files;
     }},
    {"SignatureOfAnotherImage", Check::ImageMismatch,
     [](auto& t, auto& m) {
         auto& s = static_cast<SignedImages&>(t);
         const QString image = s.Write(QStringLiteral("pcs.bin"), kImage);
         const QString other = s.Write(QStringLiteral("other.bin"), RandomBytes(300'000, 40));
         m.Sign(QStringLiteral("vendor"), other, kComment);
         return std::make_pair(image, other + QStringLiteral(".minisig"));
     }},
    {"TrustedCommentEditedByHand", Check::CommentForged,
     [](auto& t, auto& m) {
         auto& s = static_cast<SignedImages&>(t);
         auto files = SignedImage(s, m);
         QByteArray text = s.ReadFile(files.second);
         text.replace("version=2.4.1", "version=9.4.1");
         s.Write(QStringLiteral("pcs.bin.minisig"), text);
         return files;
     }},
    {"NoSignatureFile", Check::NoSignature,
     [](auto& t, auto&) {
         auto& s = static_cast<SignedImages&>(t);
         const QString image = s.Write(QStringLiteral("pcs.bin"), kImage);
         return std::make_pair(image, image + QStringLiteral(".minisig"));
     }},
    {"SignatureFileOfNoSignature", Check::BadSignature,
     [](auto& t, auto&) {
         auto& s = static_cast<SignedImages&>(t);
         const QString image = s.Write(QStringLiteral("pcs.bin"), kImage);
         s.Write(QStringLiteral("pcs.bin.minisig"), "untrusted comment: x\nnot base64\n");
         return std::make_pair(image, image + QStringLiteral(".minisig"));
     }},
    {"SignedVersionThatIsNoVersion", Check::BadClaims,
     [](auto& t, auto& m) {
         auto& s = static_cast<SignedImages&>(t);
         const QString image = s.Write(QStringLiteral("pcs.bin"), kImage);
         m.Sign(QStringLiteral("vendor"), image, QStringLiteral("version=2.4"));
         return std::make_pair(image, image + QStringLiteral(".minisig"));
     }},
};

TEST_P(SignedImages, AreApprovedOnlyWhenWholeAndSignedByATrustedKey)
{
    const SignedCase& c = GetParam();
    const auto [image, signature] = c.make(*this, m_minisign);
    const Approval approval = Approve(image, signature, Keys({m_vendorKey}));
    EXPECT_EQ(approval.failed, c.expected) << approval.why.toStdString();
    EXPECT_EQ(approval.approved, c.expected == Check::None);
    EXPECT_EQ(approval.expected, QStringList{VendorKeyId()});
    if (c.expected == Check::None) {
        EXPECT_TRUE(approval.why.isEmpty());
        EXPECT_EQ(approval.keyId, VendorKeyId());
        EXPECT_EQ(approval.trustedComment, kComment.toUtf8());
        EXPECT_EQ(approval.claims.identity, QStringLiteral("TRQ517"));
        EXPECT_EQ(approval.claims.version, (std::array<std::uint32_t, 3>{2, 4, 1}));
        // The SHA-256 of the same pass is the image's.
        EXPECT_EQ(approval.sha256, QCryptographicHash::hash(kImage, QCryptographicHash::Sha256).toHex());
    } else {
        EXPECT_FALSE(approval.why.isEmpty());
    }
    // What minisign itself says of the same files.
    if (c.expected != Check::NoSignature && c.expected != Check::BadSignature && c.expected != Check::BadClaims) {
        EXPECT_EQ(m_minisign.Verifies(QStringLiteral("vendor"), image, signature), c.expected == Check::None);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedImages, ::testing::ValuesIn(kSignedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageApprovalTest, TheRefusalNamesTheKeyItWasSignedByAndTheKeysExpected)
{
    const QString image = Write(QStringLiteral("pcs.bin"), kImage);
    m_minisign.Sign(QStringLiteral("other"), image, kComment);
    const Approval approval = Approve(image, SignaturePathFor(image), Keys({m_vendorKey}));
    ASSERT_EQ(approval.failed, Check::UntrustedKey);
    const QString other = KeyIdText(ParsePublicKey(m_otherKey).key->keyId);
    EXPECT_EQ(approval.keyId, other);
    EXPECT_TRUE(approval.why.contains(other)) << approval.why.toStdString();
    EXPECT_TRUE(approval.why.contains(VendorKeyId())) << approval.why.toStdString();
    // Either of several trusted keys approves.
    EXPECT_TRUE(Approve(image, SignaturePathFor(image), Keys({m_vendorKey, m_otherKey})).approved);
}

TEST_F(ImageApprovalTest, TheOpenFileIsJudgedNotWhatThePathNamesLater)
{
    const QString image = Write(QStringLiteral("pcs.bin"), kImage);
    m_minisign.Sign(QStringLiteral("vendor"), image, kComment);
    delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(image.toStdString());
    ASSERT_EQ(opened.fault, delivery::FileFault::None);
    // Another image takes the name after the open: the open file is still the signed one.
    const QString swapped = Write(QStringLiteral("swap.bin"), RandomBytes(300'000, 41));
    ASSERT_EQ(std::rename(swapped.toUtf8().constData(), image.toUtf8().constData()), 0);
    const Approval approval = ApproveImageAt(opened.file, SignaturePathFor(image), Keys({m_vendorKey}));
    EXPECT_TRUE(approval.approved) << approval.why.toStdString();
    // The check leaves the position a transfer reads from at the start.
    std::uint8_t first[16];
    ASSERT_EQ(opened.file.Read(first, sizeof first), 16);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(first), 16), kImage.first(16));
    // A fresh open of the name is the swapped image, and it is refused.
    EXPECT_EQ(Approve(image, SignaturePathFor(image), Keys({m_vendorKey})).failed, Check::ImageMismatch);
}

TEST(PublicKeyText, OnlyMinisignKeysAreRead)
{
    struct Case
    {
        const char* text;
        bool ok;
    };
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
        EXPECT_EQ(parsed.error.isEmpty(), c.ok) << c.text;
        if (parsed.key) {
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
    const ParsedSignature parsed = ParseSignature(good);
    ASSERT_TRUE(parsed.signature.has_value()) << parsed.error.toStdString();
    EXPECT_EQ(parsed.signature->algorithm, SignatureAlgorithm::Prehashed);
    EXPECT_EQ(KeyIdText(parsed.signature->keyId), QStringLiteral("41CCE68CD47CCA18"));
    EXPECT_EQ(parsed.signature->trustedComment, QByteArray("identity=TRQ517 version=2.4.1"));
    QByteArray crlf = good;
    crlf.replace("\n", "\r\n");
    EXPECT_TRUE(ParseSignature(crlf).signature.has_value());
    EXPECT_EQ(ParseSignature(crlf).signature->trustedComment, QByteArray("identity=TRQ517 version=2.4.1"));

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
        std::optional<V> lastSigned;
        bool allow;
        UnitVerdict verdict;
    };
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
        EXPECT_EQ(judgement.why.isEmpty(), c.verdict == UnitVerdict::Approved) << c.comment;
    }
}

TEST(TrustedKeySetting, NoSettingIsNothingConfiguredAndABadKeyRefusesEverything)
{
    QTemporaryDir dir;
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
    const TrustedKeys empty = read("[General]\nTrustedKeys=\n");
    EXPECT_FALSE(empty.configured);
    const TrustedKeys one = read("[General]\nTrustedKeys=" + key + "\n");
    EXPECT_TRUE(one.configured);
    EXPECT_EQ(one.keys.size(), 1U);
    EXPECT_TRUE(one.error.isEmpty());
    const TrustedKeys two = read("[General]\nTrustedKeys=" + key + ", " + key + "\n");
    EXPECT_EQ(two.keys.size(), 2U);
    const TrustedKeys bad = read("[General]\nTrustedKeys=" + key + ", RWnotakey\n");
    EXPECT_TRUE(bad.configured);
    EXPECT_FALSE(bad.error.isEmpty());
    EXPECT_TRUE(bad.error.contains(QStringLiteral("TrustedKeys"))) << bad.error.toStdString();
    EXPECT_EQ(Refused(bad).failed, Check::KeySetting);
}

} // namespace
} // namespace tarnel::approval
