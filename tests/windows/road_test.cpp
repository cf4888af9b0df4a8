// The operator's road through the real window under Wine, against the Linux device simulator that
// scripts/windows_test.sh started in the network namespace it runs in: the PC's interfaces there
// are 10.77.0.2 and 10.77.0.3 (a bridge without ports, so nothing leaves), the simulated PCS
// listens on 127.0.0.1:502 and its panel connects from 10.77.0.3. The script compares what the
// panel received with the firmware file afterwards.
#include "approval/image_approval.h"
#include "auth/access_code.h"
#include "delivery/update_server.h"
#include "ip_address_ctrl.h"
#include "loopback.h"
#include "namespace_guard.h"
#include "recording_boxes.h"
#include "scripted_chooser.h"
#include "status_list.h"
#include "tarnel_dlg.h"

#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;

namespace {

const net::Ipv4 kPcs{127, 0, 0, 1};

// True under Wine, whose sockets differ from Windows' where this road says so.
bool UnderWine()
{
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool HasStatusLine(const QString& line)
{
    for (int i = 0; i < g_statusList.Count(); ++i)
        if (g_statusList.Line(i) == line)
            return true;
    return false;
}

std::string Dump(const testing_support::RecordingBoxes& boxes)
{
    QStringList lines;
    for (const QString& text : boxes.Texts())
        lines << QStringLiteral("box: ") + text;
    for (int i = 0; i < g_statusList.Count(); ++i)
        lines << QStringLiteral("status: ") + g_statusList.Line(i);
    return lines.join('\n').toStdString();
}

TEST(WindowRoad, ShowsThePcsAddressesTakesAPasswordPassAndSendsTheFirmware)
{
    const QString firmware = qEnvironmentVariable("TARNEL_ROAD_FIRMWARE");
    if (!testing_support::InOwnNetworkNamespace() || firmware.isEmpty())
        GTEST_SKIP() << "runs only from scripts/windows_test.sh, in its network namespace beside the simulator";
    QTemporaryDir dir;
    testing_support::RecordingBoxes boxes;
    testing_support::ScriptedChooser files;
    const auth::AccessCode accessCode = auth::AccessCode::Default();
    DialogEnvironment environment; // the real PC: its adapters as Windows (here Wine) lists them
    environment.boxes = &boxes;
    environment.files = &files;
    environment.accessCode = &accessCode;
    environment.sessionLogPath = dir.filePath(QStringLiteral("session.log"));
    // With a trusted key (windows_test.sh's signed road) the window checks the image's signature first.
    approval::TrustedKeys keys;
    if (const QByteArray key = qgetenv("TARNEL_ROAD_TRUSTED_KEY"); !key.isEmpty()) {
        approval::AddKeyText(keys, key, QStringLiteral("TARNEL_ROAD_TRUSTED_KEY"));
        environment.trustedKeys = &keys;
    }
    auto dlg = std::make_unique<CTarnelDlg>(nullptr, environment);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    // The first address of the namespace's bridge; the port without a link (10.77.1.2) comes first
    // in the system's list and must not count.
    ASSERT_EQ(net::FormatDottedQuad(dlg->m_serverAddressCtrl->Fields()), "10.77.0.2");

    const auto button = [&](int id) { return static_cast<QPushButton*>(dlg->GetDlgItem(id)); };
    QTest::mouseClick(button(CTarnelDlg::IDC_START_SERVER), Qt::LeftButton);
    // The PCS field holds loopback before Send password: nothing else is ever dialled.
    for (int i = 0; i < 4; ++i) {
        dlg->m_pcsAddressCtrl->Field(i)->setFocus();
        dlg->m_pcsAddressCtrl->Field(i)->selectAll();
        QTest::keyClicks(dlg->m_pcsAddressCtrl->Field(i), QString::number(kPcs[static_cast<std::size_t>(i)]));
    }
    ASSERT_EQ(dlg->m_pcsAddressCtrl->Fields(), kPcs);
    auto* password = static_cast<QLineEdit*>(dlg->GetDlgItem(CTarnelDlg::IDC_PASSWORD));
    password->setFocus();
    QTest::keyClicks(password, QString::fromStdString(*accessCode.code));
    QTest::mouseClick(button(CTarnelDlg::IDC_SEND_PASSWORD), Qt::LeftButton);

    const QString sent = QString::fromUtf8("Password sent successful！");
    ASSERT_TRUE(testing_support::PumpUntil(
        [&] {
            const auto texts = boxes.Texts();
            return std::find(texts.begin(), texts.end(), sent) != texts.end();
        },
        20s))
        << Dump(boxes);
    EXPECT_TRUE(HasStatusLine(QStringLiteral("*********10.77.0.2"))) << Dump(boxes);
    ASSERT_TRUE(testing_support::PumpUntil([] { return HasStatusLine(QStringLiteral("10.77.0.3join")); }, 15s))
        << Dump(boxes);

    // Qt's file dialog gives a path with '/'; the window shows it as Windows writes paths.
    files.answers.emplace_back(QDir::fromNativeSeparators(firmware));
    QTest::mouseClick(button(CTarnelDlg::IDC_CHOOSE_FIRMWARE), Qt::LeftButton);
    EXPECT_EQ(static_cast<QLineEdit*>(dlg->GetDlgItem(CTarnelDlg::IDC_FIRMWARE_PATH))->text(),
              QDir::toNativeSeparators(firmware));
    if (keys.configured) {
        const QString signedBy = QStringLiteral("Firmware firmware.bin: signed by key ");
        ASSERT_TRUE(testing_support::PumpUntil(
            [&] {
                for (int i = 0; i < g_statusList.Count(); ++i)
                    if (g_statusList.Line(i).startsWith(signedBy))
                        return true;
                return false;
            },
            30s))
            << Dump(boxes);
    }
    QTest::mouseClick(button(CTarnelDlg::IDC_UPDATE_NOW), Qt::LeftButton);
    const QString done =
        QString::fromUtf8("Please wait HMI to enter home page, which indicates updating accomplished！");
    if (UnderWine()) {
        // Wine (8.0) keeps no count of what a peer acknowledged (SIO_TCP_INFO is refused): the
        // window hands every byte, keeps the panel's connection (which ends cleanly, so the slow
        // panel of this road still gets all of it) and says so in a line of its own, never the
        // loss box nor the success lines. Windows 10 1703 and later tell the count.
        const QString unconfirmed =
            QStringLiteral("All %1 bytes handed over; the HMI's acknowledgement cannot be seen here.")
                .arg(QFileInfo(firmware).size());
        ASSERT_TRUE(testing_support::PumpUntil([&] { return HasStatusLine(unconfirmed); }, 60s)) << Dump(boxes);
        const auto texts = boxes.Texts();
        EXPECT_EQ(std::find(texts.begin(), texts.end(), QStringLiteral("Connection down!")), texts.end())
            << Dump(boxes);
        EXPECT_FALSE(HasStatusLine(done)) << Dump(boxes);
        EXPECT_FALSE(HasStatusLine(QStringLiteral("Binary file sent successful!"))) << Dump(boxes);
        for (int i = 0; i < g_statusList.Count(); ++i)
            EXPECT_FALSE(g_statusList.Line(i).contains(QStringLiteral("connection lost"))) << Dump(boxes);
    } else {
        ASSERT_TRUE(testing_support::PumpUntil([&] { return HasStatusLine(done); }, 60s)) << Dump(boxes);
        EXPECT_TRUE(HasStatusLine(QStringLiteral("Binary file sent successful!"))) << Dump(boxes);
    }

    // A screenshot of the window as the screen shows it under Wine, with the road's lines.
    if (const QString artifacts = qEnvironmentVariable("TARNEL_ARTIFACTS"); !artifacts.isEmpty()) {
        QTest::qWait(500);
        const QRect area = dlg->geometry();
        const QPixmap shot = dlg->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        EXPECT_TRUE(shot.save(artifacts + QStringLiteral("/window-wine.png")));
    }
    dlg.reset();
}

} // namespace

} // namespace tarnel
