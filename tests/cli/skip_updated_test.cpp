#include "cli_fixture.h" // readable QString in failure messages
#include "namespace_guard.h"
#include "pcs_sim.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::PcsSim;

// `tarnel-cli update --skip-updated` against simulated PCS on 127.0.62.N:502, in a network namespace of the
// case's own (port 6000 and 502 are its alone).
namespace {

class SkipUpdated : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TARNEL_SKIP_OUTSIDE_OWN_NAMESPACE();
        ASSERT_TRUE(m_dir.isValid());
    }

    // An image of `bytes` random bytes named `name`; its SHA-256 in hex.
    QString MakeFirmware(const QString& name, int bytes, unsigned seed, QString& digest) const
    {
        QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        std::mt19937 random(seed);
        QByteArray content(bytes, Qt::Uninitialized);
        for (char& c : content)
            c = static_cast<char>(random());
        file.write(content);
        digest = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        return path;
    }

    // A PCS that restarts for 2 s once its panel took the image, its panel on the PCS's own address.
    static std::unique_ptr<PcsSim> StartSim(int n, const QStringList& extra = {})
    {
        const QString address = Pcs(n);
        auto sim = std::make_unique<PcsSim>(
            QStringList{"--listen", address + ":502", "--restart", "2", "--panel-from", address} + extra);
        EXPECT_TRUE(sim->Listening());
        return sim;
    }

    static QString Pcs(int n) { return QStringLiteral("127.0.62.%1").arg(n); }

    // Logins the simulator accepted, by its own log (its lines come in through the event loop).
    static int Logins(PcsSim& sim)
    {
        QElapsedTimer pump;
        pump.start();
        while (pump.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        int count = 0;
        for (const QString& line : sim.Lines())
            count += line.contains(QStringLiteral("login accepted")) ? 1 : 0;
        return count;
    }

    void Start(QProcess& cli, const QStringList& args) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        cli.setProcessEnvironment(env);
        cli.start(QStringLiteral(TARNEL_CLI), QStringList{QStringLiteral("update")} + args);
        ASSERT_TRUE(cli.waitForStarted(5000));
    }

    // Runs tarnel-cli to its end: its exit code, and its JSON objects in `objects`.
    int Run(const QStringList& args, std::vector<QJsonObject>& objects, QString* err = nullptr) const
    {
        QProcess cli;
        Start(cli, args);
        if (!cli.waitForFinished(120000)) {
            cli.kill();
            cli.waitForFinished();
            return -1;
        }
        for (const QByteArray& line : cli.readAllStandardOutput().split('\n'))
            if (!line.trimmed().isEmpty())
                objects.push_back(QJsonDocument::fromJson(line).object());
        if (err != nullptr)
            *err = QString::fromLocal8Bit(cli.readAllStandardError());
        return cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
    }

    static std::map<QString, QJsonObject> Units(const std::vector<QJsonObject>& objects)
    {
        std::map<QString, QJsonObject> units;
        for (const QJsonObject& o : objects)
            if (o.value(QStringLiteral("type")).toString() == QStringLiteral("unit"))
                units[o.value(QStringLiteral("pcs")).toString()] = o;
        return units;
    }

    QString LogPath() const { return m_dir.filePath(QStringLiteral("state/tarnel/session.log")); }

    // unit-ended records of the log with outcome "updated".
    int UpdatedInLog() const
    {
        QFile file(LogPath());
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        int count = 0;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            count += record.value(QStringLiteral("event")).toString() == QStringLiteral("unit-ended") &&
                             record.value(QStringLiteral("outcome")).toString() == QStringLiteral("updated")
                         ? 1
                         : 0;
        }
        return count;
    }

    QTemporaryDir m_dir;
};

TEST_F(SkipUpdated, ARunKilledAfterTwoUnitsIsFinishedByLoggingInToTheLastTwoOnly)
{
    QString digest;
    const QString firmware = MakeFirmware(QStringLiteral("pcs.bin"), 1 << 20, 62, digest);
    std::vector<std::unique_ptr<PcsSim>> sims;
    for (int n = 1; n <= 4; ++n)
        sims.push_back(StartSim(n));
    const QStringList args{"--pcs",      "127.0.62.1,127.0.62.2,127.0.62.3,127.0.62.4",
                           "--firmware", firmware,
                           "--timeout",  "20",
                           "--settle",   "20",
                           "--json"};

    // kill -9 as soon as the log says two units were updated.
    {
        QProcess cli;
        Start(cli, args);
        QElapsedTimer timer;
        timer.start();
        while (UpdatedInLog() < 2 && timer.elapsed() < 60000 && cli.state() == QProcess::Running)
            QThread::msleep(20);
        ASSERT_EQ(UpdatedInLog(), 2);
        ASSERT_EQ(cli.state(), QProcess::Running);
        cli.kill();
        cli.waitForFinished(5000);
    }
    std::vector<int> before;
    before.reserve(sims.size());
    for (auto& sim : sims)
        before.push_back(Logins(*sim));
    EXPECT_EQ(before[0], 1);
    EXPECT_EQ(before[1], 1);

    std::vector<QJsonObject> objects;
    QString err;
    EXPECT_EQ(Run(args + QStringList{"--skip-updated"}, objects, &err), 0) << err.toStdString();
    // The simulators' own logs: no login to the first two, one to each of the last two.
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        PcsSim& sim = *sims[static_cast<std::size_t>(n - 1)];
        if (n > 2) {
            EXPECT_FALSE(sim.WaitForLine(QStringLiteral("closed by the PC"), 30s).isEmpty());
        }
        EXPECT_EQ(Logins(sim) - before[static_cast<std::size_t>(n - 1)], n <= 2 ? 0 : 1);
    }
    const std::map<QString, QJsonObject> units = Units(objects);
    ASSERT_EQ(units.size(), 4u);
    for (int n = 1; n <= 4; ++n) {
        const QJsonObject& unit = units.at(Pcs(n));
        EXPECT_EQ(unit.value("outcome").toString(), n <= 2 ? QStringLiteral("already updated") : "updated");
        if (n <= 2) {
            // When and in which run it took the image: the run that was killed.
            EXPECT_FALSE(unit.value("updated_at").toString().isEmpty());
            EXPECT_FALSE(unit.value("updated_run").toString().isEmpty());
            EXPECT_NE(unit.value("updated_run").toString(), unit.value("run").toString());
            EXPECT_EQ(unit.value("identity").toString(), QStringLiteral("TRQ517"));
        }
    }
    QJsonObject summary;
    for (const QJsonObject& o : objects)
        if (o.value("type").toString() == QStringLiteral("summary"))
            summary = o;
    EXPECT_EQ(summary.value("updated").toInt(), 2);
    EXPECT_EQ(summary.value("already_updated").toInt(), 2);
    EXPECT_EQ(summary.value("head").toString().size(), 64);

    // Both runs together: every unit took the image; none needs attention; the chain holds to the head.
    QProcess report;
    report.start(QStringLiteral(TARNEL_CLI), {"report", "--json", LogPath()});
    ASSERT_TRUE(report.waitForFinished(30000));
    int rows = 0;
    for (const QByteArray& line : report.readAllStandardOutput().split('\n')) {
        const QJsonObject row = QJsonDocument::fromJson(line).object();
        if (row.value("type").toString() != QStringLiteral("row"))
            continue;
        ++rows;
        EXPECT_EQ(row.value("took_sha256").toString(), digest) << line.toStdString();
        EXPECT_TRUE(row.value("outcome").toString().endsWith(QStringLiteral("updated"))) << line.toStdString();
    }
    EXPECT_EQ(rows, 4);
    QProcess attention;
    attention.start(QStringLiteral(TARNEL_CLI), {"report", "--needs-attention", "--csv", LogPath()});
    ASSERT_TRUE(attention.waitForFinished(30000));
    EXPECT_EQ(attention.readAllStandardOutput().trimmed().count('\n'), 0); // the header alone
    QProcess verify;
    verify.start(QStringLiteral(TARNEL_CLI),
                 {"report", "--verify", LogPath(), "--head", summary.value("head").toString()});
    ASSERT_TRUE(verify.waitForFinished(30000));
    EXPECT_EQ(verify.exitCode(), 0) << verify.readAllStandardOutput().toStdString();
}

TEST_F(SkipUpdated, AUnitIsLeftAloneOnlyWhileItsLatestOutcomeIsThisImageAndItsIdentityConfirms)
{
    QString imageA;
    QString imageB;
    const QString a = MakeFirmware(QStringLiteral("a.bin"), 300000, 1, imageA);
    const QString b = MakeFirmware(QStringLiteral("b.bin"), 300000, 2, imageB);
    std::vector<std::unique_ptr<PcsSim>> sims;
    for (int n = 1; n <= 2; ++n)
        sims.push_back(StartSim(n));
    const auto update = [&](const QString& pcs, const QString& firmware, int expected) {
        std::vector<QJsonObject> objects;
        QString err;
        EXPECT_EQ(
            Run({"--pcs", pcs, "--firmware", firmware, "--settle", "20", "--timeout", "20", "--json", "--skip-updated"},
                objects, &err),
            expected)
            << err.toStdString();
        return Units(objects);
    };
    // Both take image A; then unit 1 takes image B.
    update("127.0.62.1,127.0.62.2", a, 0);
    update("127.0.62.1", b, 0);
    const int logins1 = Logins(*sims[0]);
    const int logins2 = Logins(*sims[1]);

    // Image A again: unit 1's latest image is B, so it is flashed; unit 2 is left alone.
    std::map<QString, QJsonObject> units = update("127.0.62.1,127.0.62.2", a, 0);
    EXPECT_EQ(units[Pcs(1)].value("outcome").toString(), QStringLiteral("updated"));
    EXPECT_EQ(units[Pcs(2)].value("outcome").toString(), QStringLiteral("already updated"));
    EXPECT_EQ(Logins(*sims[0]), logins1 + 1);
    EXPECT_EQ(Logins(*sims[1]), logins2);

    // Unit 2 no longer answers as a PCS: not left alone as done, but failed, and nothing is sent to it.
    sims[1]->Stop();
    sims[1] = StartSim(2, {"--silent"});
    units = update("127.0.62.2", a, 3);
    EXPECT_EQ(units[Pcs(2)].value("outcome").toString(), QStringLiteral("pcs failed"));
    EXPECT_EQ(Logins(*sims[1]), 0);

    // --log reads the outcomes from the files given: an empty log leaves nothing alone.
    const QString empty = m_dir.filePath(QStringLiteral("empty.log"));
    QFile(empty).open(QIODevice::WriteOnly);
    std::vector<QJsonObject> objects;
    EXPECT_EQ(Run({"--pcs", Pcs(1), "--firmware", a, "--settle", "20", "--timeout", "20", "--json", "--skip-updated",
                   "--log", empty},
                  objects),
              0);
    EXPECT_EQ(Units(objects)[Pcs(1)].value("outcome").toString(), QStringLiteral("updated"));
    EXPECT_EQ(Logins(*sims[0]), logins1 + 2);
}

} // namespace

} // namespace tarnel
