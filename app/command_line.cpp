#include "command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace tarnel {

namespace {

constexpr int kUsageError = 2;

const char* const kDescription = "Updates the firmware of a power conversion system (PCS) over Ethernet\n"
                                 "and writes batches of its parameters over Modbus TCP.";

const char* const kWhereThingsAre =
    "\nSettings: ~/.config/Tarnel/Tarnel.ini on Linux, %APPDATA%\\Tarnel\\Tarnel.ini on Windows.\n"
    "Session log: $XDG_STATE_HOME/tarnel/session.log (~/.local/state/tarnel/session.log when\n"
    "XDG_STATE_HOME is unset) on Linux, %LOCALAPPDATA%\\tarnel\\session.log on Windows.\n";

CommandLineOutcome Refusal(const QString& title, const QString& reason)
{
    return {CommandLineOutcome::Action::Refuse,
            QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(title, reason), kUsageError};
}

} // namespace

CommandLineOutcome ParseCommandLine(const QStringList& arguments, const QString& title, const QString& version)
{
    // Our own help and version options rather than addHelpOption(): that one
    // also offers --help-all, which lists the Qt options this tool refuses.
    QCommandLineParser parser;
    // "-platform" is one unknown option, not eight unknown letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QString::fromUtf8(kDescription));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays this help and exits."));
    const QCommandLineOption showVersion({QStringLiteral("v"), QStringLiteral("version")},
                                         QStringLiteral("Displays the version and exits."));
    parser.addOption(help);
    parser.addOption(showVersion);

    if (!parser.parse(arguments))
        return Refusal(title, parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return Refusal(title, QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first()));
    if (parser.isSet(help)) {
        // The parser names the program after the running application, which
        // does not exist yet: nothing of the window system is started here.
        QString text = parser.helpText();
        const qsizetype end = text.indexOf(QLatin1Char('\n'));
        text.replace(0, end, QStringLiteral("Usage: %1 [options]").arg(title));
        text += QString::fromUtf8(kWhereThingsAre);
        return {CommandLineOutcome::Action::Answer, text, 0};
    }
    if (parser.isSet(showVersion))
        return {CommandLineOutcome::Action::Answer, QStringLiteral("%1 %2\n").arg(title, version), 0};
    return {};
}

} // namespace tarnel
