/*
 * Runs the simulator from start to summary: block the stop signals, parse the options, open the
 * signalfd, listen, run, then print the JSON. The signal mask has to come first, before anything
 * can start a thread. Failures after parsing exit with 1, while parsing chooses its own exit code.
 */
#include "options.h"
#include "simulator.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>

#include <signal.h> // NOLINT(modernize-deprecated-headers): POSIX kill and sigset_t
#include <sys/signalfd.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

// NOLINTNEXTLINE(bugprone-exception-escape): an exception that escapes ends the simulator, as it should
int main(int argc, char** argv)
{
    // Every thread inherits the blocked signals; only the signalfd below sees them.
    sigset_t stopSignals;
    ::sigemptyset(&stopSignals);
    ::sigaddset(&stopSignals, SIGINT);
    ::sigaddset(&stopSignals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Copied first because QCoreApplication may take arguments it recognises out of argv.
    const std::vector<std::string> arguments(argv, argv + argc);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pcs-sim"));

    const auto parsed = tarnel::pcssim::ParseOptions(arguments);
    if (const auto* leave = std::get_if<tarnel::pcssim::Leave>(&parsed)) {
        std::fputs(leave->text.c_str(), leave->toStdout ? stdout : stderr);
        return leave->exitCode;
    }
    // This refers into `parsed`, which therefore has to stay alive as long as the options are
    // used.
    const auto& options = std::get<tarnel::pcssim::Options>(parsed);

    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::perror("pcs-sim: signalfd");
        return 1;
    }
    tarnel::pcssim::Simulator simulator(options);
    std::string error;
    if (!simulator.Listen(error)) {
        std::fprintf(stderr, "pcs-sim: %s\n", error.c_str());
        return 1;
    }
    simulator.Run(signalFd);

    const QByteArray summary = QJsonDocument(simulator.Summary()).toJson(QJsonDocument::Indented);
    // Stdout gets the summary before the file is tried, so an unwritable path doesn't lose the
    // result.
    std::fwrite(summary.constData(), 1, static_cast<std::size_t>(summary.size()), stdout);
    std::fflush(stdout);
    if (!options.summaryPath.empty()) {
        QFile file(QString::fromStdString(options.summaryPath));
        // A short write counts as a failure, too.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(summary) != summary.size()) {
            std::fprintf(stderr, "pcs-sim: cannot write the summary to %s\n", options.summaryPath.c_str());
            return 1;
        }
    }
    return 0;
}
