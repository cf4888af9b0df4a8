#include "loopback.h"
#include "paint_only.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;

namespace {

// A window that counts its paints and notes every other event that reaches it.
class Probe : public QWidget
{
public:
    explicit Probe(std::vector<std::string>* log) : m_log(log) { resize(120, 80); }
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* /*event*/) override { ++paints; }
    void keyPressEvent(QKeyEvent* /*event*/) override { m_log->push_back("key"); }
    void closeEvent(QCloseEvent* event) override
    {
        m_log->push_back("close");
        event->ignore();
    }

private:
    std::vector<std::string>* m_log;
};

std::vector<std::string> Without(std::vector<std::string> log, const std::string& name)
{
    std::erase(log, name);
    return log;
}

TEST(RepaintOnly, PaintsAndLeavesEverythingElseQueuedInOrder)
{
    std::vector<std::string> log;
    Probe probe(&log);
    probe.show();
    ASSERT_TRUE(testing_support::PumpUntil([&] { return probe.paints > 0; }));
    testing_support::PumpFor(50ms);
    const int paintsBefore = probe.paints;

    // A socket with data waiting.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    QSocketNotifier notifier(pair[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        notifier.setEnabled(false);
        log.emplace_back("socket");
    });
    ASSERT_EQ(::write(pair[1], "x", 1), 1);

    // A timer that is due, a queued call from another thread, a close request and a key press.
    QTimer::singleShot(0, [&] { log.emplace_back("timer"); });
    QObject context;
    std::thread worker([&] {
        QMetaObject::invokeMethod(
            &context, [&] { log.emplace_back("queued"); }, Qt::QueuedConnection);
    });
    worker.join();
    QCoreApplication::postEvent(&probe, new QCloseEvent);
    QCoreApplication::postEvent(&probe, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a"));
    probe.update();

    // Several rounds, with time for the socket and the timer to become due.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        RepaintOnly();
    }
    EXPECT_GT(probe.paints, paintsBefore);
    EXPECT_TRUE(log.empty()) << "ran inside the wait: " << log.front();

    // Afterwards the event loop handles all of it; posted events keep the order of posting.
    ASSERT_TRUE(testing_support::PumpUntil([&] { return log.size() == 5; }));
    EXPECT_EQ(Without(Without(log, "socket"), "timer"), (std::vector<std::string>{"queued", "close", "key"}));
    EXPECT_NE(std::find(log.begin(), log.end(), "socket"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "timer"), log.end());
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(RepaintOnly, DoesNothingWhenNothingNeedsPainting)
{
    std::vector<std::string> log;
    Probe probe(&log);
    probe.show();
    ASSERT_TRUE(testing_support::PumpUntil([&] { return probe.paints > 0; }));
    testing_support::PumpFor(50ms);
    const int paintsBefore = probe.paints;
    QCoreApplication::postEvent(&probe, new QKeyEvent(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, "b"));
    RepaintOnly();
    EXPECT_EQ(probe.paints, paintsBefore);
    EXPECT_TRUE(log.empty());
    ASSERT_TRUE(testing_support::PumpUntil([&] { return !log.empty(); }));
    EXPECT_EQ(log, std::vector<std::string>{"key"});
}

} // namespace

} // namespace tarnel
