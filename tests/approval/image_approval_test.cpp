/*
 * Signs generated images with minisign in a temporary directory and checks which of them the
 * approval code accepts, and what it reports when it refuses. The fixture makes two keys, "vendor"
 * and "other". A test writes an image, signs it, opens it as a FirmwareFile and has that open file
 * judged against a list of trusted keys. One parameterised body runs the table of signed and
 * altered images, and for the cases that minisign can judge too it compares both verdicts. The
 * remaining tests cover the wording of a refusal, a check that is stopped, and a path that comes
 * to name another image after the open.
 */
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
#include <stop_token>
#include <string>

namespace tarnel::approval {
namespace {

using testing_support::Minisign;

// The same seed gives the same bytes on each run, since the standard fixes the output of mt19937.
// The cast keeps the low eight bits of each number drawn. Different seeds, 39, 40 and 41 here,
// give images of equal length but unlike content, so size cannot tell them apart.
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
    // A failed ASSERT returns from here at once, so no key is made in a directory that does not
    // exist.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_vendorKey = m_minisign.MakeKey(QStringLiteral("vendor"));
        m_otherKey = m_minisign.MakeKey(QStringLiteral("other"));
    }

    // Writing a name a second time replaces its whole content. The cases that alter an image after
    // signing rely on this: the signature file stays as it was while the image beside it changes.
    // The file is closed, and so flushed, when the function returns, before anyone opens the path.
    QString Write(const QString& name, const QByteArray& bytes) const
    {
        QString path = m_dir.filePath(name);
        QFile file(path);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }

    static QByteArray Read(const QString& path)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    // A text that does not parse fails the test and is left out of the list, so the optional is
    // not read while empty.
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

    // Opens the path anew on each call, so it judges whatever the name stands for at that moment.
    // Tests that need the same open file across several steps call ApproveImageAt themselves.
    static Approval Approve(const QString& image, const QString& signature, const std::vector<PublicKey>& keys)
    {
        delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(image.toStdString());
        EXPECT_EQ(opened.fault, delivery::FileFault::None);
        return ApproveImageAt(opened.file, signature, keys);
    }

    // The vendor key's id as minisign writes it in the .pub file's comment.
    QString VendorKeyId() const
    {
        const QByteArray pub = Read(m_minisign.PubPath(QStringLiteral("vendor")));
        // The id is the last word of the first line, which is the comment; the key itself is on
        // the line after it.
        return QString::fromLatin1(pub.split('\n').first().split(' ').last());
    }

    // Must stay declared before m_minisign, whose initialiser takes this directory's path. Members
    // are built in the order of declaration and destroyed in reverse, so the directory also
    // outlives the tool that works in it.
    QTemporaryDir m_dir;
    Minisign m_minisign{m_dir.path()};
    QByteArray m_vendorKey;
    QByteArray m_otherKey;
};

TEST_F(ImageApprovalTest, KeyIdsAreSpelledAsMinisignSpellsThem)
{
    const ParsedKey key = ParsePublicKey(m_vendorKey);
    ASSERT_TRUE(key.key.has_value());
    // The expected spelling comes from the file minisign wrote and not from a constant, so a
    // difference in byte order or letter case would show here.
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
    // Check::None stands for an image that must be approved; another value is the check that must
    // refuse it.
    Check expected;
    // Makes the image and its signature in `dir`; returns {image, signature}.
    std::function<std::pair<QString, QString>(ImageApprovalTest&, Minisign&)> make;
};

void PrintTo(const SignedCase& c, std::ostream* os)
{
    *os << c.name;
}

// The case functions are not members, so they cannot reach the fixture's protected helpers. The
// using declaration makes Write public and ReadFile passes on to Read.
class SignedImages : public ImageApprovalTest, public ::testing::WithParamInterface<SignedCase>
{
public:
    using ImageApprovalTest::Write;
    static QByteArray ReadFile(const QString& path) { return Read(path); }
};

// Long enough that the cases can change a byte in the middle, at 150'000, or cut the copy at
// 200'000.
const QByteArray kImage = RandomBytes(300'000, 39);
// The body of the parameterised test expects these claims back in parsed form: identity TRQ517 and
// version {2, 4, 1}. Change them together.
const QString kComment = QStringLiteral("identity=TRQ517 version=2.4.1");

// Gives a correctly signed pair. A case that then rewrites pcs.bin keeps a signature made over the
// original bytes, which is how the altered images below come about.
std::pair<QString, QString> SignedImage(SignedImages& t, Minisign& m, const QString& key = QStringLiteral("vendor"),
                                        bool legacy = false)
{
    const QString image = t.Write(QStringLiteral("pcs.bin"), kImage);
    m.Sign(key, image, kComment, legacy);
    return {image, image + QStringLiteral(".minisig")};
}

// Each function receives the fixture as ImageApprovalTest, the type SignedCase could name before
// SignedImages was declared, and casts it down. The cast is valid because the test body that calls
// them passes itself, a SignedImages.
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
         // XOR with 1 flips one bit, so the byte differs from the signed one whatever its value
         // was.
         bytes[150'000] = static_cast<char>(bytes[150'000] ^ 1);
         s.Write(QStringLiteral("pcs.bin"), bytes);
         return files;
     }},
    {"ChangedLegacy", Check::ImageMismatch,
     [](auto& t, auto& m) {
         auto& s = static_cast<SignedImages&>(t);
         auto files = SignedImage(s, m, QStringLiteral("vendor"), true);
         QByteArray bytes = kImage;
         // The legacy form goes through a different signature path, so it gets its own altered
         // image, here with the top bit of the first byte flipped.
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
         // The signed bytes are all still there, followed by one more. The image is refused only
         // if the check covers the file to its end.
         s.Write(QStringLiteral("pcs.bin"), kImage + QByteArray(1, '\0'));
         return files;
     }},
    {"SignatureOfAnotherImage", Check::ImageMismatch,
     [](auto& t, auto& m) {
         auto& s = static_cast<SignedImages&>(t);
         const QString image = s.Write(QStringLiteral("pcs.bin"), kImage);
         // Same length and same trusted key, but other content: the signature is genuine, only not
         // for the image it is presented with.
         const QString other = s.Write(QStringLiteral("other.bin"), RandomBytes(300'000, 40));
         m.Sign(QStringLiteral("vendor"), other, kComment);
         return std::make_pair(image, other + QStringLiteral(".minisig"));
     }},
    {"TrustedCommentEditedByHand", Check::CommentForged,
     [](auto& t, auto& m) {
         auto& s = static_cast<SignedImages&>(t);
         auto files = SignedImage(s, m);
         QByteArray text = SignedImages::ReadFile(files.second);
         // Edits the comment and leaves the signature over the image as it was. The image and key
         // checks therefore pass, and the refusal has to come from the signature that covers the
         // comment.
         text.replace("version=2.4.1", "version=9.4.1");
         s.Write(QStringLiteral("pcs.bin.minisig"), text);
         return files;
     }},
    {"NoSignatureFile", Check::NoSignature,
     [](auto& t, auto&) {
         auto& s = static_cast<SignedImages&>(t);
         const QString image = s.Write(QStringLiteral("pcs.bin"), kImage);
         // Names a signature path that was not written.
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
         // Two numbers where a version has three. The vendor key signs it and the image is whole,
         // so nothing but the claims can be at fault.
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
    // The expected ids are those of the trusted keys and are filled in on approval and refusal
    // alike.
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
        // Cases without a readable signature are left out, as there is nothing to compare.
        // BadClaims is left out because minisign does not judge what the comment says: it would
        // accept a file that is refused here.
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
    // On this refusal keyId is the signer's id, not that of a trusted key. An operator can then
    // see both which key was used and which was wanted.
    EXPECT_EQ(approval.keyId, other);
    EXPECT_TRUE(approval.why.contains(other)) << approval.why.toStdString();
    EXPECT_TRUE(approval.why.contains(VendorKeyId())) << approval.why.toStdString();
    // Either of several trusted keys approves.
    EXPECT_TRUE(Approve(image, SignaturePathFor(image), Keys({m_vendorKey, m_otherKey})).approved);
}

TEST_F(ImageApprovalTest, AStoppedCheckApprovesNothing)
{
    const QString image = Write(QStringLiteral("pcs.bin"), kImage);
    m_minisign.Sign(QStringLiteral("vendor"), image, kComment);
    delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(image.toStdString());
    ASSERT_EQ(opened.fault, delivery::FileFault::None);
    std::stop_source stop;
    // Stop is requested before the call, so the outcome does not depend on how fast the image is
    // read.
    stop.request_stop();
    const Approval stopped =
        ApproveImageAt(opened.file, SignaturePathFor(image), Keys({m_vendorKey}), stop.get_token());
    EXPECT_FALSE(stopped.approved);
    // A stopped check is reported as a failed read and not as a mismatch, since the image was not
    // judged.
    EXPECT_EQ(stopped.failed, Check::ReadFailed);
    // The same open file passes once no stop is asked for, which shows that the stopped check left
    // it usable.
    EXPECT_TRUE(ApproveImageAt(opened.file, SignaturePathFor(image), Keys({m_vendorKey})).approved);
}

TEST_F(ImageApprovalTest, TheOpenFileIsJudgedNotWhatThePathNamesLater)
{
    const QString image = Write(QStringLiteral("pcs.bin"), kImage);
    m_minisign.Sign(QStringLiteral("vendor"), image, kComment);
    delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(image.toStdString());
    ASSERT_EQ(opened.fault, delivery::FileFault::None);
    // Another image takes the name after the open: the open file is still the signed one.
    const QString swapped = Write(QStringLiteral("swap.bin"), RandomBytes(300'000, 41));
    // On POSIX a rename replaces the name in one step and leaves the old file alive for whoever
    // has it open. The signature file is not touched, so it still belongs to the first image.
    ASSERT_EQ(std::rename(swapped.toUtf8().constData(), image.toUtf8().constData()), 0);
    const Approval approval = ApproveImageAt(opened.file, SignaturePathFor(image), Keys({m_vendorKey}));
    EXPECT_TRUE(approval.approved) << approval.why.toStdString();
    // The check leaves the position a transfer reads from at the start.
    std::uint8_t first[16];
    // Reads straight after the check, without seeking. If the check left the position at the end,
    // this would return no bytes and a transfer would send nothing.
    ASSERT_EQ(opened.file.Read(first, sizeof first), 16);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(first), 16), kImage.first(16));
    // A fresh open of the name is the swapped image, and it is refused.
    EXPECT_EQ(Approve(image, SignaturePathFor(image), Keys({m_vendorKey})).failed, Check::ImageMismatch);
}

} // namespace
} // namespace tarnel::approval
