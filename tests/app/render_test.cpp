/*
 * Shows the main dialog and its About box, grabs each into a pixmap and writes it as a PNG file.
 * No pixel is compared: the test passes when the pictures can be made and saved, and when the
 * window's picture has the window's size.
 */
#include "about_dlg.h"
#include "fake_host.h"
#include "recording_boxes.h"
#include "tarnel_dlg.h"

#include <QDir>
#include <QListWidget>
#include <QPixmap>

#include <gtest/gtest.h>

namespace tarnel {

namespace {

QString ArtifactsDir()
{
    // The environment variable wins; without it the pictures go below the current directory.
    QString dir = qEnvironmentVariable("TARNEL_ARTIFACTS", QDir::currentPath() + QStringLiteral("/artifacts"));
    QDir().mkpath(dir);
    return dir;
}

// Saves pictures of the window and the About box for review.
TEST(Rendering, MainWindowAndAboutBoxArePaintedToPng)
{
    testing_support::FakeHost host;
    host.addresses = std::vector<net::Ipv4>{{127, 0, 0, 1}};
    testing_support::RecordingBoxes boxes;
    CTarnelDlg dlg(nullptr, {&host, &boxes});
    auto* list = static_cast<QListWidget*>(dlg.GetDlgItem(CTarnelDlg::IDC_STATUS_LIST));
    list->addItem(QStringLiteral("127.0.0.1join"));
    dlg.show();
    const QPixmap window = dlg.grab();
    ASSERT_FALSE(window.isNull());
    const QString windowPath = ArtifactsDir() + QStringLiteral("/main_window.png");
    EXPECT_TRUE(window.save(windowPath));
    // QPixmap::size counts device pixels, so this equality holds at a device pixel ratio of 1.
    EXPECT_EQ(window.size(), dlg.size());

    CAboutDlg about(&dlg);
    about.show();
    const QPixmap aboutPicture = about.grab();
    EXPECT_TRUE(aboutPicture.save(ArtifactsDir() + QStringLiteral("/about_box.png")));
    EXPECT_TRUE(QFileInfo::exists(windowPath));
}

} // namespace

} // namespace tarnel
