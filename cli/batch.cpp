/*
 * Writes the register and value pairs of a parameter file into one PCS, or with --dry-run only
 * lists them. RunBatch settles the options first, then tries the file, connects and runs the
 * batch. The callback it passes along collects the pairs, and Verify reads them back over the same
 * socket once the batch is complete. Results are handed to Report both as a text line and as a
 * JSON object; Report drops whichever the chosen mode does not want. The outcome also decides the
 * exit code, and real runs leave an entry in the session log.
 */
#include "cli_common.h"
#include "commands.h"

#include "link/batch_connection.h"
#include "link/batch_setting.h"
#include "link/batch_verify.h"
#include "link/parameter_file.h"
#include "session/events.h"

#include <QCommandLineParser>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <optional>
#include <vector>

namespace tarnel::cli {

namespace {

// The parameter file as a string for the file layer, in the file system's encoding.
std::string FilePath(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// Lists the pairs the file yields as the batch would send them, and sends nothing.
int DryRun(const QString& path, Report& report)
{
    link::ParameterFile file;
    if (!file.Open(FilePath(path))) {
        report.Error(QStringLiteral("%1: %2").arg(path, QString::fromUtf8(link::texts::kNoDatabaseAdded)));
        return kExitUsage;
    }
    link::ParameterReader reader(file.Lines());
    int pairs = 0;
    // An empty result ends the loop, whether the lines ran out or reading failed; Failed() below
    // tells the two apart.
    while (const std::optional<link::ParameterPair> pair = reader.Next()) {
        // A pair takes two lines, whatever they hold: a blank line shifts every pair after it.
        const int registerLine = 2 * pairs + 1;
        ++pairs;
        // The cast shows what would really be sent: a file value of 70000 is listed as 4464 (70000
        // - 65536), with the file's own numbers added at the end of the line.
        const auto reg = static_cast<std::uint16_t>(pair->reg);
        const auto value = static_cast<std::uint16_t>(pair->value);
        QString line = QStringLiteral("register %1  value %2  (lines %3-%4)")
                           .arg(reg)
                           .arg(value)
                           .arg(registerLine)
                           .arg(registerLine + 1);
        // Only the low 16 bits go out; such a write is never confirmed, since the echo cannot match the file.
        if (pair->reg != reg || pair->value != value)
            line += QStringLiteral("  file: %1 %2").arg(pair->reg).arg(pair->value);
        report.Line(line);
        report.Object({{QStringLiteral("register"), reg},
                       {QStringLiteral("value"), value},
                       {QStringLiteral("lines"), QJsonArray{registerLine, registerLine + 1}},
                       {QStringLiteral("fileRegister"), pair->reg},
                       {QStringLiteral("fileValue"), pair->value}});
    }
    // Pairs read before the failure are already printed, so only the exit code and this message
    // say that the list is incomplete.
    if (reader.Failed()) {
        report.Error(QStringLiteral("%1: the file could not be read to its end").arg(path));
        return kExitUsage;
    }
    report.Line(QStringLiteral("%1 pairs; nothing sent").arg(pairs));
    return kExitOk;
}

// The read value is optional: a register that gave no answer counts as a difference too, and must
// be tested before it is dereferenced.
QString DifferenceText(const link::RegisterDifference& difference)
{
    return difference.read
               ? QStringLiteral("register %1: written %2, read %3")
                     .arg(difference.reg)
                     .arg(difference.written)
                     .arg(*difference.read)
               : QStringLiteral("register %1: written %2, read: no answer").arg(difference.reg).arg(difference.written);
}

// Reads every written register back; true when each holds what was written.
bool Verify(net::Socket& socket, const std::vector<link::WrittenRegister>& written, const QString& pcs, Report& report)
{
    // Interrupted is handed over as the stop test, so Ctrl-C or SIGTERM can end a long read-back;
    // outcome.stopped is then looked at below.
    const link::VerifyOutcome outcome = link::VerifyWrites(socket, written, [] { return Interrupted(); });
    for (const link::RegisterDifference& difference : outcome.differences) {
        const QString text = DifferenceText(difference);
        session::LogStatus(Log(), QStringLiteral("%1: %2").arg(pcs, text));
        report.Line(text);
        // In JSON a register without an answer has "read": null, which keeps it apart from one
        // that answered 0.
        report.Object({{QStringLiteral("pcs"), pcs},
                       {QStringLiteral("register"), difference.reg},
                       {QStringLiteral("written"), difference.written},
                       {QStringLiteral("read"), difference.read ? QJsonValue(*difference.read) : QJsonValue()}});
    }
    const QString summary = QStringLiteral("verify: %1 %2 read back, %3 differ")
                                .arg(outcome.checked)
                                .arg(outcome.checked == 1 ? QStringLiteral("register") : QStringLiteral("registers"))
                                .arg(outcome.differences.size());
    session::LogStatus(Log(), QStringLiteral("%1: %2").arg(pcs, summary));
    report.Line(summary);
    report.Object({{QStringLiteral("pcs"), pcs},
                   {QStringLiteral("verified"), outcome.checked},
                   {QStringLiteral("differences"), static_cast<int>(outcome.differences.size())}});
    // A read-back that was stopped is no success even without differences, because registers may
    // be left that nobody compared. The caller asks Interrupted() to tell this case from a real
    // difference.
    return outcome.differences.empty() && !outcome.stopped;
}

} // namespace

// Checks run from cheap to costly: options, addresses, file, connection, writes. Whatever fails
// before the connection is made returns kExitUsage and has sent nothing to the PCS; a failed
// connection returns kExitPcsFailed.
int RunBatch(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes a parameter file into one PCS as the window's batch setting does: pairs of lines\n"
                       "(register, then value) by position, one write at a time, stopping at the first write the\n"
                       "PCS does not confirm. Prints the window's message."));
    const QCommandLineOption pcs(QStringLiteral("pcs"), QStringLiteral("The PCS address."), QStringLiteral("address"));
    const QCommandLineOption pcsFile(QStringLiteral("pcs-file"),
                                     QStringLiteral("A file holding the PCS address; '#' starts a comment."),
                                     QStringLiteral("file"));
    const QCommandLineOption file(QStringLiteral("file"),
                                  QStringLiteral("The parameter file (for example default.ini)."),
                                  QStringLiteral("file"));
    const QCommandLineOption verify(QStringLiteral("verify"),
                                    QStringLiteral("After a complete batch, read each written register back "
                                                   "(function 3) and report every difference."));
    const QCommandLineOption dryRun(QStringLiteral("dry-run"),
                                    QStringLiteral("Print the pairs the file yields, as they would be sent; connect "
                                                   "to nothing."));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("One JSON object per line."));
    parser.addOptions({pcs, pcsFile, file, verify, dryRun, json});
    // A value here means the command is over, either because help was printed or because the
    // arguments were wrong; an empty result means go on.
    if (const std::optional<int> leave = ParseArguments(
            parser, QStringLiteral("batch"), args, QStringLiteral("--pcs <address> --file <file> [options]"),
            QStringLiteral("  tarnel-cli batch --pcs 192.168.1.11 --file default.ini\n"
                           "  tarnel-cli batch --pcs 192.168.1.11 --file default.ini --verify --json\n"
                           "  tarnel-cli batch --file default.ini --dry-run\n")))
        return *leave;

    Report report(parser.isSet(json));
    if (!parser.isSet(file) || parser.value(file).isEmpty()) {
        report.Error(QStringLiteral("no parameter file given (--file)"));
        return kExitUsage;
    }
    if (parser.isSet(dryRun) && parser.isSet(verify)) {
        report.Error(QStringLiteral("give --dry-run or --verify, not both"));
        return kExitUsage;
    }
    // Done ahead of the dry run as well, so a bad address or a second PCS is refused there too,
    // although a dry run needs no address at all.
    const PcsList list = CollectPcs(parser.values(pcs), parser.value(pcsFile));
    if (!list.error.isEmpty()) {
        report.Error(list.error);
        return kExitUsage;
    }
    // CollectPcs has already dropped repeated addresses, so the same PCS given by --pcs and again
    // in --pcs-file still counts as one.
    if (list.addresses.size() > 1) {
        report.Error(QStringLiteral("batch writes into one PCS; %1 were given").arg(list.addresses.size()));
        return kExitUsage;
    }
    const QString path = parser.value(file);
    if (parser.isSet(dryRun))
        return DryRun(path, report);
    // Has to stay below the dry run, which is allowed to have an empty list. From here on front()
    // is valid.
    if (list.addresses.empty()) {
        report.Error(QStringLiteral("no PCS given (--pcs or --pcs-file)"));
        return kExitUsage;
    }

    const QString address = AddressText(list.addresses.front());
    // A file that cannot be read stops here, before any connection.
    {
        // Used for this test alone; the batch below gets a ParameterFile of its own and the path
        // again.
        link::ParameterFile probe;
        if (!probe.Open(FilePath(path))) {
            const QString text = QString::fromUtf8(link::texts::kNoDatabaseAdded);
            session::LogBatchEnded(Log(), address, QLatin1String(link::BatchResultName(link::BatchResult::NoDatabase)),
                                   0, text);
            report.Error(QStringLiteral("%1: %2").arg(path, text));
            return kExitUsage;
        }
    }
    link::ConnectResult connected = link::OpenBatchConnection(net::PackAddress(list.addresses.front()));
    // A null text means the connection stands. Otherwise the failure is logged and reported with 0
    // confirmed writes, in the same fields as a finished batch.
    if (const char* failure = link::ConnectFailureText(connected.failure, link::kBatchConnectTexts)) {
        const QString text = QString::fromUtf8(failure);
        session::LogBatchEnded(Log(), address, QStringLiteral("refused"), 0, text);
        report.Line(QStringLiteral("%1  %2").arg(address, text));
        report.Object({{QStringLiteral("pcs"), address},
                       {QStringLiteral("result"), QStringLiteral("refused")},
                       {QStringLiteral("confirmed"), 0},
                       {QStringLiteral("text"), text}});
        return kExitPcsFailed;
    }

    std::vector<link::WrittenRegister> written;
    link::ParameterFile parameters;
    const std::optional<link::BatchOutcome> outcome = link::RunParameterFile(
        parameters, FilePath(path), connected.socket, {}, [&written](const link::ParameterPair& pair) {
            // Kept as the low 16 bits, the form in which a register can hold them, so that the
            // read-back compares like with like.
            written.push_back({static_cast<std::uint16_t>(pair.reg), static_cast<std::uint16_t>(pair.value)});
            return !Interrupted();
        });
    const link::BatchSummary summary = link::SummarizeBatch(outcome);
    // The register line is text of the file, in the machine's own encoding.
    const QString text = QString::fromLocal8Bit(summary.text);
    const QString result = QLatin1String(link::BatchResultName(summary.result));
    session::LogBatchEnded(Log(), address, result, summary.confirmed, text);
    report.Line(QStringLiteral("%1  %2").arg(address, text));
    report.Object({{QStringLiteral("pcs"), address},
                   {QStringLiteral("result"), result},
                   {QStringLiteral("confirmed"), summary.confirmed},
                   {QStringLiteral("text"), text}});

    // Only a complete batch leaves this switch and can reach the verification; the other results
    // return from inside it.
    switch (summary.result) {
    case link::BatchResult::Complete:
        break;
    // Still possible after the successful probe, since the file may be gone by the time the batch
    // opens it.
    case link::BatchResult::NoDatabase:
        return kExitUsage;
    case link::BatchResult::Stopped:
        report.Error(QStringLiteral("stopped after %1 confirmed writes").arg(summary.confirmed));
        return kExitInterrupted;
    case link::BatchResult::Failed:
    case link::BatchResult::NotInRemoteMode:
    case link::BatchResult::WrongRegister:
    case link::BatchResult::ExceedingRange:
        return kExitFailure;
    }
    // Needs connected.socket still open, which is why the connection lives until the end of the
    // function. A false result becomes kExitInterrupted if a signal came, otherwise kExitFailure.
    if (parser.isSet(verify) && !Verify(connected.socket, written, address, report))
        return Interrupted() ? kExitInterrupted : kExitFailure;
    return kExitOk;
}

} // namespace tarnel::cli
