#pragma once

#include "cli_fixture.h" // readable QString in failure messages
#include "json_schema.h"
#include "namespace_guard.h"
#include "panel_client.h"
#include "pcs_sim.h"

#include "delivery/update_server.h"
#include "loopback.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTime>

#include <gtest/gtest.h>

#include <signal.h> // NOLINT(modernize-deprecated-headers): POSIX kill
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::PcsSim;

// `tarnel-cli update` against simulated PCS on 127.0.61.N:502, each with its panel
// coming from the PCS's own address. Run by run_in_namespace.sh: port 6000 and 502
// are this case's alone there. The fixture of every cli_update_tests file.
class CliUpdate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TARNEL_SKIP_OUTSIDE_OWN_NAMESPACE();
        ASSERT_TRUE(m_dir.isValid());
    }

    // A firmware of `mebibytes` MiB of random bytes; its path. `m_digest` is its SHA-256 in hex.
    QString MakeFirmware(int mebibytes)
    {
        QString path = m_dir.filePath(QStringLiteral("pcs.bin"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        std::mt19937 random(61);
        QByteArray block(1 << 20, Qt::Uninitialized);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        for (int m = 0; m < mebibytes; ++m) {
            for (char& c : block)
                c = static_cast<char>(random());
            file.write(block);
            hash.addData(block);
        }
        m_digest = QString::fromLatin1(hash.result().toHex());
        m_size = qint64{mebibytes} << 20;
        return path;
    }

    // A simulated PCS on 127.0.61.`n`:502 whose panel comes from 127.0.61.`n` (from 127.0.0.1 when not
    // `ownPanelAddress`).
    static std::unique_ptr<PcsSim> StartSim(int n, const QStringList& extra = {}, bool ownPanelAddress = true)
    {
        return StartSimAt(QStringLiteral("127.0.61.%1").arg(n), extra, ownPanelAddress);
    }

    static std::unique_ptr<PcsSim> StartSimAt(const QString& address, const QStringList& extra = {},
                                              bool ownPanelAddress = true)
    {
        // A PCS restarts once its panel has taken the image, as the rollout's settle wait expects; for
        // longer than the wait between two identity reads, so that the wait cannot miss it.
        QStringList args{QStringLiteral("--listen"), address + QStringLiteral(":502"), QStringLiteral("--restart"),
                         QStringLiteral("2")};
        if (ownPanelAddress)
            args << QStringLiteral("--panel-from") << address;
        auto sim = std::make_unique<PcsSim>(args + extra);
        EXPECT_TRUE(sim->Listening());
        return sim;
    }

    // Starts the CLI with its state and settings in the test's folder.
    void StartCli(const QStringList& args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        m_cli.setProcessEnvironment(env);
        m_cli.setProgram(QStringLiteral(TARNEL_CLI));
        m_cli.setArguments(QStringList{QStringLiteral("update")} + args);
        m_timer.start();
        m_cli.start();
        ASSERT_TRUE(m_cli.waitForStarted(5000));
    }

    // Waits for the CLI to end: its exit code, -1 when it did not end within `limit`.
    int FinishCli(std::chrono::milliseconds limit = 120s)
    {
        if (!m_cli.waitForFinished(static_cast<int>(limit.count()))) {
            m_cli.kill();
            m_cli.waitForFinished(5000);
            return -1;
        }
        m_seconds = static_cast<double>(m_timer.elapsed()) / 1000.0;
        m_stderr = QString::fromLocal8Bit(m_cli.readAllStandardError());
        m_stdout = QString::fromUtf8(m_cli.readAllStandardOutput());
        for (const QByteArray& line : m_stdout.toUtf8().split('\n'))
            if (!line.trimmed().isEmpty())
                m_objects.push_back(QJsonDocument::fromJson(line).object());
        return m_cli.exitStatus() == QProcess::NormalExit ? m_cli.exitCode() : -1;
    }

    int RunCli(const QStringList& args)
    {
        StartCli(args);
        return FinishCli();
    }

    // The CLI's JSON objects of `type` for `pcs`.
    std::vector<QJsonObject> Objects(const QString& type, const QString& pcs = {}) const
    {
        std::vector<QJsonObject> found;
        for (const QJsonObject& o : m_objects)
            if (o.value(QStringLiteral("type")).toString() == type &&
                (pcs.isEmpty() || o.value(QStringLiteral("pcs")).toString() == pcs))
                found.push_back(o);
        return found;
    }

    // The summary of a simulator once its panel has read what was handed to it: the CLI hands bytes to the
    // connection, and the panel may still be reading them when the CLI has ended.
    static QJsonObject SummaryAfter(PcsSim& sim, const QString& panelEnd)
    {
        EXPECT_FALSE(sim.WaitForLine(panelEnd, 60s).isEmpty()) << panelEnd.toStdString();
        return sim.Stop();
    }

    QString SessionLog() const
    {
        QFile file(m_dir.filePath(QStringLiteral("state/tarnel/session.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir m_dir;
    QString m_digest;
    qint64 m_size = 0;
    QProcess m_cli;
    QElapsedTimer m_timer;
    double m_seconds = 0;
    QString m_stderr;
    QString m_stdout;
    std::vector<QJsonObject> m_objects;
};

inline QString Pcs(int n)
{
    return QStringLiteral("127.0.61.%1").arg(n);
}

// The session log's records of `event`, in order.
inline std::vector<QJsonObject> Records(const QString& log, const QString& event)
{
    std::vector<QJsonObject> found;
    for (const QString& line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonObject record = QJsonDocument::fromJson(line.toUtf8()).object();
        if (record.value(QStringLiteral("event")).toString() == event)
            found.push_back(record);
    }
    return found;
}

} // namespace tarnel
