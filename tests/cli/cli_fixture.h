#pragma once

#include "pcs_sim.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

// Readable failure messages (found by argument lookup, so beside QString).
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& lines, std::ostream* os)
{
    *os << "[\"" << lines.join(QStringLiteral("\", \"")).toStdString() << "\"]";
}

// Every case runs tarnel-cli as a child process with its own state and configuration folders, and talks to
// simulated PCS on addresses of 127.0.60.0/24, each case its own, port 502 (the CLI's only Modbus port).
namespace tarnel::cli_testing {

struct CliRun
{
    int exitCode = -1000; // -1000: it did not end in time, or crashed
    QString out;
    QString err;
    qint64 ms = 0;

    QStringList OutLines() const { return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
};

class Cli : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_home.isValid()); }

    QString StateDir() const { return m_home.filePath(QStringLiteral("state")); }
    QString ConfigDir() const { return m_home.filePath(QStringLiteral("config")); }
    QString SessionLogPath() const { return StateDir() + QStringLiteral("/tarnel/session.log"); }

    QString WriteFile(const QString& name, const QByteArray& content) const
    {
        QString path = m_home.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        return path;
    }

    // The environment of every run: no real home is touched, the session log and the settings live in
    // the case's folder.
    QProcessEnvironment Environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_STATE_HOME"), StateDir());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), ConfigDir());
        return env;
    }

    CliRun RunProgram(const QString& program, const QStringList& arguments,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const
    {
        QProcess process;
        process.setProcessEnvironment(Environment());
        QElapsedTimer timer;
        timer.start();
        process.start(program, arguments);
        CliRun run;
        if (!process.waitForFinished(static_cast<int>(limit.count()))) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        run.ms = timer.elapsed();
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        if (process.exitStatus() == QProcess::NormalExit)
            run.exitCode = process.exitCode();
        return run;
    }

    CliRun RunCli(const QStringList& arguments, std::chrono::milliseconds limit = std::chrono::seconds(30)) const
    {
        return RunProgram(QStringLiteral(TARNEL_CLI), arguments, limit);
    }

    QTemporaryDir m_home;
};

} // namespace tarnel::cli_testing

// A simulator on ADDRESS:502; the case is skipped when port 502 cannot be bound (it needs root).
#define START_SIM(name, address, ...)                                                                                  \
    tarnel::testing_support::PcsSim name(                                                                              \
        QStringList{QStringLiteral("--listen"), QStringLiteral(address ":502") __VA_OPT__(, ) __VA_ARGS__});           \
    if (!(name).Listening())                                                                                           \
    GTEST_SKIP() << "pcs-sim cannot listen on " address ":502 (port 502 needs root)"
