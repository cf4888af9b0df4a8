#include "cli_common.h"
#include "commands.h"

#include "session/events.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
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
    IdentityCheck check;
    qint64 ms = 0;
    bool done = false;
};

// A connection that failed or timed out is "refused"; the identity read names the rest.
void Identify(Probe& probe)
{
    probe.check = CheckIdentity(probe.address);
    probe.ms = probe.check.ms;
}

// "4 PCS: 1 confirmed, 2 no answer, 1 refused", in the order the outcomes first came.
QString SummaryText(const std::vector<Probe>& probes, std::size_t reported)
{
    QStringList order;
    std::map<QString, int> counts;
    for (std::size_t i = 0; i < reported; ++i) {
        const QString& outcome = probes[i].check.outcome;
        if (counts[outcome]++ == 0)
            order << outcome;
    }
    QStringList parts;
    for (const QString& outcome : order)
        parts << QStringLiteral("%1 %2").arg(counts[outcome]).arg(outcome);
    QString text = QStringLiteral("%1 PCS: %2").arg(probes.size()).arg(parts.join(QStringLiteral(", ")));
    if (reported < probes.size())
        text += QStringLiteral("%1%2 not reached").arg(parts.isEmpty() ? "" : ", ").arg(probes.size() - reported);
    return text;
}

} // namespace

int RunIdentify(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Connects to each PCS (port 502, 2 s a try, see below) and reads its identity once (at most 5 s).\n"
        "One line per PCS, in the order given: address, confirmed / other device / no answer /\n"
        "refused (the connection failed or timed out), the round trip in ms and the identity\n"
        "text the PCS gave; then one summary line."));
    const PcsOptions pcs;
    const QCommandLineOption parallel(
        QStringLiteral("parallel"),
        QStringLiteral("How many PCS at once (1-%1). Default %2.").arg(kMostParallel).arg(kDefaultParallel),
        QStringLiteral("n"));
    const CommonOptions common;
    pcs.AddTo(parser);
    parser.addOption(parallel);
    common.AddTo(parser);
    if (const std::optional<int> leave =
            ParseArguments(parser, QStringLiteral("identify"), args, QStringLiteral("--pcs <address>... [options]"),
                           QStringLiteral("  tarnel-cli identify --pcs 192.168.1.11\n"
                                          "  tarnel-cli identify --pcs 192.168.1.11,192.168.1.12 --pcs 192.168.1.13\n"
                                          "  tarnel-cli identify --pcs-file site.txt --parallel 4 --json\n\n") +
                               PcsConnectRule() + QLatin1Char('\n'),
                           {&pcs.file, &parallel}))
        return *leave;

    Report report(QStringLiteral("identify"), common.Read(parser));
    session::LogRunStarted(Log(), report.Command(), QCoreApplication::applicationVersion());
    int workers = kDefaultParallel;
    if (parser.isSet(parallel)) {
        const std::optional<int> given = NumberOption(parser, parallel, 1, kMostParallel, report);
        if (!given)
            return kExitUsage;
        workers = *given;
    }
    const std::optional<std::vector<net::Ipv4>> addresses = RequirePcs(pcs.Values(parser), pcs.File(parser), report);
    if (!addresses)
        return kExitUsage;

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
                if (next == probes.size() || Interrupted())
                    return;
                mine = next++;
            }
            Probe probe = probes[mine];
            Identify(probe);
            {
                const std::lock_guard lock(mutex);
                probe.done = true;
                probes[mine] = probe;
            }
            finished.notify_all();
        }
    };
    std::vector<std::jthread> threads;
    const std::size_t count = std::min(probes.size(), static_cast<std::size_t>(workers));
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        threads.emplace_back(work);

    int confirmed = 0;
    std::size_t reported = 0;
    while (reported < probes.size()) {
        Probe probe;
        {
            std::unique_lock lock(mutex);
            // Woken now and then to notice Ctrl-C: the workers stop taking new PCS, the running ones give up.
            finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return probes[reported].done; });
            if (!probes[reported].done) {
                if (Interrupted() && next <= reported)
                    break; // no worker will reach it
                continue;
            }
            probe = probes[reported];
        }
        ++reported;
        const QString address = AddressText(probe.address);
        if (probe.check.confirmed)
            ++confirmed;
        session::LogIdentity(Log(), address, probe.check.outcome, probe.ms, probe.check.identity);
        QString line = QStringLiteral("%1  %2  %3 ms").arg(address, -15).arg(probe.check.outcome, -12).arg(probe.ms);
        if (!probe.check.identity.isEmpty())
            line += QStringLiteral("  \"%1\"").arg(probe.check.identity);
        // A PCS that did not confirm its identity keeps its line (and object) with --quiet.
        if (probe.check.confirmed)
            report.Line(line);
        else
            report.Result(line);
        report.Object({{QStringLiteral("type"), QStringLiteral("identity")},
                       {QStringLiteral("pcs"), address},
                       {QStringLiteral("outcome"), probe.check.outcome},
                       {QStringLiteral("identity"), probe.check.identity},
                       {QStringLiteral("ms"), probe.ms}},
                      !probe.check.confirmed);
    }
    threads.clear(); // joins
    // An interruption wins over what it cut short.
    const int exitCode = Interrupted()                                  ? kExitInterrupted
                         : confirmed == static_cast<int>(probes.size()) ? kExitOk
                                                                        : kExitPcsFailed;
    if (Interrupted())
        report.Error(QStringLiteral("stopped: %1 of %2 PCS identified").arg(reported).arg(probes.size()));
    report.Result(SummaryText(probes, reported));
    std::vector<session::UnitEnd> units;
    QJsonArray notReached;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const QString address = AddressText(probes[i].address);
        units.push_back(
            {.pcs = address, .outcome = i < reported ? probes[i].check.outcome : QStringLiteral("not reached")});
        if (i >= reported)
            notReached.append(address);
    }
    session::LogRunEnded(Log(), report.Command(), units, exitCode);
    report.Summary({{QStringLiteral("units"), static_cast<int>(probes.size())},
                    {QStringLiteral("confirmed"), confirmed},
                    {QStringLiteral("not_reached"), notReached}},
                   exitCode);
    return exitCode;
}

} // namespace tarnel::cli
