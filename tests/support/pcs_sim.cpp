/*
 * Runs the simulator as a child process with its two output streams kept apart: standard error is
 * cut into log lines, standard output is left for the JSON summary that Stop parses. Lines,
 * WaitForLine and Stop go through Collect, which appends to one shared list. WaitForLine keeps a
 * position in that list, so repeated waits for one text walk through successive matches.
 */
#include "pcs_sim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>

#include <signal.h> // NOLINT(modernize-deprecated-headers): POSIX kill and sigset_t

namespace tarnel::testing_support {

QString PcsSim::Program()
{
    return QStringLiteral(TARNEL_PCS_SIM);
}

PcsSim::PcsSim(const QStringList& arguments)
{
    m_process.setProgram(Program());
    m_process.setArguments(arguments);
    m_process.start();
    if (!m_process.waitForStarted(5000))
        return;
    const QString line = WaitForLine(QStringLiteral("listening on "), std::chrono::seconds(10));
    // The port is taken from the log because the simulator may be told to listen on port 0;
    // without a match it stays 0 and Listening() is false.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("listening on [0-9.]+:([0-9]+),")).match(line);
    if (m.hasMatch())
        m_port = static_cast<std::uint16_t>(m.captured(1).toUInt());
}

PcsSim::~PcsSim()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void PcsSim::Collect()
{
    m_pending += m_process.readAllStandardError();
    // An unfinished last line stays in m_pending until its newline arrives.
    for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0;) {
        m_lines << QString::fromUtf8(m_pending.left(end));
        m_pending.remove(0, end + 1);
    }
}

QStringList PcsSim::Lines()
{
    Collect();
    return m_lines;
}

QString PcsSim::WaitForLine(const QString& text, std::chrono::milliseconds limit)
{
    // A different text is searched for from the first line again.
    if (text != m_takenText) {
        m_takenText = text;
        m_taken = 0;
    }
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        Collect();
        for (int i = m_taken; i < m_lines.size(); ++i) {
            if (m_lines[i].contains(text)) {
                m_taken = i + 1;
                return m_lines[i];
            }
        }
        m_taken = static_cast<int>(m_lines.size());
        // Checked after the search, so lines left by a simulator that has exited are still found.
        if (timer.elapsed() >= limit.count() || m_process.state() == QProcess::NotRunning)
            return {};
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        m_process.waitForReadyRead(10);
    }
}

QJsonObject PcsSim::Stop(int* exitCode, int signal)
{
    if (m_process.state() != QProcess::NotRunning)
        ::kill(static_cast<pid_t>(m_process.processId()), signal);
    const bool ended = m_process.state() == QProcess::NotRunning || m_process.waitForFinished(10000);
    Collect();
    if (exitCode)
        *exitCode = ended && m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    return QJsonDocument::fromJson(m_process.readAllStandardOutput()).object();
}

} // namespace tarnel::testing_support
