#include "fake_host.h"
#include "loopback.h"
#include "recording_boxes.h"
#include "status_list.h"
#include "tarnel_dlg.h"

#include <QListWidget>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(StatusList, LinesFromSeveralThreadsArriveInCallOrderWithoutSelectionOrScrolling)
{
    testing_support::FakeHost host;
    testing_support::RecordingBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes});
    dlg.show();
    auto* list = static_cast<QListWidget*>(dlg.GetDlgItem(CTarnelDlg::IDC_STATUS_LIST));
    ASSERT_EQ(g_statusList.Widget(), list);

    g_statusList.AddString(QStringLiteral("first"));
    std::thread worker([] {
        for (int i = 0; i < 200; ++i)
            g_statusList.AddString(QStringLiteral("worker %1").arg(i));
    });
    worker.join();
    g_statusList.AddString(QStringLiteral("last")); // after the worker's lines, though they are still queued
    ASSERT_TRUE(testing_support::PumpUntil([] { return g_statusList.Count() == 202; }));
    EXPECT_EQ(g_statusList.Line(0), QStringLiteral("first"));
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(g_statusList.Line(i + 1), QStringLiteral("worker %1").arg(i));
    EXPECT_EQ(g_statusList.Line(201), QStringLiteral("last"));

    EXPECT_TRUE(list->selectedItems().isEmpty());
    EXPECT_EQ(list->verticalScrollBar()->value(), 0); // still showing the top
    EXPECT_FALSE(list->isSortingEnabled());
}

// Each batch of lines reaches the widget on its own, with no read of the list to flush it.
TEST(StatusList, LinesAddedAfterAFirstBatchStillReachTheWidget)
{
    testing_support::FakeHost host;
    testing_support::RecordingBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes});
    auto* list = static_cast<QListWidget*>(dlg.GetDlgItem(CTarnelDlg::IDC_STATUS_LIST));
    for (const int batch : {1, 2, 3}) {
        g_statusList.AddString(QStringLiteral("batch %1 a").arg(batch));
        g_statusList.AddString(QStringLiteral("batch %1 b").arg(batch));
        ASSERT_TRUE(testing_support::PumpUntil([&] { return list->count() == 2 * batch; })) << "batch " << batch;
    }
    for (int i = 0; i < list->count(); ++i)
        EXPECT_EQ(list->item(i)->text(),
                  QStringLiteral("batch %1 %2").arg(1 + i / 2).arg(QLatin1Char(i % 2 == 0 ? 'a' : 'b')));
}

TEST(StatusList, PeerBytesAreShownAsText)
{
    testing_support::FakeHost host;
    testing_support::RecordingBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes});
    g_statusList.AddString(QByteArray("HMI ready"));
    g_statusList.AddString(QByteArray());
    ASSERT_EQ(g_statusList.Count(), 2);
    EXPECT_EQ(g_statusList.Line(0), QStringLiteral("HMI ready"));
    EXPECT_EQ(g_statusList.Line(1), QString());
}

} // namespace
