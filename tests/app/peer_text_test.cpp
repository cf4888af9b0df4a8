#include "fake_host.h"
#include "recording_boxes.h"
#include "status_list.h"
#include "tarnel_dlg.h"

#include <QScopeGuard>
#include <QStringDecoder>

#include <gtest/gtest.h>

#include <ostream>

namespace tarnel {

// What a panel sends is shown as text: UTF-8 when it is UTF-8, otherwise the
// Chinese code page's superset, GB18030.
namespace {

struct PeerTextRow
{
    const char* name;
    QByteArray bytes;
    QString shown;
};

void PrintTo(const PeerTextRow& row, std::ostream* out)
{
    *out << row.name;
}

class PeerTextTest : public ::testing::TestWithParam<PeerTextRow>
{
};

TEST_P(PeerTextTest, LineReadsAsText)
{
    testing_support::FakeHost host;
    testing_support::RecordingBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes});
    g_statusList.AddString(GetParam().bytes);
    // The same bytes as the update server hands them to the window.
    dlg.ShowClientText(GetParam().bytes);
    ASSERT_EQ(g_statusList.Count(), 2);
    EXPECT_EQ(g_statusList.Line(0), GetParam().shown);
    EXPECT_EQ(g_statusList.Line(1), GetParam().shown);
}

// 升级完成 ("update complete") in both encodings.
const QByteArray kUtf8Chinese = QByteArray::fromHex("e58d87e7baa7e5ae8ce68890");
const QByteArray kGbChinese = QByteArray::fromHex("c9fdbcb6cdeab3c9");

INSTANTIATE_TEST_SUITE_P(
    Encodings, PeerTextTest,
    ::testing::Values(PeerTextRow{"Ascii", "HMI ready", QStringLiteral("HMI ready")},
                      PeerTextRow{"Empty", QByteArray(), QString()},
                      PeerTextRow{"Utf8Chinese", kUtf8Chinese, QString::fromUtf8("升级完成")},
                      PeerTextRow{"Gb18030Chinese", kGbChinese, QString::fromUtf8("升级完成")},
                      PeerTextRow{"Gb18030AfterAscii", QByteArray("OK:") + kGbChinese,
                                  QString::fromUtf8("OK:升级完成")},
                      // Cut inside its last character by the 50-byte pass: still UTF-8.
                      PeerTextRow{"Utf8CutInsideACharacter", kUtf8Chinese.left(10),
                                  QString::fromUtf8("升级完") + QChar(QChar::ReplacementCharacter)}),
    [](const ::testing::TestParamInfo<PeerTextRow>& info) { return std::string(info.param.name); });

TEST(PeerText, TheDecoderOffersGb18030Here)
{
    // The table above depends on it; a build without it shows such bytes as UTF-8 with replacement marks.
    EXPECT_TRUE(QStringDecoder("GB18030").isValid());
}

} // namespace

namespace {

TEST(PeerLines, PastTheLimitOneLineSaysSoAndTheToolsOwnLinesStillShow)
{
    EXPECT_EQ(CStatusList::kPeerLineLimit, 100000);
    testing_support::FakeHost host;
    testing_support::RecordingBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes});
    g_statusList.SetPeerLineLimit(3);
    // The cases after this one in the same process (the Windows tests run so) count panel lines again.
    const auto restore = qScopeGuard([] { g_statusList.SetPeerLineLimit(CStatusList::kPeerLineLimit); });
    // Panel text as the update server hands it to the window.
    for (int i = 0; i < 6; ++i)
        dlg.ShowClientText(QByteArray("panel ") + QByteArray::number(i));
    g_statusList.AddPeerLine(QStringLiteral("127.0.0.9join"));
    g_statusList.AddString(QStringLiteral("Binary file sent successful!"));
    std::vector<QString> lines;
    lines.reserve(static_cast<std::size_t>(g_statusList.Count()));
    for (int i = 0; i < g_statusList.Count(); ++i)
        lines.push_back(g_statusList.Line(i));
    EXPECT_EQ(lines, (std::vector<QString>{"panel 0", "panel 1", "panel 2",
                                           "Status list full: further lines from the panels are not shown.",
                                           "Binary file sent successful!"}));
}

} // namespace

} // namespace tarnel
