/*
 * Checks the identity of a list of PCS in parallel and reports the outcomes in the order the
 * addresses were given. RunIdentify turns the options into one Probe per address and starts
 * threads that claim indexes from a shared counter, run the slow check without the lock and store
 * the result back. The calling thread waits on a condition variable for the next slot in order,
 * then logs and prints it. One mutex guards the counter and the slots while the threads run.
 * Ctrl-C stops further claims and gives the run its own exit code.
 */
#include "cli_common.h"
#include "commands.h"

#include "session/events.h"

#include <QCommandLineParser>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnel::cli {

namespace {

constexpr int kDefaultParallel = 8;
constexpr int kMostParallel = 256;

// What became of one PCS; `done` once its worker has finished with it.
struct Probe
{
    net::Ipv4 address{};
    QString result;
    qint64 ms = 0;
    // Decides the exit code; `result` is the text that gets logged and printed.
    bool confirmed = false;
    bool done = false;
};

// A connection that failed or timed out is "refused"; the identity read names the rest.
void Identify(Probe& probe)
{
    const auto start = std::chrono::steady_clock::now();
    const IdentityCheck check = CheckIdentity(probe.address);
    probe.result = check.result;
    probe.confirmed = check.confirmed;
    // The steady clock keeps a change of the system time out of the measurement. The figure covers
    // the connection attempt as well as the read.
    probe.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int RunIdentify(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Connects to each PCS (port 502, at most 2 s) and reads its identity once (at most 5 s).\n"
                       "One line per PCS, in the order given: address, confirmed / other device / no answer /\n"
                       "refused (the connection failed or timed out), and the round trip in ms."));
    const QCommandLineOption pcs(QStringLiteral("pcs"),
                                 QStringLiteral("A PCS address; repeatable, or a comma-separated list."),
                                 QStringLiteral("address"));
    const QCommandLineOption pcsFile(QStringLiteral("pcs-file"),
                                     QStringLiteral("PCS addresses, one per line; '#' starts a comment."),
                                     QStringLiteral("file"));
    const QCommandLineOption parallel(
        QStringLiteral("parallel"),
        QStringLiteral("How many PCS at once (1-%1). Default %2.").arg(kMostParallel).arg(kDefaultParallel),
        QStringLiteral("n"));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("One JSON object per PCS and line: {\"pcs\", \"result\", \"ms\"}."));
    parser.addOptions({pcs, pcsFile, parallel, json});
    if (const std::optional<int> leave =
            ParseArguments(parser, QStringLiteral("identify"), args, QStringLiteral("--pcs <address>... [options]"),
                           QStringLiteral("  tarnel-cli identify --pcs 192.168.1.11\n"
                                          "  tarnel-cli identify --pcs 192.168.1.11,192.168.1.12 --pcs 192.168.1.13\n"
                                          "  tarnel-cli identify --pcs-file site.txt --parallel 4 --json\n")))
        return *leave;

    Report report(parser.isSet(json));
    int workers = kDefaultParallel;
    if (parser.isSet(parallel)) {
        const std::optional<int> given = NumberOption(parser, parallel, 1, kMostParallel, report);
        // NumberOption has already put the reason on stderr, so nothing is printed here.
        if (!given)
            return kExitUsage;
        workers = *given;
    }
    const std::optional<std::vector<net::Ipv4>> addresses =
        RequirePcs(parser.values(pcs), parser.value(pcsFile), report);
    if (!addresses)
        return kExitUsage;

    // Sized once and not resized afterwards: the threads index into it while this thread reads it.
    std::vector<Probe> probes(addresses->size());
    for (std::size_t i = 0; i < probes.size(); ++i)
        probes[i].address = (*addresses)[i];

    // Workers take the next PCS in turn; this thread reports each one as soon as it and all before it are done.
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t next = 0;
    auto work = [&] {
        for (;;) {
            std::size_t mine = 0;
            {
                const std::lock_guard lock(mutex);
                // The test and the increment share one lock, so no index is handed out twice and
                // `next` stops at the size.
                if (next == probes.size() || Interrupted())
                    return;
                mine = next++;
            }
            // A copy, so the network wait runs without the lock and the other threads can claim
            // and publish meanwhile.
            Probe probe = probes[mine];
            Identify(probe);
            {
                const std::lock_guard lock(mutex);
                // `done` is stored together with the result under the lock, so the reporting
                // thread cannot see a finished slot with old data.
                probe.done = true;
                probes[mine] = probe;
            }
            finished.notify_all();
        }
    };
    // Declared after everything `work` captures: on an early exit the threads are joined before
    // the mutex, the condition variable or the slots are destroyed.
    std::vector<std::jthread> threads;
    // No more threads than addresses: 3 PCS with the default of 8 start 3 threads.
    const std::size_t count = std::min(probes.size(), static_cast<std::size_t>(workers));
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        threads.emplace_back(work);

    bool allConfirmed = true;
    std::size_t reported = 0;
    while (reported < probes.size()) {
        Probe probe;
        {
            std::unique_lock lock(mutex);
            // Woken now and then to notice Ctrl-C: the workers stop taking new PCS, the running ones give up.
            finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return probes[reported].done; });
            if (!probes[reported].done) {
                // Indexes are claimed in ascending order. With `reported` at 4 and `next` at 5, a
                // thread still holds slot 4 and the loop waits for it; with both at 4, nobody has
                // claimed it and, after Ctrl-C, nobody will.
                if (Interrupted() && next <= reported)
                    break; // no worker will reach it
                continue;
            }
            probe = probes[reported];
        }
        // From here on the copy is used without the lock, so slow output does not hold up the
        // threads.
        ++reported;
        const QString address = AddressText(probe.address);
        allConfirmed = allConfirmed && probe.confirmed;
        session::LogIdentity(Log(), address, probe.result, probe.ms);
        // Negative widths pad on the right; 15 characters fit the longest dotted address, such as
        // 255.255.255.255.
        report.Line(QStringLiteral("%1  %2  %3 ms").arg(address, -15).arg(probe.result, -12).arg(probe.ms));
        report.Object({{QStringLiteral("pcs"), address},
                       {QStringLiteral("result"), probe.result},
                       {QStringLiteral("ms"), probe.ms}});
        if (reported < probes.size())
            report.Progress(QStringLiteral("identify"), reported, probes.size());
    }
    threads.clear(); // joins
    // Tested before the identity outcome, so a Ctrl-C takes precedence over kExitPcsFailed.
    if (Interrupted()) {
        report.Error(QStringLiteral("stopped: %1 of %2 PCS identified").arg(reported).arg(probes.size()));
        return kExitInterrupted;
    }
    return allConfirmed ? kExitOk : kExitPcsFailed;
}

} // namespace tarnel::cli
