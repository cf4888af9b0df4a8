/*
 * Reads the identity of each PCS on several threads and tells the outcomes in the order given. The
 * options are read first and a bad one ends the run with its exit code; then each address gets a
 * slot in one vector. RunInOrder lets its worker threads fill the slots and the calling thread
 * report them, and the summary is built from the same vector. The count it returns ties the steps
 * together: slots from that count on were never begun, so the summary names them as not reached.
 */
#include "cli_common.h"
#include "commands.h"
#include "event_writer.h"
#include "ordered_work.h"

#include "session/events.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <chrono>
#include <map>

namespace tarnel::cli {

namespace {

constexpr int kDefaultParallel = 8;
// Each PCS at once is a thread of its own in RunInOrder, so this also bounds the threads.
constexpr int kMostParallel = 256;

const char* const kDescription =
    "Connects to each PCS (port 502, 2 s a try, see below) and reads its identity once (at most 5 s).\n"
    "One line per PCS, in the order given: address, confirmed / other device / no answer /\n"
    "refused (the connection failed or timed out), the round trip in ms and the identity\n"
    "text the PCS gave; then one summary line.";

const char* const kExamples = "  tarnel-cli identify --pcs 192.168.1.11\n"
                              "  tarnel-cli identify --pcs 192.168.1.11,192.168.1.12 --pcs 192.168.1.13\n"
                              "  tarnel-cli identify --pcs-file site.txt --parallel 4 --json\n\n";

struct IdentifyOptions
{
    PcsOptions pcs;
    QCommandLineOption parallel{
        QStringLiteral("parallel"),
        QStringLiteral("How many PCS at once (1-%1). Default %2.").arg(kMostParallel).arg(kDefaultParallel),
        QStringLiteral("n")};
    CommonOptions common;

    void AddTo(QCommandLineParser& parser) const
    {
        pcs.AddTo(parser);
        parser.addOption(parallel);
        common.AddTo(parser);
    }
};

// What became of one PCS.
struct Probe
{
    net::Ipv4 address{};
    // Written by one worker thread, and read only once RunInOrder has handed the index back.
    IdentityCheck check{};
};

// "4 PCS: 1 confirmed, 2 no answer, 1 refused", in the order the outcomes first came.
QString SummaryText(const std::vector<Probe>& probes, std::size_t reported)
{
    // The map sorts by outcome text, so this list is what keeps the order of first appearance.
    QStringList order;
    std::map<QString, int> counts;
    for (std::size_t i = 0; i < reported; ++i) {
        const QString& outcome = probes[i].check.outcome;
        // A new map entry starts at 0, so a count of 0 before the increment marks the first sight
        // of an outcome: "no answer", "confirmed", "no answer" gives that order with counts 2 and
        // 1.
        if (counts[outcome]++ == 0)
            order << outcome;
    }
    QStringList parts;
    for (const QString& outcome : order)
        parts << QStringLiteral("%1 %2").arg(counts[outcome]).arg(outcome);
    QString text = QStringLiteral("%1 PCS: %2").arg(probes.size()).arg(parts.join(QStringLiteral(", ")));
    // With 5 PCS of which 2 were reported, both confirmed: "5 PCS: 2 confirmed, 3 not reached".
    // With none reported the comma is left out: "5 PCS: 5 not reached".
    if (reported < probes.size())
        text += QStringLiteral("%1%2 not reached").arg(parts.isEmpty() ? "" : ", ").arg(probes.size() - reported);
    return text;
}

// The summary line, every PCS's outcome for the log (those not reached named so) and the `summary` object.
SummaryEvent SummaryOf(const std::vector<Probe>& probes, std::size_t reported, int confirmed, int exitCode)
{
    SummaryEvent summary{.text = SummaryText(probes, reported), .exitCode = exitCode};
    QJsonArray notReached;
    // Goes over every probe, not just the reported ones: a slot from `reported` on was never
    // checked, so its outcome is named here instead of read from it.
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const QString address = AddressText(probes[i].address);
        summary.units.push_back(
            {.pcs = address, .outcome = i < reported ? probes[i].check.outcome : QStringLiteral("not reached")});
        if (i >= reported)
            notReached.append(address);
    }
    summary.fields = {{QStringLiteral("units"), static_cast<int>(probes.size())},
                      {QStringLiteral("confirmed"), confirmed},
                      {QStringLiteral("not_reached"), notReached}};
    return summary;
}

} // namespace

int RunIdentify(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(kDescription));
    const IdentifyOptions options;
    options.AddTo(parser);
    if (const std::optional<int> leave = ParseArguments(
            parser, QStringLiteral("identify"), args, QStringLiteral("--pcs <address>... [options]"),
            QString::fromUtf8(kExamples) + PcsConnectRule() + '\n', {&options.pcs.file, &options.parallel}))
        return *leave;

    Report report(QStringLiteral("identify"), options.common.Read(parser));
    session::LogRunStarted(Log(), report.Command(), QCoreApplication::applicationVersion());
    // Without --parallel the default is taken as it stands; a given value is asked for in the
    // range 1 to 256, and getting none back ends the run.
    const std::optional<int> workers = parser.isSet(options.parallel)
                                           ? NumberOption(parser, options.parallel, 1, kMostParallel, report)
                                           : std::optional<int>(kDefaultParallel);
    if (!workers)
        return kExitUsage;
    const std::optional<std::vector<net::Ipv4>> addresses =
        RequirePcs(options.pcs.Values(parser), options.pcs.File(parser), report);
    if (!addresses)
        return kExitUsage;

    std::vector<Probe> probes;
    // All the slots exist before the first thread starts: workers write to probes[i] without a
    // lock, which holds only while the vector does not grow and no two workers share an index.
    for (const net::Ipv4& address : *addresses)
        probes.push_back({.address = address});
    EventWriter events(report, Log());
    // Each PCS is reported as soon as it and all before it are done.
    int confirmed = 0;
    // The first function runs on the worker threads, the second on this one, so `confirmed` and
    // `events` need no lock. The call returns once every PCS begun has been reported.
    const std::size_t reported = RunInOrder(
        probes.size(), static_cast<std::size_t>(*workers),
        [&](std::size_t i) { probes[i].check = CheckIdentity(probes[i].address); },
        [&](std::size_t i) {
            const Probe& probe = probes[i];
            confirmed += probe.check.confirmed ? 1 : 0;
            // A PCS that did not confirm its identity keeps its line (and object) with --quiet.
            events.Identity({.pcs = AddressText(probe.address),
                             .outcome = probe.check.outcome,
                             .identity = probe.check.identity,
                             .ms = probe.check.ms,
                             .confirmed = probe.check.confirmed},
                            true);
        },
        [] { return Interrupted(); });
    // An interruption wins over what it cut short.
    const int exitCode = Interrupted()                                  ? kExitInterrupted
                         : confirmed == static_cast<int>(probes.size()) ? kExitOk
                                                                        : kExitPcsFailed;
    if (Interrupted())
        events.Error(QStringLiteral("stopped: %1 of %2 PCS identified").arg(reported).arg(probes.size()));
    // Comes last, so that the summary follows the PCS lines and the error of an interrupted run.
    events.Summary(SummaryOf(probes, reported, confirmed, exitCode));
    return exitCode;
}

} // namespace tarnel::cli
