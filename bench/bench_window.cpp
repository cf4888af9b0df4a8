// The tool's own window and library code under measurement, on loopback only.
//
//   bench-window startup
//       as the program starts: prints the first paint's time (CLOCK_MONOTONIC ns) and peak RSS.
//   bench-window transfer FILE CLIENTS SINK [READ_SIZE PAUSE_US]
//       starts the update server on 127.0.0.1:6000, lets CLIENTS panels (SINK processes) join,
//       presses "UPDATE NOW" for FILE and reports MB/s, the longest event-loop gap and peak RSS.
//   bench-window batch PAIRS
//       writes PAIRS pairs to a PCS on 127.0.0.1:502 that answers at once, through "Connect"
//       and "Batch setting", and reports the time taken.
//   bench-window sha256 FILE
//       the SHA-256 of FILE through the tool's own digest (FileSha256) and, for comparison, through
//       Qt's QCryptographicHash; reports both rates and whether they agree.
//   bench-window flood BYTES LINE [PREFILL]
//       a panel sends BYTES of text in lines of LINE bytes, after PREFILL lines of the tool's own
//       were listed; reports lines per second of the tool's receive passes until every line is in
//       the list widget, and the longest event-loop gap.
#include "app_icon.h"
#include "bench_common.h"
#include "delivery/file_sha256.h"
#include "delivery/update_server.h"
#include "ip_address_ctrl.h"
#include "message_boxes.h"
#include "status_list.h"
#include "tarnel_dlg.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnel {
namespace {

// Boxes are answered at once; the last one is reported.
class AnsweredBoxes : public MessageBoxes
{
public:
    void Show(QWidget* /*owner*/, const QString& text, const QString& /*caption*/, BoxIcon /*icon*/) override
    {
        shown.push_back(text);
    }
    std::vector<QString> shown;
};

// The longest gap between two turns of the event loop, from a 1 ms timer.
class GapWatch
{
public:
    GapWatch()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const std::int64_t now = bench::NowNs();
            if (m_last != 0)
                m_maxGapNs = std::max(m_maxGapNs, now - m_last);
            m_last = now;
        });
    }
    void Start()
    {
        m_last = bench::NowNs();
        m_timer.start();
    }
    double StopMs()
    {
        m_timer.stop();
        m_maxGapNs = std::max(m_maxGapNs, bench::NowNs() - m_last);
        return static_cast<double>(m_maxGapNs) / 1e6;
    }

private:
    QTimer m_timer;
    std::int64_t m_last = 0;
    std::int64_t m_maxGapNs = 0;
};

bool PumpUntil(const std::function<bool()>& done, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

QString JsonText(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    out.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return out;
}

struct Sink
{
    pid_t pid = -1;
    std::string output;
};

Sink SpawnSink(const std::string& program, const std::vector<std::string>& args, const std::string& output)
{
    Sink sink;
    sink.output = output;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&sink.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        sink.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return sink;
}

int Transfer(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    const QString file = QString::fromLocal8Bit(argv[2]);
    const int clients = std::atoi(argv[3]);
    const std::string sinkProgram = argv[4];
    const std::string readSize = argc > 5 ? argv[5] : "65536";
    const std::string pauseUs = argc > 6 ? argv[6] : "0";
    const long long size = QFileInfo(file).size();

    AnsweredBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{nullptr, &boxes, nullptr});
    dlg.show();
    dlg.m_serverAddressCtrl->SetAddressCtrl({127, 0, 0, 1});
    dlg.OnBnClickedStartServer();
    if (dlg.Servers().Newest() == nullptr || !dlg.Servers().Newest()->IsListening()) {
        std::fprintf(stderr, "bench-window: the update server did not start\n");
        return 1;
    }
    boxes.shown.clear();
    QTemporaryDir dir;
    std::vector<Sink> sinks;
    sinks.reserve(static_cast<std::size_t>(clients));
    for (int i = 0; i < clients; ++i)
        sinks.push_back(SpawnSink(sinkProgram, {"127.0.0.1", "6000", std::to_string(size), readSize, pauseUs},
                                  dir.filePath(QStringLiteral("sink%1").arg(i)).toStdString()));
    if (!PumpUntil([&] { return static_cast<int>(dlg.Servers().Newest()->Clients().size()) == clients; }, 10000)) {
        std::fprintf(stderr, "bench-window: the panels did not join\n");
        return 1;
    }
    dlg.m_firmwarePath = file;
    dlg.GetDlgItem(CTarnelDlg::IDC_UPDATE_NOW)->setEnabled(true);

    GapWatch gaps;
    gaps.Start();
    const std::int64_t start = bench::NowNs();
    static_cast<QPushButton*>(dlg.GetDlgItem(CTarnelDlg::IDC_UPDATE_NOW))->click();
    const std::int64_t end = bench::NowNs();
    const double maxGapMs = gaps.StopMs();

    std::int64_t first = INT64_MAX;
    std::int64_t last = 0;
    long long total = 0;
    for (const Sink& sink : sinks) {
        int status = 0;
        ::waitpid(sink.pid, &status, 0);
        long long bytes = 0;
        long long f = 0;
        long long l = 0;
        std::ifstream(sink.output) >> bytes >> f >> l;
        total += bytes;
        first = std::min<std::int64_t>(first, f);
        last = std::max<std::int64_t>(last, l);
    }
    const bool complete = boxes.shown.empty() && total == size * clients;
    const double seconds = static_cast<double>(last - first) / 1e9;
    // How long the handler held on after the last byte reached the last panel: the acknowledgement
    // and the digest of what went out.
    const double holdMs = static_cast<double>(end - last) / 1e6;
    std::printf("{\"complete\": %s, \"bytes\": %lld, \"seconds\": %.6f, \"window_seconds\": %.6f, \"hold_ms\": %.3f, "
                "\"mbps\": %.3f, \"max_gap_ms\": %.3f, \"peak_rss_kib\": %ld, \"box\": \"%s\"}\n",
                complete ? "true" : "false", total, seconds, static_cast<double>(end - start) / 1e9, holdMs,
                seconds > 0 ? static_cast<double>(total) / seconds / 1e6 : 0.0, maxGapMs, bench::PeakRssKib(),
                boxes.shown.empty() ? "" : JsonText(boxes.shown.back()).toUtf8().constData());
    return complete ? 0 : 1;
}

// A PCS on 127.0.0.1:502 that echoes every 12-byte write request at once.
class EchoPcs
{
public:
    EchoPcs()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(502);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(m_listener, 5) == 0;
        m_thread = std::thread([this] { Run(); });
    }
    ~EchoPcs()
    {
        // The tool keeps its connection open to the end: end it here.
        ::shutdown(m_client.load(), SHUT_RDWR);
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    bool Ok() const { return m_ok; }

private:
    void Run()
    {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        m_client = fd;
        std::uint8_t request[12];
        for (;;) {
            std::size_t got = 0;
            while (got < sizeof request) {
                const ssize_t n = ::recv(fd, request + got, sizeof request - got, 0);
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                got += static_cast<std::size_t>(n);
            }
            ::send(fd, request, sizeof request, MSG_NOSIGNAL);
        }
    }

    int m_listener = -1;
    std::atomic<int> m_client{-1};
    bool m_ok = false;
    std::thread m_thread;
};

int Batch(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const int pairs = std::atoi(argv[2]);
    QTemporaryDir dir;
    if (::chdir(dir.path().toLocal8Bit().constData()) != 0)
        return 1;
    {
        std::ofstream ini("default.ini");
        for (int i = 0; i < pairs; ++i)
            ini << (1000 + i) << "\r\n" << (i % 30000) << "\r\n";
    }
    EchoPcs pcs;
    if (!pcs.Ok()) {
        std::fprintf(stderr, "bench-window: cannot listen on 127.0.0.1:502\n");
        return 1;
    }
    AnsweredBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{nullptr, &boxes, nullptr});
    dlg.show();
    dlg.m_batchAddressCtrl->SetAddressCtrl({127, 0, 0, 1});
    dlg.OnBnClickedConnect();
    if (!dlg.GetDlgItem(CTarnelDlg::IDC_BATCH_SETTING)->isEnabled()) {
        std::fprintf(stderr, "bench-window: Connect failed\n");
        return 1;
    }
    boxes.shown.clear();
    const std::int64_t start = bench::NowNs();
    static_cast<QPushButton*>(dlg.GetDlgItem(CTarnelDlg::IDC_BATCH_SETTING))->click();
    const double seconds = static_cast<double>(bench::NowNs() - start) / 1e9;
    const QString box = boxes.shown.empty() ? QString() : boxes.shown.back();
    // What this machine itself adds to a 100 ms sleep: the part of the overhead no code of ours can remove.
    constexpr int kSleeps = 20;
    const std::int64_t sleepStart = bench::NowNs();
    for (int i = 0; i < kSleeps; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double overshootMs = (static_cast<double>(bench::NowNs() - sleepStart) / 1e6 - kSleeps * 100.0) / kSleeps;
    std::printf("{\"pairs\": %d, \"seconds\": %.6f, \"overhead_ms_per_pair\": %.4f, \"sleep_overshoot_ms\": %.4f, "
                "\"box\": \"%s\"}\n",
                pairs, seconds, (seconds - pairs * 0.1) / pairs * 1000.0, overshootMs,
                JsonText(box).toUtf8().constData());
    return 0;
}

int Flood(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const long long bytes = std::atoll(argv[2]);
    const int lineLength = std::atoi(argv[3]);
    const int prefill = argc > 4 ? std::atoi(argv[4]) : 0;
    AnsweredBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{nullptr, &boxes, nullptr});
    dlg.show();
    dlg.m_serverAddressCtrl->SetAddressCtrl({127, 0, 0, 1});
    dlg.OnBnClickedStartServer();
    if (dlg.Servers().Newest() == nullptr || !dlg.Servers().Newest()->IsListening())
        return 1;
    QListWidget* list = g_statusList.Widget();
    if (prefill > 0) {
        // The tool's own lines, so that the panel's lines still count against their limit alone.
        for (int i = 0; i < prefill; ++i)
            g_statusList.AddString(QStringLiteral("earlier line %1").arg(i));
        PumpUntil([&] { return list->count() >= prefill; }, 60000);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100); // its layout and paint
    }
    std::atomic<bool> sent{false};
    std::thread panel([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(tarnel::delivery::kUpdatePort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return;
        std::string text;
        while (static_cast<long long>(text.size()) < bytes)
            text += std::string(static_cast<std::size_t>(lineLength - 1), 'x') + '\n';
        text.resize(static_cast<std::size_t>(bytes));
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        sent = true;
        ::sleep(60); // stays connected while the tool reads
        ::close(fd);
    });
    panel.detach();
    const int before = list->count();
    GapWatch gaps;
    gaps.Start();
    const std::int64_t start = bench::NowNs();
    // Each receive pass reads up to 50 bytes and makes one line.
    const long long expectedLines = (bytes + 49) / 50;
    // At most 20 s: a slow tool is measured by its rate, not waited for.
    // The widget's own count: reading back through the status list would hand it its lines early.
    const bool done = PumpUntil([&] { return sent && list->count() - before >= expectedLines; }, 20000);
    const double seconds = static_cast<double>(bench::NowNs() - start) / 1e9;
    const double maxGapMs = gaps.StopMs();
    const int lines = list->count() - before;
    const double rate = lines / seconds;
    std::printf("{\"complete\": %s, \"lines\": %d, \"seconds\": %.6f, \"lines_per_second\": %.1f, "
                "\"seconds_for_all\": %.3f, \"max_gap_ms\": %.3f, \"peak_rss_kib\": %ld}\n",
                done ? "true" : "false", lines, seconds, rate,
                done ? seconds : static_cast<double>(expectedLines) / rate, maxGapMs, bench::PeakRssKib());
    std::fflush(stdout);
    std::_Exit(done ? 0 : 1); // the panel thread is still asleep
}

int Digest(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const QString path = QString::fromLocal8Bit(argv[2]);
    std::int64_t start = bench::NowNs();
    const delivery::FileDigest digest = delivery::FileSha256(path);
    const double toolSeconds = static_cast<double>(bench::NowNs() - start) / 1e9;
    // Qt's own, as every digest was made before, in the same 1 MiB blocks.
    start = bench::NowNs();
    QFile file(path);
    QCryptographicHash qt(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    while (!file.atEnd())
        qt.addData(file.read(qint64{1} << 20));
    const QByteArray qtHex = qt.result().toHex();
    const double qtSeconds = static_cast<double>(bench::NowNs() - start) / 1e9;
    const auto rate = [&](double seconds) {
        return seconds > 0 ? static_cast<double>(digest.size) / seconds / 1e6 : 0.0;
    };
    std::printf("{\"sha256\": \"%s\", \"bytes\": %lld, \"mbps\": %.3f, \"qt_mbps\": %.3f, \"agree\": %s}\n",
                digest.sha256.constData(), static_cast<long long>(digest.size), rate(toolSeconds), rate(qtSeconds),
                digest.sha256 == qtHex && digest.error.isEmpty() ? "true" : "false");
    return digest.error.isEmpty() ? 0 : 1;
}

// As the program's main does, up to the window's first paint.
int Startup(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setWindowIcon(MakeAppIcon());
    SetAppTitle(QFileInfo(QString::fromLocal8Bit(argv[0])).completeBaseName());
    std::int64_t paintNs = 0;
    long rss = 0;
    {
        CTarnelDlg dialog;
        struct FirstPaint : QObject
        {
            std::int64_t* paintNs;
            long* rss;
            bool eventFilter(QObject* watched, QEvent* event) override
            {
                if (event->type() == QEvent::Paint && *paintNs == 0) {
                    *paintNs = bench::NowNs();
                    QTimer::singleShot(0, static_cast<QDialog*>(watched), &QDialog::reject);
                }
                return false;
            }
        } firstPaint;
        firstPaint.paintNs = &paintNs;
        firstPaint.rss = &rss;
        dialog.installEventFilter(&firstPaint);
        dialog.exec();
        rss = bench::PeakRssKib();
    }
    std::printf("{\"paint_ns\": %lld, \"peak_rss_kib\": %ld}\n", static_cast<long long>(paintNs), rss);
    return 0;
}

} // namespace
} // namespace tarnel

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    // The windows measured here, and the programs started, log their session
    // into a folder of their own: never into the user's session log.
    qputenv("XDG_STATE_HOME", QDir::tempPath().toLocal8Bit() + "/tarnel-bench-state-" + QByteArray::number(::getuid()));
    if (mode == "startup")
        return tarnel::Startup(argc, argv);
    QApplication app(argc, argv);
    if (mode == "transfer")
        return tarnel::Transfer(argc, argv);
    if (mode == "batch")
        return tarnel::Batch(argc, argv);
    if (mode == "flood")
        return tarnel::Flood(argc, argv);
    if (mode == "sha256")
        return tarnel::Digest(argc, argv);
    std::fprintf(stderr, "usage: bench-window startup | transfer FILE CLIENTS SINK [READ_SIZE PAUSE_US] | batch PAIRS "
                         "| flood BYTES LINE [PREFILL] | sha256 FILE\n");
    return 2;
}
