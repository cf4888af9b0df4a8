/*
 * Runs the firmware window end to end with trusted keys: a case writes an image, signs or
 * mis-signs it, chooses it through a scripted file chooser and presses the update button while a
 * panel client on loopback counts the bytes that arrive. Outcomes are read back from the shared
 * status list, the recorded message boxes and the JSON session log. The order matters: the server
 * must listen before an image is chosen or a panel joins, and the panel must be accepted before
 * the press. The refusal rows share one parameterized body and differ in how they spoil the
 * signature and in their address.
 */
#include "approval/image_approval.h"
#include "delivery/update_server.h"
#include "fake_host.h"
#include "ip_address_ctrl.h"
#include "loopback.h"
#include "minisign_tool.h"
#include "net/ipv4.h"
#include "panel_client.h"
#include "recording_boxes.h"
#include "scripted_chooser.h"
#include "status_list.h"
#include "tarnel_dlg.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::PumpUntil;

namespace {

// The window with trusted keys: "Choose firmware" checks the image, and "UPDATE NOW" sends only an approved one,
// checked again on the file it opens to send.
class SignedWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        vendorKey = minisign.MakeKey(QStringLiteral("vendor"));
        // This key pair exists on disk but never enters `keys`, so its signatures are genuine and
        // still not trusted.
        minisign.MakeKey(QStringLiteral("other"));
        approval::AddKeyText(keys, vendorKey, QStringLiteral("test"));
        // An empty key set turns checking off, as the last test shows, so a key that failed to
        // load has to stop the test here.
        ASSERT_EQ(keys.keys.size(), 1u);
    }

    void TearDown() override
    {
        // Member destruction alone would take the panel first, since it is declared after the
        // window. Join also runs here after a test has already joined, so it has to accept a
        // second call.
        dlg.reset();
        if (panel)
            panel->Join();
    }

    // The window with `address` as the PC's only address and its update server listening there.
    bool OpenWithServerOn(const net::Ipv4& address, const approval::TrustedKeys& trusted)
    {
        host.addresses = std::vector<net::Ipv4>{address};
        DialogEnvironment environment{&host, &boxes, &chooser};
        environment.sessionLogPath = LogPath();
        environment.trustedKeys = &trusted;
        dlg = std::make_unique<CTarnelDlg>(nullptr, environment);
        dlg->show();
        // The start handler is called directly and takes no address, so the control is filled in
        // first.
        dlg->m_serverAddressCtrl->SetAddressCtrl(address);
        dlg->OnBnClickedStartServer();
        // Tests count boxes from here on, and read `shown[0]` as the first one that is about the
        // firmware.
        boxes.shown.clear(); // the server's own box
        return dlg->Servers().Newest() != nullptr && dlg->Servers().Newest()->IsListening();
    }

    QString LogPath() const { return dir.filePath(QStringLiteral("session.log")); }

    // The same seed gives the same bytes, and the length is 200000 for each seed. Images made with
    // 39, 40 and 41 therefore differ in content but not in size, so a size comparison could not
    // tell them apart.
    QString Image(const QString& name, unsigned seed = 39) const
    {
        QByteArray bytes(200000, Qt::Uninitialized);
        QRandomGenerator generator(seed);
        for (char& c : bytes)
            c = static_cast<char>(generator.bounded(256));
        QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size());
        return path;
    }

    // Chooses `path` and waits for its firmware line and, with keys, the line of its signature.
    bool Choose(const QString& path, int lines)
    {
        // The answer is queued before the click, because the click is what makes the window ask
        // for a file.
        chooser.answers.emplace_back(path);
        QPushButton* choose = Button(CTarnelDlg::IDC_CHOOSE_FIRMWARE);
        // Qt ignores click() on a disabled button.
        choose->setEnabled(true);
        // Counted before the click, so lines added while the click is still running are included
        // in the wait.
        const int before = g_statusList.Count();
        choose->click();
        return PumpUntil([&] { return g_statusList.Count() >= before + lines; }, 10s);
    }

    // The cast is unchecked: `id` must be that of a push button, and the window must already be
    // open.
    QPushButton* Button(int id) const { return static_cast<QPushButton*>(dlg->GetDlgItem(id)); }

    // Takes the last word of the public key file's first line, where minisign writes the key id: a
    // line ending in "public key 1A2B" gives "1A2B".
    QString KeyId(const QString& name) const
    {
        QFile file(minisign.PubPath(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QString::fromLatin1(file.readLine().trimmed().split(' ').last());
    }

    // Reads the log afresh on each call, one JSON object per line. The empty piece after the final
    // newline parses to an empty object, whose event is an empty string and matches no name asked
    // for here. A log that cannot be opened gives no events.
    std::vector<QJsonObject> Events(const QString& event) const
    {
        QFile log(LogPath());
        std::vector<QJsonObject> found;
        if (!log.open(QIODevice::ReadOnly))
            return found;
        for (const QByteArray& line : log.readAll().split('\n')) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (object.value(QStringLiteral("event")).toString() == event)
                found.push_back(object);
        }
        return found;
    }

    // A panel joined to the window's server, reading whatever comes.
    void JoinPanel(const std::string& address, std::size_t expected)
    {
        panel = std::make_unique<testing_support::PanelClient>(address, delivery::kUpdatePort);
        ASSERT_TRUE(panel->Valid());
        // A connection still waiting to be accepted is not among the server's clients and would
        // get nothing from a send.
        ASSERT_TRUE(PumpUntil([&] { return dlg->Servers().Newest()->Clients().size() == 1; }));
        testing_support::PanelClient::Options options;
        // The refusal tests also pass 200000 and then expect 0 bytes, so this count alone cannot
        // end the reading there.
        options.expected = expected;
        options.quiet = 1500ms;
        panel->Start(options);
    }

    QTemporaryDir dir;
    // Built from `dir`, which must stay declared above it because members are initialized in
    // declaration order.
    testing_support::Minisign minisign{dir.path()};
    QByteArray vendorKey;
    approval::TrustedKeys keys;
    testing_support::FakeHost host;
    testing_support::RecordingBoxes boxes;
    testing_support::ScriptedChooser chooser;
    // Null until OpenWithServerOn, which the other helpers that touch the window rely on.
    std::unique_ptr<CTarnelDlg> dlg;
    std::unique_ptr<testing_support::PanelClient> panel;
};

TEST_F(SignedWindow, AnApprovedImageIsNamedByItsKeyAndCommentBesideItsDigestAndGoesOut)
{
    ASSERT_TRUE(OpenWithServerOn(net::Ipv4{127, 44, 39, 1}, keys));
    const QString image = Image(QStringLiteral("pcs.bin"));
    minisign.Sign(QStringLiteral("vendor"), image, QStringLiteral("identity=TRQ517 version=2.4.1"));
    ASSERT_TRUE(Choose(image, 2));
    const int last = g_statusList.Count() - 1;
    EXPECT_TRUE(g_statusList.Line(last - 1).startsWith(QStringLiteral("Firmware pcs.bin: ")))
        << g_statusList.Line(last - 1).toStdString();
    EXPECT_EQ(g_statusList.Line(last),
              QStringLiteral("Firmware pcs.bin: signed by key %1, trusted comment \"identity=TRQ517 version=2.4.1\"")
                  .arg(KeyId(QStringLiteral("vendor"))));
    // Approval is silent: the result goes to the list, and a box appears only for a refusal.
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_TRUE(Button(CTarnelDlg::IDC_UPDATE_NOW)->isEnabled());

    JoinPanel("127.44.39.1", 200000);
    Button(CTarnelDlg::IDC_UPDATE_NOW)->click();
    panel->Join();
    EXPECT_EQ(panel->Received(), 200000u);
    EXPECT_EQ(panel->Sha256().toHex(), testing_support::FileSha256(image.toStdString()).toHex());
    EXPECT_TRUE(boxes.shown.empty());
    const std::vector<QJsonObject> ended = Events(QStringLiteral("transfer-ended"));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].value(QStringLiteral("key_id")).toString(), KeyId(QStringLiteral("vendor")));
    // Comparing QJsonValues checks the type too, so a missing field or the string "true" fails.
    EXPECT_EQ(ended[0].value(QStringLiteral("approved")), QJsonValue(true));
    const std::vector<QJsonObject> chosen = Events(QStringLiteral("firmware-chosen"));
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].value(QStringLiteral("trusted_comment")).toString(),
              QStringLiteral("identity=TRQ517 version=2.4.1"));
}

struct RefusedCase
{
    const char* name;
    std::uint8_t address; // the last number of the case's own loopback address
    // The reason expected in brackets, both in the box at choosing and in the one at the press.
    const char* check;
    std::function<QString(SignedWindow&, testing_support::Minisign&)> make; // the image to choose
};

// GoogleTest finds this by argument type and prints the row's name in place of its raw bytes.
void PrintTo(const RefusedCase& row, std::ostream* out)
{
    *out << row.name;
}

// Gives the row functions a public way to the fixture's protected Image. They receive a
// SignedWindow and cast it down, which holds because the only test that calls them runs on this
// class.
class RefusedInTheWindow : public SignedWindow, public ::testing::WithParamInterface<RefusedCase>
{
public:
    QString MakeImage(const QString& name, unsigned seed = 39) const { return Image(name, seed); }
};

const RefusedCase kRefused[] = {
    {"SignedByAnotherKey", 10, "untrusted key",
     [](SignedWindow& t, testing_support::Minisign& m) {
         QString image = static_cast<RefusedInTheWindow&>(t).MakeImage(QStringLiteral("pcs.bin"));
         // Image, signature and comment all agree here; only the signer is wrong.
         m.Sign(QStringLiteral("other"), image, QStringLiteral("version=2.4.1"));
         return image;
     }},
    {"NoSignature", 11, "signature missing",
     [](SignedWindow& t, testing_support::Minisign&) {
         return static_cast<RefusedInTheWindow&>(t).MakeImage(QStringLiteral("pcs.bin"));
     }},
    {"TrustedCommentEditedByHand", 12, "trusted comment",
     [](SignedWindow& t, testing_support::Minisign& m) {
         QString image = static_cast<RefusedInTheWindow&>(t).MakeImage(QStringLiteral("pcs.bin"));
         m.Sign(QStringLiteral("vendor"), image, QStringLiteral("version=2.4.1"));
         QFile file(image + QStringLiteral(".minisig"));
         EXPECT_TRUE(file.open(QIODevice::ReadWrite));
         // Only the comment changes, "2.4.1" to "2.9.1". The image and its own signature stay as
         // they were, so the refusal has to come from the check on the comment.
         QByteArray text = file.readAll().replace("version=2.4.1", "version=2.9.1");
         // The old text is already in memory, so the file can be emptied and rewritten from its
         // start.
         file.resize(0);
         file.seek(0);
         file.write(text);
         return image;
     }},
    {"SignatureOfAnotherImage", 13, "image mismatch",
     [](SignedWindow& t, testing_support::Minisign& m) {
         auto& r = static_cast<RefusedInTheWindow&>(t);
         const QString other = r.MakeImage(QStringLiteral("other.bin"), 40);
         m.Sign(QStringLiteral("vendor"), other, QStringLiteral("version=2.4.1"));
         QString image = r.MakeImage(QStringLiteral("pcs.bin"));
         // A genuine vendor signature, but made over the bytes of seed 40 while `pcs.bin` holds
         // those of seed 39. QFile::copy does not overwrite, so `pcs.bin` must not have been
         // signed before this.
         EXPECT_TRUE(QFile::copy(other + QStringLiteral(".minisig"), image + QStringLiteral(".minisig")));
         return image;
     }},
};

TEST_P(RefusedInTheWindow, GetABoxThatSaysWhyAndUpdateNowSendsNothing)
{
    const RefusedCase& row = GetParam();
    ASSERT_TRUE(OpenWithServerOn(net::Ipv4{127, 44, 39, row.address}, keys));
    const QString image = row.make(*this, minisign);
    ASSERT_TRUE(Choose(image, 2));
    ASSERT_EQ(boxes.shown.size(), 1u);
    const QString why = boxes.shown[0].text;
    EXPECT_TRUE(why.startsWith(QStringLiteral("Firmware pcs.bin is not approved (%1): ").arg(QLatin1String(row.check))))
        << why.toStdString();
    // The box names the trusted key, even in the row where another key signed.
    EXPECT_TRUE(why.contains(KeyId(QStringLiteral("vendor")))) << why.toStdString();
    EXPECT_EQ(g_statusList.Line(g_statusList.Count() - 1), why);
    // The button is left as the file dialog leaves it; the press refuses.
    ASSERT_TRUE(Button(CTarnelDlg::IDC_UPDATE_NOW)->isEnabled());

    JoinPanel("127.44.39." + std::to_string(row.address), 200000);
    Button(CTarnelDlg::IDC_UPDATE_NOW)->click();
    panel->Join();
    EXPECT_EQ(panel->Received(), 0u);
    // One box came from choosing and the second from the press, which checks again instead of
    // relying on the earlier result.
    ASSERT_EQ(boxes.shown.size(), 2u);
    EXPECT_TRUE(boxes.shown[1].text.startsWith(
        QStringLiteral("Firmware pcs.bin was not sent: it is not approved (%1): ").arg(QLatin1String(row.check))))
        << boxes.shown[1].text.toStdString();
    EXPECT_TRUE(Button(CTarnelDlg::IDC_UPDATE_NOW)->isEnabled());
    EXPECT_TRUE(Events(QStringLiteral("transfer-ended")).empty());
    // One event for the choice and one for the press.
    EXPECT_EQ(Events(QStringLiteral("image-refused")).size(), 2u);
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedInTheWindow, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedWindow, AnImageSwappedAfterItWasChosenIsRefusedAtThePress)
{
    ASSERT_TRUE(OpenWithServerOn(net::Ipv4{127, 44, 39, 3}, keys));
    const QString image = Image(QStringLiteral("pcs.bin"));
    minisign.Sign(QStringLiteral("vendor"), image, QStringLiteral("version=2.4.1"));
    ASSERT_TRUE(Choose(image, 2));
    ASSERT_TRUE(boxes.shown.empty());
    // Another file takes the image's name after its check.
    const QString swapped = Image(QStringLiteral("swapped.bin"), 41);
    // std::rename replaces an existing file on POSIX, where QFile::rename would refuse. The first
    // image's signature file stays beside the new bytes, so the press finds a genuine signature
    // that no longer fits.
    ASSERT_EQ(std::rename(QFile::encodeName(swapped).constData(), QFile::encodeName(image).constData()), 0);

    JoinPanel("127.44.39.3", 200000);
    Button(CTarnelDlg::IDC_UPDATE_NOW)->click();
    panel->Join();
    EXPECT_EQ(panel->Received(), 0u);
    // Choosing raised no box, so this one belongs to the press.
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_TRUE(boxes.shown[0].text.contains(QStringLiteral("(image mismatch)"))) << boxes.shown[0].text.toStdString();
}

TEST_F(SignedWindow, WithNoKeyConfiguredTheWindowChecksNothing)
{
    const approval::TrustedKeys none;
    ASSERT_TRUE(OpenWithServerOn(net::Ipv4{127, 44, 39, 4}, none));
    // A signature by an unknown key beside it changes nothing.
    const QString image = Image(QStringLiteral("pcs.bin"));
    minisign.Sign(QStringLiteral("other"), image, QStringLiteral("version=2.4.1"));
    const int before = g_statusList.Count();
    ASSERT_TRUE(Choose(image, 1));
    EXPECT_FALSE(PumpUntil([&] { return g_statusList.Count() > before + 1; }, 500ms))
        << g_statusList.Line(before + 1).toStdString();
    EXPECT_TRUE(g_statusList.Line(before).startsWith(QStringLiteral("Firmware pcs.bin: ")));
    JoinPanel("127.44.39.4", 200000);
    Button(CTarnelDlg::IDC_UPDATE_NOW)->click();
    panel->Join();
    EXPECT_EQ(panel->Received(), 200000u);
    EXPECT_TRUE(boxes.shown.empty());
    const std::vector<QJsonObject> ended = Events(QStringLiteral("transfer-ended"));
    ASSERT_EQ(ended.size(), 1u);
    // The field is absent, not false, so the log keeps an unchecked transfer apart from one with a
    // verdict.
    EXPECT_FALSE(ended[0].contains(QStringLiteral("approved")));
}

} // namespace
} // namespace tarnel
