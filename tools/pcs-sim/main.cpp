/*
 * Runs the simulator from its command line to its exit code. The parsed arguments either end the
 * program at once with a text, or configure a simulator that listens, runs with the stop signals
 * and then yields a JSON summary for stdout and, if a path was given, a file.
 */
#include "options.h"
#include "simulator.h"
#include "stop_signals.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

// NOLINTNEXTLINE(bugprone-exception-escape): an exception that escapes ends the simulator, as it should
int main(int argc, char** argv)
{
    // Before any thread starts: the stop signals go to this object alone.
    tarnel::pcssim::StopSignals stopSignals;

    // Copied before QCoreApplication exists, because that may remove arguments it recognises from
    // argc and argv.
    const std::vector<std::string> arguments(argv, argv + argc);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pcs-sim"));

    const auto parsed = tarnel::pcssim::ParseOptions(arguments);
    if (const auto* leave = std::get_if<tarnel::pcssim::Leave>(&parsed)) {
        std::fputs(leave->text.c_str(), leave->toStdout ? stdout : stderr);
        return leave->exitCode;
    }
    // A reference into `parsed`, which must therefore outlive the simulator.
    const auto& options = std::get<tarnel::pcssim::Options>(parsed);

    // Tested only after parsing, so --help and usage errors work without the signals.
    if (!stopSignals.Valid()) {
        std::perror("pcs-sim: signalfd");
        return 1;
    }
    tarnel::pcssim::Simulator simulator(options);
    std::string error;
    if (!simulator.Listen(error)) {
        std::fprintf(stderr, "pcs-sim: %s\n", error.c_str());
        return 1;
    }
    simulator.Run(stopSignals);

    const QByteArray summary = QJsonDocument(simulator.Summary()).toJson(QJsonDocument::Indented);
    std::fwrite(summary.constData(), 1, static_cast<std::size_t>(summary.size()), stdout);
    std::fflush(stdout);
    if (!options.summaryPath.empty()) {
        QFile file(QString::fromStdString(options.summaryPath));
        // A short write counts as a failure too; stdout already has the summary by then.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(summary) != summary.size()) {
            std::fprintf(stderr, "pcs-sim: cannot write the summary to %s\n", options.summaryPath.c_str());
            return 1;
        }
    }
    return 0;
}
