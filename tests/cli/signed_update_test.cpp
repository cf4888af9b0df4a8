/*
 * Runs `tarnel-cli update` and `report` as separate processes against simulated units and checks
 * which firmware images are let through. A test makes and signs an image, starts one or more
 * simulators, runs the program and then compares three accounts: the JSON it printed, the session
 * log it wrote and what the simulator saw. The printed output is replaced by the next run, while
 * the log and the simulator's counts build up over a test, so the order of runs and checks
 * matters.
 */
#include "cli_fixture.h" // readable QString in failure messages
#include "json_schema.h"
#include "minisign_tool.h"
#include "namespace_guard.h"
#include "pcs_sim.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::Minisign;
using testing_support::PcsSim;

// `tarnel-cli update` with trusted keys, against simulated PCS on 127.0.63.N:502, each case in a network
// namespace of its own (run_in_namespace.sh). Keys and signatures are made by minisign in the case's folder.
namespace {

// A test with several units gives each its own n, which keeps their records apart when they are
// filtered by address.
QString Pcs(int n)
{
    return QStringLiteral("127.0.63.%1").arg(n);
}

// Holds the folder, keys and last output of one case. MakeImage and, where used, WriteSettings
// come before the run that reads them. Run fills m_stdout, m_stderr and m_objects, which Objects
// and UnitOutcome then search; LogRecords reads the log file afresh on each call.
class SignedUpdate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TARNEL_SKIP_OUTSIDE_OWN_NAMESPACE();
        ASSERT_TRUE(m_dir.isValid());
        // Only the vendor key is kept, as it is the one that tests hand out as trusted. The other
        // key exists to make signatures that are valid but come from a key not on the list.
        m_vendorKey = m_minisign.MakeKey(QStringLiteral("vendor"));
        m_minisign.MakeKey(QStringLiteral("other"));
    }

    // An image of random bytes at `name`, signed by `key` with `comment` (unsigned when `key` is empty).
    QString MakeImage(const QString& name, const QString& key, const QString& comment, unsigned seed = 63)
    {
        QString path = m_dir.filePath(name);
        // A fixed seed gives the same bytes on each run. Two images that must differ in one test
        // need different seeds.
        std::mt19937 random(seed);
        // 512 * 1024 is 524288 bytes, large enough for the edits at offset 1000 and of 4096 bytes
        // further down. The loop fills each byte, so no initial value is needed.
        QByteArray bytes(qsizetype{512} * 1024, Qt::Uninitialized);
        for (char& c : bytes)
            c = static_cast<char>(random());
        QFile file(path);
        // EXPECT and not ASSERT, since ASSERT returns without a value and so only compiles in a
        // void function.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        // Closing flushes the buffer, so that minisign signs the complete file.
        file.close();
        // Holds the digest of the image made last. A test that makes two images and compares
        // digests has to make the one it compares against second.
        m_digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        if (!key.isEmpty())
            m_minisign.Sign(key, path, comment);
        return path;
    }

    // A PCS that restarts once its panel took the image, its panel coming from its own address.
    static std::unique_ptr<PcsSim> StartSim(int n, const QStringList& extra = {})
    {
        // The same address serves as listening address and as source of the panel's connection.
        // Extra arguments go at the end.
        auto sim = std::make_unique<PcsSim>(QStringList{QStringLiteral("--listen"), Pcs(n) + QStringLiteral(":502"),
                                                        QStringLiteral("--restart"), QStringLiteral("2"),
                                                        QStringLiteral("--panel-from"), Pcs(n)} +
                                            extra);
        EXPECT_TRUE(sim->Listening());
        return sim;
    }

    // Runs tarnel-cli COMMAND ARGS with the case's own state and settings folders: the exit code.
    int Run(const QString& command, const QStringList& args)
    {
        QProcess cli;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // State and settings both go into the case's folder, so the developer's own log and
        // trusted keys play no part, and successive runs in one case see the same log.
        env.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        // A fixed user name, because the downgrade test looks for it in the log.
        env.insert(QStringLiteral("USER"), QStringLiteral("field-operator"));
        cli.setProcessEnvironment(env);
        cli.start(QStringLiteral(TARNEL_CLI), QStringList{command} + args);
        if (!cli.waitForFinished(120000)) {
            cli.kill();
            cli.waitForFinished(5000);
            return -1;
        }
        m_stdout = QString::fromUtf8(cli.readAllStandardOutput());
        m_stderr = QString::fromLocal8Bit(cli.readAllStandardError());
        // Emptied for each run, so the searches below cover the latest run only. Lines that are
        // not JSON, such as the table of a plain report, are stored as empty objects and match no
        // type asked for.
        m_objects.clear();
        for (const QString& line : m_stdout.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            m_objects.push_back(QJsonDocument::fromJson(line.toUtf8()).object());
        return cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
    }

    int Update(const QStringList& args) { return Run(QStringLiteral("update"), args); }

    // An empty `pcs` means no filter by unit. The objects come back in the order they were
    // printed.
    std::vector<QJsonObject> Objects(const QString& type, const QString& pcs = {}) const
    {
        std::vector<QJsonObject> found;
        for (const QJsonObject& o : m_objects)
            if (o.value(QStringLiteral("type")).toString() == type &&
                (pcs.isEmpty() || o.value(QStringLiteral("pcs")).toString() == pcs))
                found.push_back(o);
        return found;
    }

    // Gives an empty string unless there is exactly one unit record, so a missing and a doubled
    // record both fail a comparison with an outcome.
    QString UnitOutcome(const QString& pcs) const
    {
        const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), pcs);
        return unit.size() == 1 ? unit[0].value(QStringLiteral("outcome")).toString() : QString();
    }

    std::vector<QJsonObject> LogRecords(const QString& event) const
    {
        // This path follows from the XDG_STATE_HOME that Run sets; the two have to change
        // together.
        QFile file(m_dir.filePath(QStringLiteral("state/tarnel/session.log")));
        std::vector<QJsonObject> records;
        // No log file gives no records, the same answer as a log without the event.
        if (!file.open(QIODevice::ReadOnly))
            return records;
        // The piece after the final newline is empty and parses to an empty object, which matches
        // no event name.
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            if (record.value(QStringLiteral("event")).toString() == event)
                records.push_back(record);
        }
        return records;
    }

    // The key id as minisign wrote it in the .pub file's comment line.
    QString KeyId(const QString& name) const
    {
        QFile file(m_minisign.PubPath(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QString::fromLatin1(file.readLine().trimmed().split(' ').last());
    }

    void WriteSettings(const QByteArray& content) const
    {
        // Opening a file for writing does not make its folder, so the folder is made first. The
        // path follows from the XDG_CONFIG_HOME set in Run.
        QDir().mkpath(m_dir.filePath(QStringLiteral("config/Tarnel")));
        QFile file(m_dir.filePath(QStringLiteral("config/Tarnel/Tarnel.ini")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    // Has to stay above m_minisign, whose initializer uses its path. Members are built in this
    // order and destroyed in reverse, so the folder outlives the tool.
    QTemporaryDir m_dir;
    Minisign m_minisign{m_dir.path()};
    QByteArray m_vendorKey;
    // SHA-256 in hex of the image that MakeImage wrote last.
    QString m_digest;
    QString m_stdout;
    QString m_stderr;
    std::vector<QJsonObject> m_objects;
};

TEST_F(SignedUpdate, AnApprovedImageGoesOutAndEveryRecordNamesItsSignature)
{
    const QString comment = QStringLiteral("identity=TRQ517 version=2.4.1");
    const QString image = MakeImage(QStringLiteral("pcs.bin"), QStringLiteral("vendor"), comment);
    // The key from the settings file, as the window reads it too.
    WriteSettings("[General]\nTrustedKeys=" + m_vendorKey + "\n");
    auto sim = StartSim(1);

    // No --trusted-key is given, so the approval can rest only on the key in the settings file.
    EXPECT_EQ(Update({"--pcs", Pcs(1), "--firmware", image, "--settle", "20", "--json"}), 0) << m_stderr.toStdString();
    const QStringList errors = testing_support::JsonStreamErrors(m_stdout, 0);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    const std::vector<QJsonObject> firmware = Objects(QStringLiteral("firmware"));
    ASSERT_EQ(firmware.size(), 1u);
    EXPECT_EQ(firmware[0].value(QStringLiteral("key_id")).toString(), KeyId(QStringLiteral("vendor")));
    EXPECT_EQ(firmware[0].value(QStringLiteral("trusted_comment")).toString(), comment);
    EXPECT_EQ(firmware[0].value(QStringLiteral("approved")), QJsonValue(true));
    EXPECT_EQ(firmware[0].value(QStringLiteral("sha256")).toString(), m_digest);
    EXPECT_EQ(UnitOutcome(Pcs(1)), QStringLiteral("updated"));
    const QJsonObject seen = sim->Stop();
    // The simulator's digest of what its panel received is compared with the digest taken when the
    // image was made, which covers the whole transfer.
    EXPECT_EQ(seen.value(QStringLiteral("panels")).toArray()[0].toObject().value(QStringLiteral("sha256")).toString(),
              m_digest);

    const std::vector<QJsonObject> chosen = LogRecords(QStringLiteral("firmware-chosen"));
    // The count is asserted before indexing, since element 0 of an empty vector is undefined
    // behaviour.
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].value(QStringLiteral("key_id")).toString(), KeyId(QStringLiteral("vendor")));
    EXPECT_EQ(chosen[0].value(QStringLiteral("approved")), QJsonValue(true));
    const std::vector<QJsonObject> ended = LogRecords(QStringLiteral("transfer-ended"));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].value(QStringLiteral("trusted_comment")).toString(), comment);

    // report tells it per unit.
    EXPECT_EQ(Run(QStringLiteral("report"), {"--json"}), 0) << m_stderr.toStdString();
    const std::vector<QJsonObject> rows = Objects(QStringLiteral("row"), Pcs(1));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value(QStringLiteral("key_id")).toString(), KeyId(QStringLiteral("vendor")));
    EXPECT_EQ(rows[0].value(QStringLiteral("trusted_comment")).toString(), comment);
    EXPECT_EQ(rows[0].value(QStringLiteral("approved")), QJsonValue(true));
    // Once more without --json, for the table meant for people; it has to name the signature too.
    EXPECT_EQ(Run(QStringLiteral("report"), {}), 0);
    EXPECT_TRUE(m_stdout.contains(QStringLiteral("SIGNATURE"))) << m_stdout.toStdString();
    EXPECT_TRUE(m_stdout.contains(QStringLiteral("approved by %1: %2").arg(KeyId(QStringLiteral("vendor")), comment)))
        << m_stdout.toStdString();
}

// Images that are not approved: refused before the first login, with exit 7, the check and the keys named.
struct RefusedCase
{
    // Also becomes the test's name through the generator below, so it has to be unique and made of
    // letters, digits and underscores.
    const char* name;
    // The exact value of the error's "check" field, which must also occur in the message text.
    const char* check;
    // Makes the image (and its signature) the case gives to --firmware; extra arguments in `args`.
    void (*make)(SignedUpdate& t, QString& image, QStringList& args);
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusedCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const RefusedCase& row, std::ostream* out)
{
    *out << row.name;
}

// Opens protected parts of the fixture to the functions in the table. They take a SignedUpdate
// because RefusedCase is declared before this class, and cast it down; that is valid as long as
// `make` is called with a RefusedImages object, as the test below does.
class RefusedImages : public SignedUpdate, public ::testing::WithParamInterface<RefusedCase>
{
public:
    QString Make(const QString& name, const QString& key, const QString& comment, unsigned seed = 63)
    {
        return MakeImage(name, key, comment, seed);
    }
    Minisign& Tool() { return m_minisign; }
    QString Folder() const { return m_dir.path(); }
};

// Changes a file in place after it was signed. The signature is not renewed, and that mismatch is
// what the cases need.
void Overwrite(const QString& path, const std::function<void(QByteArray&)>& change)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    change(bytes);
    // Emptying the file keeps a shorter result from leaving the old tail behind. The seek is
    // needed because reading left the position at the old end, and writing there would put a gap
    // of zeros in front.
    file.resize(0);
    file.seek(0);
    file.write(bytes);
}

// The functions capture nothing, which is what lets them convert to the plain function pointer in
// RefusedCase.
const RefusedCase kRefused[] = {
    {"SignedByAnotherKey", "untrusted key",
     [](SignedUpdate& t, QString& image, QStringList&) {
         // Image and signature match here; only the signing key is not the one the test passes as
         // trusted.
         image = static_cast<RefusedImages&>(t).Make(QStringLiteral("pcs.bin"), QStringLiteral("other"),
                                                     QStringLiteral("version=2.4.1"));
     }},
    {"AByteChanged", "image mismatch",
     [](SignedUpdate& t, QString& image, QStringList&) {
         image = static_cast<RefusedImages&>(t).Make(QStringLiteral("pcs.bin"), QStringLiteral("vendor"),
                                                     QStringLiteral("version=2.4.1"));
         // XOR with 4 flips a single bit, so the byte is sure to change whatever it was, and the
         // file keeps its length.
         Overwrite(image, [](QByteArray& bytes) { bytes[1000] = static_cast<char>(bytes[1000] ^ 4); });
     }},
    {"TruncatedCopy", "image mismatch",
     [](SignedUpdate& t, QString& image, QStringList&) {
         image = static_cast<RefusedImages&>(t).Make(QStringLiteral("pcs.bin"), QStringLiteral("vendor"),
                                                     QStringLiteral("version=2.4.1"));
         // Leaves 520192 of 524288 bytes, with the remaining bytes unchanged.
         Overwrite(image, [](QByteArray& bytes) { bytes.chop(4096); });
     }},
    {"TrailingByteAdded", "image mismatch",
     [](SignedUpdate& t, QString& image, QStringList&) {
         image = static_cast<RefusedImages&>(t).Make(QStringLiteral("pcs.bin"), QStringLiteral("vendor"),
                                                     QStringLiteral("version=2.4.1"));
         // The signed bytes are all still there, followed by one more: 524289 in total.
         Overwrite(image, [](QByteArray& bytes) { bytes.append('\n'); });
     }},
    {"SignatureOfAnotherImage", "image mismatch",
     [](SignedUpdate& t, QString& image, QStringList& args) {
         auto& r = static_cast<RefusedImages&>(t);
         // Seed 64 in place of the default 63 gives other bytes, so this signature is valid by the
         // vendor key but belongs to different content.
         const QString other =
             r.Make(QStringLiteral("other.bin"), QStringLiteral("vendor"), QStringLiteral("version=2.4.1"), 64);
         // An empty key means no signature is made beside this image; the one to use is named by
         // --signature.
         image = r.Make(QStringLiteral("pcs.bin"), {}, {});
         args << QStringLiteral("--signature") << other + QStringLiteral(".minisig");
     }},
    {"TrustedCommentEditedByHand", "trusted comment",
     [](SignedUpdate& t, QString& image, QStringList&) {
         image = static_cast<RefusedImages&>(t).Make(QStringLiteral("pcs.bin"), QStringLiteral("vendor"),
                                                     QStringLiteral("identity=TRQ517 version=2.4.1"));
         // The image and its own signature stay intact. Minisign signs the trusted comment as
         // well, so this edit breaks that second signature alone.
         Overwrite(image + QStringLiteral(".minisig"),
                   [](QByteArray& bytes) { bytes.replace("identity=TRQ517", "identity=TRQ999"); });
     }},
    {"NoSignatureBesideIt", "signature missing",
     [](SignedUpdate& t, QString& image, QStringList&) {
         image = static_cast<RefusedImages&>(t).Make(QStringLiteral("pcs.bin"), {}, {});
     }},
};

TEST_P(RefusedImages, AreRefusedBeforeTheFirstLogin)
{
    const RefusedCase& row = GetParam();
    QString image;
    QStringList args;
    // Fills in `image` and possibly `args`, so it has to run before the command line is put
    // together.
    row.make(*this, image, args);
    auto sim = StartSim(2);

    // The key as a .pub file on the command line.
    EXPECT_EQ(Update(QStringList{"--pcs", Pcs(2), "--firmware", image, "--trusted-key",
                                 m_minisign.PubPath(QStringLiteral("vendor")), "--json"} +
                     args),
              7)
        << m_stderr.toStdString();
    // Not even the identity read: no unit is touched.
    EXPECT_EQ(sim->Stop().value(QStringLiteral("connections")).toInt(), 0);
    const QStringList errors = testing_support::JsonStreamErrors(m_stdout, 7);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString() << m_stdout.toStdString();
    EXPECT_TRUE(Objects(QStringLiteral("unit")).empty());
    EXPECT_TRUE(Objects(QStringLiteral("identity")).empty());
    const std::vector<QJsonObject> error = Objects(QStringLiteral("error"));
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0].value(QStringLiteral("check")).toString(), QLatin1String(row.check));
    // The list names the keys that would have been accepted, so it is the vendor's in each case,
    // also where another key signed.
    EXPECT_EQ(error[0].value(QStringLiteral("expected_keys")).toArray(), QJsonArray{KeyId(QStringLiteral("vendor"))});
    // The text says which check failed and which key was expected.
    const QString message = error[0].value(QStringLiteral("message")).toString();
    EXPECT_TRUE(message.contains(QLatin1String(row.check))) << message.toStdString();
    EXPECT_TRUE(message.contains(KeyId(QStringLiteral("vendor")))) << message.toStdString();
    // The same sentence has to reach the operator on stderr, even with --json.
    EXPECT_TRUE(m_stderr.contains(message)) << m_stderr.toStdString();
    const std::vector<QJsonObject> refused = LogRecords(QStringLiteral("image-refused"));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].value(QStringLiteral("check")).toString(), QLatin1String(row.check));
    // Compared with a JSON false on purpose: toBool() would also give false if the field were
    // absent.
    EXPECT_EQ(refused[0].value(QStringLiteral("approved")), QJsonValue(false));
    // Each case has its own state folder, so an empty result speaks for this run alone.
    EXPECT_TRUE(LogRecords(QStringLiteral("login-sent")).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedImages, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedUpdate, AUnitOfAnotherIdentityIsSentNothingAndTheRolloutStops)
{
    // The identity in the trusted comment is what each unit's own identity is compared with.
    const QString image = MakeImage(QStringLiteral("pcs.bin"), QStringLiteral("vendor"),
                                    QStringLiteral("identity=TRQ517-A version=1.0.0"));
    // The order of the three units carries the test: a match, a mismatch and then another match
    // that would have been updated if the rollout had gone on.
    auto matching = StartSim(3, {"--identity", "TRQ517-A"});
    auto other = StartSim(4, {"--identity", "TRQ517-B"});
    auto after = StartSim(5, {"--identity", "TRQ517-A"});

    // Exit code 7 although the first unit was updated: one refused unit decides the result of the
    // whole run.
    EXPECT_EQ(Update({"--pcs", Pcs(3), "--pcs", Pcs(4), "--pcs", Pcs(5), "--firmware", image, "--trusted-key",
                      QString::fromLatin1(m_vendorKey), "--settle", "20", "--json"}),
              7)
        << m_stderr.toStdString();
    EXPECT_EQ(UnitOutcome(Pcs(3)), QStringLiteral("updated"));
    EXPECT_EQ(UnitOutcome(Pcs(4)), QStringLiteral("wrong device"));
    EXPECT_EQ(UnitOutcome(Pcs(5)), QStringLiteral("not reached"));
    // The operator has to see both the identity the image is for and the one the unit gave.
    const QString detail = Objects(QStringLiteral("unit"), Pcs(4))[0].value(QStringLiteral("detail")).toString();
    EXPECT_TRUE(detail.contains(QStringLiteral("TRQ517-A")) && detail.contains(QStringLiteral("TRQ517-B")))
        << detail.toStdString();
    EXPECT_EQ(matching->Stop().value(QStringLiteral("logins")).toArray().size(), 1);
    // Its identity was read, and nothing more: no login, so its panel never asks for the image.
    const QJsonObject seen = other->Stop();
    EXPECT_EQ(seen.value(QStringLiteral("connections")).toInt(), 1);
    EXPECT_TRUE(seen.value(QStringLiteral("logins")).toArray().isEmpty());
    // The unit after the mismatch is not even asked for its identity, although it would have
    // matched.
    EXPECT_EQ(after->Stop().value(QStringLiteral("connections")).toInt(), 0);
    const QStringList errors = testing_support::JsonStreamErrors(m_stdout, 7);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
}

TEST_F(SignedUpdate, ALowerVersionThanTheUnitTookIsRefusedUnlessTheOperatorAllowsIt)
{
    const QString key = QString::fromLatin1(m_vendorKey);
    const QString newer =
        MakeImage(QStringLiteral("pcs-2.4.1.bin"), QStringLiteral("vendor"), QStringLiteral("version=2.4.1"), 1);
    // Made second, so m_digest is this image's digest when the last check below compares it. The
    // seeds 1 and 2 make the two contents differ.
    const QString older =
        MakeImage(QStringLiteral("pcs-2.3.9.bin"), QStringLiteral("vendor"), QStringLiteral("version=2.3.9"), 2);
    auto sim = StartSim(6);

    // Sets up the history the later runs are judged by. Each Update is a new process, so the
    // version the unit took has to outlast the one that sent it.
    ASSERT_EQ(Update({"--pcs", Pcs(6), "--firmware", newer, "--trusted-key", key, "--settle", "20", "--json"}), 0)
        << m_stderr.toStdString();
    // The same version again is no downgrade.
    ASSERT_EQ(Update({"--pcs", Pcs(6), "--firmware", newer, "--trusted-key", key, "--settle", "20", "--json"}), 0)
        << m_stderr.toStdString();
    // The log keeps growing over the runs of a case, so the refused run is judged by the count
    // staying the same and not by it being zero.
    const int loginsBefore = static_cast<int>(LogRecords(QStringLiteral("login-sent")).size());

    EXPECT_EQ(Update({"--pcs", Pcs(6), "--firmware", older, "--trusted-key", key, "--settle", "20", "--json"}), 7)
        << m_stderr.toStdString();
    EXPECT_EQ(UnitOutcome(Pcs(6)), QStringLiteral("downgrade refused"));
    const QString detail = Objects(QStringLiteral("unit"), Pcs(6))[0].value(QStringLiteral("detail")).toString();
    EXPECT_TRUE(detail.contains(QStringLiteral("2.4.1")) && detail.contains(QStringLiteral("2.3.9")))
        << detail.toStdString();
    EXPECT_EQ(static_cast<int>(LogRecords(QStringLiteral("login-sent")).size()), loginsBefore);
    EXPECT_TRUE(LogRecords(QStringLiteral("downgrade-allowed")).empty());

    // The same command as the refused one plus --allow-downgrade, so the flag alone makes the
    // difference.
    EXPECT_EQ(Update({"--pcs", Pcs(6), "--firmware", older, "--trusted-key", key, "--allow-downgrade", "--settle", "20",
                      "--json"}),
              0)
        << m_stderr.toStdString();
    EXPECT_EQ(UnitOutcome(Pcs(6)), QStringLiteral("updated"));
    const std::vector<QJsonObject> allowed = LogRecords(QStringLiteral("downgrade-allowed"));
    // One record for four runs: the refusal and the two ordinary updates leave none. It names the
    // user, which Run has fixed, and the unit.
    ASSERT_EQ(allowed.size(), 1u);
    EXPECT_EQ(allowed[0].value(QStringLiteral("user")).toString(), QStringLiteral("field-operator"));
    EXPECT_EQ(allowed[0].value(QStringLiteral("pcs")).toString(), Pcs(6));
    const QJsonArray panels = sim->Stop().value(QStringLiteral("panels")).toArray();
    // Four runs but three panels: newer, newer and older. The refused run fetched nothing, so
    // index 2 is the allowed downgrade.
    ASSERT_EQ(panels.size(), 3);
    EXPECT_EQ(panels[2].toObject().value(QStringLiteral("sha256")).toString(), m_digest);
}

TEST_F(SignedUpdate, WithNoKeyConfiguredNothingIsChecked)
{
    // A signature by an unknown key beside the image, and none asked for: the image goes out as before.
    const QString image =
        MakeImage(QStringLiteral("pcs.bin"), QStringLiteral("other"), QStringLiteral("identity=SOMETHING-ELSE"));
    // Neither a settings file nor --trusted-key is given, and the settings folder is the case's
    // own, so no key can come from elsewhere.
    auto sim = StartSim(7);
    EXPECT_EQ(Update({"--pcs", Pcs(7), "--firmware", image, "--settle", "20", "--json"}), 0) << m_stderr.toStdString();
    EXPECT_EQ(UnitOutcome(Pcs(7)), QStringLiteral("updated"));
    const std::vector<QJsonObject> firmware = Objects(QStringLiteral("firmware"));
    ASSERT_EQ(firmware.size(), 1u);
    // The fields have to be absent and not false: an image that was not checked must not look like
    // one that was refused.
    for (const char* field : {"key_id", "trusted_comment", "approved"})
        EXPECT_FALSE(firmware[0].contains(QLatin1String(field))) << field;
    EXPECT_FALSE(LogRecords(QStringLiteral("firmware-chosen"))[0].contains(QStringLiteral("approved")));
    sim->Stop();
}

TEST_F(SignedUpdate, CheckImageJudgesTheImageAndTouchesNoPcs)
{
    const QString image =
        MakeImage(QStringLiteral("pcs.bin"), QStringLiteral("vendor"), QStringLiteral("version=1.2.3"));
    auto sim = StartSim(9);
    // Used for both runs below, so only the changed file can explain the different result.
    const QStringList args{"--pcs",         Pcs(9),          "--firmware",
                           image,           "--trusted-key", QString::fromLatin1(m_vendorKey),
                           "--check-image", "--json"};
    EXPECT_EQ(Update(args), 0) << m_stderr.toStdString();
    EXPECT_TRUE(testing_support::JsonStreamErrors(m_stdout, 0).isEmpty()) << m_stdout.toStdString();
    ASSERT_EQ(Objects(QStringLiteral("firmware")).size(), 1u);
    EXPECT_EQ(Objects(QStringLiteral("firmware"))[0].value(QStringLiteral("approved")), QJsonValue(true));
    // The unit counts as not reached even though the image was approved, since a check alone
    // contacts nobody.
    EXPECT_EQ(Objects(QStringLiteral("summary"))[0].value(QStringLiteral("not_reached")).toArray(), QJsonArray{Pcs(9)});
    // The same image with one byte more is refused the same way as by a rollout.
    QFile file(image);
    ASSERT_TRUE(file.open(QIODevice::Append));
    // Makes the file 524289 bytes long while the signature beside it stays that of the first
    // 524288.
    file.write(QByteArray(1, '\0'));
    file.close();
    EXPECT_EQ(Update(args), 7) << m_stderr.toStdString();
    EXPECT_EQ(Objects(QStringLiteral("error"))[0].value(QStringLiteral("check")).toString(),
              QStringLiteral("image mismatch"));
    // Read after both runs, so it covers the approved check as well as the refused one.
    EXPECT_EQ(sim->Stop().value(QStringLiteral("connections")).toInt(), 0);
}

TEST_F(SignedUpdate, AMalformedTrustedKeySettingRefusesEveryImage)
{
    const QString image = MakeImage(QStringLiteral("pcs.bin"), QStringLiteral("vendor"), QStringLiteral("v"));
    // The first entry is the key that signed the image; only the second is malformed. The image is
    // refused all the same, so a bad entry is not skipped in favour of the good one.
    WriteSettings("[General]\nTrustedKeys=" + m_vendorKey + ", RWnotakey\n");
    auto sim = StartSim(8);
    EXPECT_EQ(Update({"--pcs", Pcs(8), "--firmware", image, "--json"}), 7) << m_stderr.toStdString();
    // The message has to name the setting, so that the operator knows what to correct.
    EXPECT_TRUE(m_stderr.contains(QStringLiteral("TrustedKeys"))) << m_stderr.toStdString();
    EXPECT_EQ(sim->Stop().value(QStringLiteral("connections")).toInt(), 0);
}

} // namespace

} // namespace tarnel
