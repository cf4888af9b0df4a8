#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>

namespace tarnel::testing_support {

// The device simulator (tools/pcs-sim) as a child process. Its log lines are
// collected as they come; Stop ends it the way an operator does (a signal)
// and returns its JSON summary.
class PcsSim
{
public:
    // Starts the simulator and waits until it listens, or until it has exited.
    explicit PcsSim(const QStringList& arguments);
    ~PcsSim();
    PcsSim(const PcsSim&) = delete;
    PcsSim& operator=(const PcsSim&) = delete;

    static QString Program();

    bool Listening() const { return m_port != 0; }
    // The port of its Modbus side, from its log.
    std::uint16_t Port() const { return m_port; }

    // Waits until a log line contains `text`, running the Qt event loop meanwhile;
    // returns the first such line after those already taken by an earlier wait
    // for the same text, or an empty string when `limit` passed first.
    QString WaitForLine(const QString& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Every log line so far.
    QStringList Lines();

    // Sends `signal` (SIGTERM unless given), waits for the exit and returns the
    // summary; `exitCode` receives the exit code, -1 when it did not exit in time.
    QJsonObject Stop(int* exitCode = nullptr, int signal = 15);

private:
    void Collect();

    QProcess m_process;
    QByteArray m_pending;
    QStringList m_lines;
    int m_taken = 0;
    QString m_takenText;
    std::uint16_t m_port = 0;
};

} // namespace tarnel::testing_support
