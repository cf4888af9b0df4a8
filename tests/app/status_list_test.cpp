#include "fake_host.h"
#include "loopback.h"
#include "recording_boxes.h"
#include "status_list.h"
#include "tarnel_dlg.h"

#include <QListWidget>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tarnel {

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

TEST(StatusList, LinesArrivingAtALongListAreAddedInOrderAndLeaveTheViewWhereItWas)
{
    testing_support::FakeHost host;
    testing_support::RecordingBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes});
    dlg.show();
    auto* list = static_cast<QListWidget*>(dlg.GetDlgItem(CTarnelDlg::IDC_STATUS_LIST));
    constexpr int kEarlier = CStatusList::kPeerLineLimit;
    for (int i = 0; i < kEarlier; ++i)
        g_statusList.AddString(QStringLiteral("earlier %1").arg(i));
    ASSERT_EQ(g_statusList.Count(), kEarlier);
    // The operator has scrolled into the middle of the list.
    list->verticalScrollBar()->setValue(kEarlier / 2);
    testing_support::PumpFor(std::chrono::milliseconds(50));
    const int scrolled = list->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);

    // Lines come from another thread in groups, each once the window has listed the one before,
    // so the long list takes them in several batches.
    constexpr int kGroups = 10;
    constexpr int kGroupLines = 200;
    constexpr int kLater = kGroups * kGroupLines;
    std::atomic<int> listed{kEarlier}; // the widget's count, as the window last saw it
    std::thread worker([&listed] {
        for (int group = 0; group < kGroups; ++group) {
            for (int i = 0; i < kGroupLines; ++i)
                g_statusList.AddString(QStringLiteral("later %1").arg(group * kGroupLines + i));
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            const int target = kEarlier + (group + 1) * kGroupLines;
            while (listed < target && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (listed < target)
                return; // lines went missing: the window's wait below fails
        }
    });
    std::vector<int> counts{kEarlier}; // every count the widget went through, read without flushing the list
    const bool arrived = testing_support::PumpUntil(
        [&] {
            listed = list->count();
            if (counts.back() != listed)
                counts.push_back(listed);
            return listed == kEarlier + kLater;
        },
        std::chrono::seconds(30));
    worker.join();
    ASSERT_TRUE(arrived) << list->count();
    // A batch at least for every group (a slow worker may see its group split).
    EXPECT_GE(counts.size(), std::size_t{kGroups} + 1);

    EXPECT_EQ(g_statusList.Line(0), QStringLiteral("earlier 0"));
    EXPECT_EQ(g_statusList.Line(kEarlier - 1), QStringLiteral("earlier %1").arg(kEarlier - 1));
    for (int i = 0; i < kLater; ++i)
        ASSERT_EQ(g_statusList.Line(kEarlier + i), QStringLiteral("later %1").arg(i));
    EXPECT_EQ(list->verticalScrollBar()->value(), scrolled); // still where the operator left it
    EXPECT_TRUE(list->selectedItems().isEmpty());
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

} // namespace tarnel
