/*
 * Turns the command line into an Options value, or into a Leave that tells the caller what to
 * print, where, and with which exit code. ParseOptions declares the options to a
 * QCommandLineParser, deals with parse errors, help and version, and then converts each given
 * value. The helpers check one value each and throw BadOption at the first that does not fit;
 * ParseOptions catches it, so a bad value comes back as a Leave and not as an exception. Options
 * that are not given keep the defaults of the Options type, apart from plain flags, which are set
 * either way.
 */
#include "options.h"

#include <QCommandLineParser>
#include <QStringList>

#include <cmath>
#include <limits>

namespace tarnel::pcssim {

namespace {

// Carries the message for the user from a helper to the catch at the end of ParseOptions. It does
// not derive from std::exception, so a handler for that type would not see it.
class BadOption
{
public:
    explicit BadOption(QString text) : m_text(std::move(text)) {}
    const QString& Text() const { return m_text; }

private:
    QString m_text;
};

// Decimal, or hexadecimal with 0x; never octal, so 010 is ten.
std::int64_t Number(const QString& text, std::int64_t min, std::int64_t max, const QString& what)
{
    // toLongLong reports failure through `ok` for empty text, trailing characters and overflow.
    // "0x1F" gives 31, while a bare "0x" leaves nothing after the prefix and is refused. The
    // prefix must come first, so "-0x10" goes to the decimal branch and fails there.
    bool ok = false;
    std::int64_t value = 0;
    const QString t = text.trimmed();
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = t.mid(2).toLongLong(&ok, 16);
    else
        value = t.toLongLong(&ok, 10);
    // Both bounds are inclusive. Callers cast the result to narrower types such as uint8_t or
    // uint16_t and rely on this check to lose nothing, so the bounds they pass must fit the type
    // they cast to.
    if (!ok || value < min || value > max)
        throw BadOption(QStringLiteral("%1: \"%2\" is not a number from %3 to %4").arg(what, text).arg(min).arg(max));
    return value;
}

net::Ipv4 Address(const QString& text, const QString& what)
{
    // Filled by ParseAddressText and used only when that succeeds; otherwise the exception leaves
    // first.
    net::Ipv4 bytes{};
    if (!net::ParseAddressText(text.toLatin1().toStdString(), bytes))
        throw BadOption(QStringLiteral("%1: \"%2\" is not an IPv4 address").arg(what, text));
    return bytes;
}

// "[PANEL:]NUMBER", the panel 1 when none is named.
std::pair<int, std::uint64_t> PanelValue(const QString& text, const QString& what)
{
    // "2:500" becomes panel 2 with 500, and "500" becomes panel 1 with 500. An empty text still
    // yields one part, an empty one, which Number then refuses.
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() == 1)
        return {1, static_cast<std::uint64_t>(Number(parts[0], 1, std::numeric_limits<std::int64_t>::max(), what))};
    // Both numbers start at 1, so neither "0:500" nor "2:0" is accepted. The suffix in the first
    // message tells the user which half was wrong.
    if (parts.size() == 2)
        return {static_cast<int>(Number(parts[0], 1, 1000, what + QStringLiteral(" (panel)"))),
                static_cast<std::uint64_t>(Number(parts[1], 1, std::numeric_limits<std::int64_t>::max(), what))};
    // Reached with three parts or more, as in "1:2:3".
    throw BadOption(QStringLiteral("%1: \"%2\" is not [PANEL:]NUMBER").arg(what, text));
}

} // namespace

std::variant<Options, Leave> ParseOptions(const std::vector<std::string>& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A power conversion system on the desk. It serves Modbus TCP like the PCS (the identity read and\n"
        "single-register writes), takes the login string, and lets operator panels fetch the firmware from\n"
        "the update server the login names (port 6000), reporting size, SHA-256 and throughput.\n"
        "One log line per event on stderr; a JSON summary on stdout when it stops (SIGINT or SIGTERM)."));
    // Declared by hand like every other option: the parser only notes that it was given, and the
    // code below decides what to print and in which order the two are honoured.
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Show the version."));
    parser.addOption(version);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    // The third argument names the value, and its presence is what makes the option take one.
    // Options declared without it, such as --silent, are plain flags, and giving them a value is a
    // parse error.
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("Modbus TCP side; port 0 picks a free one. Default 127.0.0.1:502."),
                                    QStringLiteral("address:port"));
    const QCommandLineOption identity(QStringLiteral("identity"),
                                      QStringLiteral("Identity text in registers 0x0011.. (up to 16 characters). "
                                                     "Default TRQ517."),
                                      QStringLiteral("text"));
    const QCommandLineOption notRemote(QStringLiteral("not-remote-from"),
                                       QStringLiteral("Leave remote mode: the Nth write and every later one (counted "
                                                      "over all connections) is refused with status 0xF0."),
                                       QStringLiteral("n"));
    const QCommandLineOption refuseFrom(QStringLiteral("refuse-from"),
                                        QStringLiteral("Like --not-remote-from, with another status code (0-255)."),
                                        QStringLiteral("n:code"));
    const QCommandLineOption wrongRegister(QStringLiteral("wrong-register"),
                                           QStringLiteral("Refuse writes to this register with status 0x02. "
                                                          "Repeatable; a comma-separated list is fine."),
                                           QStringLiteral("register"));
    const QCommandLineOption range(QStringLiteral("range"),
                                   QStringLiteral("Refuse writes to the register outside min..max with status 0x03. "
                                                  "A negative bound reads values as signed. Repeatable."),
                                   QStringLiteral("register:min:max"));
    const QCommandLineOption alter(QStringLiteral("alter"),
                                   QStringLiteral("A write to the register is echoed as accepted, but the register "
                                                  "then holds this value (0-65535). Repeatable."),
                                   QStringLiteral("register:value"));
    const QCommandLineOption silent(QStringLiteral("silent"), QStringLiteral("Read requests and never answer."));
    const QCommandLineOption delay(QStringLiteral("delay"), QStringLiteral("Wait this long before every reply."),
                                   QStringLiteral("ms"));
    const QCommandLineOption split(QStringLiteral("split"),
                                   QStringLiteral("Send every reply one byte at a time, in separate segments."));
    const QCommandLineOption closeAfter(QStringLiteral("close-after"),
                                        QStringLiteral("Close a connection after its Nth request."),
                                        QStringLiteral("n"));
    const QCommandLineOption accessCode(QStringLiteral("access-code"),
                                        QStringLiteral("Access code the login string must begin with. "
                                                       "Default QTZ415263."),
                                        QStringLiteral("code"));
    const QCommandLineOption panels(QStringLiteral("panels"),
                                    QStringLiteral("Operator panels that connect after an accepted login (0-16). "
                                                   "Default 1."),
                                    QStringLiteral("n"));
    const QCommandLineOption panelPort(QStringLiteral("panel-port"),
                                       QStringLiteral("Port of the update server. Default 6000."),
                                       QStringLiteral("port"));
    const QCommandLineOption panelTo(QStringLiteral("panel-to"),
                                     QStringLiteral("Connect the panels here instead of the address the login names "
                                                    "(it must be this machine's: 127.x or one of its interfaces)."),
                                     QStringLiteral("address"));
    const QCommandLineOption panelFrom(QStringLiteral("panel-from"),
                                       QStringLiteral("Source address of the panels' connections."),
                                       QStringLiteral("address"));
    const QCommandLineOption idle(QStringLiteral("idle"),
                                  QStringLiteral("A panel reports what it received once the sender has been idle "
                                                 "this long. Default 2000."),
                                  QStringLiteral("ms"));
    const QCommandLineOption noHash(QStringLiteral("no-hash"),
                                    QStringLiteral("The panels count what they receive but hash none of it: the "
                                                   "summary's digests are empty (for benchmarks)."));
    const QCommandLineOption resetAfter(QStringLiteral("reset-after"),
                                        QStringLiteral("That panel (default 1) resets its connection once it has "
                                                       "received this many bytes. Repeatable."),
                                        QStringLiteral("[panel:]bytes"));
    const QCommandLineOption slowRead(QStringLiteral("slow-read"),
                                      QStringLiteral("That panel (default 1) reads at most this many bytes per "
                                                     "second. Repeatable."),
                                      QStringLiteral("[panel:]bytes"));
    const QCommandLineOption restart(QStringLiteral("restart"),
                                     QStringLiteral("After a panel's transfer ended cleanly, restart: reset every "
                                                    "open Modbus connection, and every one made for this many "
                                                    "seconds (decimals allowed). Default 0 (no restart)."),
                                     QStringLiteral("seconds"));
    const QCommandLineOption restartRefuses(QStringLiteral("restart-refuses"),
                                            QStringLiteral("While restarting, refuse new connections (nothing "
                                                           "listens) instead of resetting them."));
    const QCommandLineOption restartKeeps(QStringLiteral("restart-keeps-connections"),
                                          QStringLiteral("The restart leaves open Modbus connections alone, as a "
                                                         "communications module that stays up would."));
    const QCommandLineOption linkDrop(QStringLiteral("link-drop"),
                                      QStringLiteral("After a panel's transfer ended cleanly, wait ms, then answer "
                                                     "and accept nothing for span ms, keeping every connection."),
                                      QStringLiteral("ms:span"));
    const QCommandLineOption panelAgain(QStringLiteral("panel-again"),
                                        QStringLiteral("After a panel's transfer ended cleanly, that panel connects "
                                                       "again this many ms later (once)."),
                                        QStringLiteral("ms"));
    const QCommandLineOption summary(
        QStringLiteral("summary"), QStringLiteral("Also write the JSON summary to this file."), QStringLiteral("file"));
    // An option takes effect only if it is listed here: the parser does not know the others and
    // would report them as unknown. A new option needs its declaration above, an entry here and
    // its conversion below.
    for (const auto* o : {&help,      &listen,  &identity,       &notRemote,    &refuseFrom, &wrongRegister, &range,
                          &alter,     &silent,  &delay,          &split,        &closeAfter, &accessCode,    &panels,
                          &panelPort, &panelTo, &panelFrom,      &idle,         &resetAfter, &slowRead,      &restart,
                          &summary,   &noHash,  &restartRefuses, &restartKeeps, &linkDrop,   &panelAgain})
        parser.addOption(*o);

    // Keeps the program's name as the first element, which parse() expects and skips. Without it
    // the first real argument would be lost.
    QStringList args;
    for (const std::string& a : arguments)
        args << QString::fromLocal8Bit(a.c_str());
    const std::string tryHelp = "\nTry 'pcs-sim --help'.\n";
    // parse() is used and not process(), which would print and exit by itself; this way the caller
    // ends the program. The check comes before help, so an unknown option beside --help still
    // gives the error and exit code 2, the code of every usage error here.
    if (!parser.parse(args))
        return Leave{"pcs-sim: " + parser.errorText().toStdString() + tryHelp, false, 2};
    // Help was asked for, so it goes to stdout with exit code 0, while errors go to stderr. It is
    // tested before --version and wins when both are given.
    if (parser.isSet(help))
        return Leave{parser.helpText().toStdString(), true, 0};
    // PROJECT_VERSION must be a string literal, since it is joined to its neighbours at compile
    // time.
    if (parser.isSet(version))
        return Leave{"pcs-sim " PROJECT_VERSION "\n", true, 0};
    // The program takes options only. A stray word, such as a value left behind after a flag, is
    // refused here and not silently ignored.
    if (!parser.positionalArguments().isEmpty())
        return Leave{"pcs-sim: unexpected argument \"" + parser.positionalArguments().first().toStdString() + "\"" +
                         tryHelp,
                     false, 2};

    // Starts with the defaults. The conversions below run in the order of the code, not of the
    // command line, so with several bad values the first one met here is reported.
    Options o;
    try {
        if (parser.isSet(listen)) {
            const QString v = parser.value(listen);
            const qsizetype colon = v.lastIndexOf(QLatin1Char(':'));
            if (colon < 0)
                throw BadOption(QStringLiteral("--listen: \"%1\" is not address:port").arg(v));
            o.listenAddress = Address(v.left(colon), QStringLiteral("--listen"));
            // Port 0 is allowed here because a listening socket may ask the system for a free
            // port.
            o.listenPort = static_cast<std::uint16_t>(Number(v.mid(colon + 1), 0, 65535, QStringLiteral("--listen")));
        }
        if (parser.isSet(identity)) {
            const QString v = parser.value(identity);
            // The Latin-1 and UTF-8 forms are equal only for pure ASCII: "é" takes one byte in the
            // first and two in the second. With that settled, 16 characters are also 16 bytes.
            if (v.size() > 16 || v.toLatin1() != v.toUtf8())
                throw BadOption(QStringLiteral("--identity: up to 16 ASCII characters"));
            o.identity = v.toStdString();
        }
        // Both options fill the same field, so without this check --refuse-from would silently
        // replace the other.
        if (parser.isSet(notRemote) && parser.isSet(refuseFrom))
            throw BadOption(QStringLiteral("give --not-remote-from or --refuse-from, not both"));
        // Shorthand for --refuse-from with a fixed code: 3 here gives the same rule as "3:0xF0"
        // there.
        if (parser.isSet(notRemote))
            o.refuseFrom = RefuseFrom{
                static_cast<std::uint64_t>(Number(parser.value(notRemote), 1, std::numeric_limits<std::int64_t>::max(),
                                                  QStringLiteral("--not-remote-from"))),
                0xF0};
        if (parser.isSet(refuseFrom)) {
            // "5:0x04" means count 5 and status 4. Each half goes through Number on its own, so
            // decimal and hexadecimal can be mixed.
            const QStringList parts = parser.value(refuseFrom).split(QLatin1Char(':'));
            if (parts.size() != 2)
                throw BadOption(QStringLiteral("--refuse-from: \"%1\" is not n:code").arg(parser.value(refuseFrom)));
            o.refuseFrom =
                RefuseFrom{static_cast<std::uint64_t>(Number(parts[0], 1, std::numeric_limits<std::int64_t>::max(),
                                                             QStringLiteral("--refuse-from"))),
                           static_cast<std::uint8_t>(Number(parts[1], 0, 255, QStringLiteral("--refuse-from")))};
        }
        // values() holds one entry per use of the option, and each may be a list: "5,7" and then
        // "9" insert 5, 7 and 9. Empty parts are skipped, so a trailing comma does no harm.
        for (const QString& v : parser.values(wrongRegister))
            for (const QString& r : v.split(QLatin1Char(','), Qt::SkipEmptyParts))
                o.wrongRegisters.insert(
                    static_cast<std::uint16_t>(Number(r, 0, 65535, QStringLiteral("--wrong-register"))));
        // "0x10:-100:100" gives register 16 with the bounds -100 and 100. Each use appends a rule,
        // so a second one for the same register is added and does not replace the first.
        for (const QString& v : parser.values(range)) {
            const QStringList parts = v.split(QLatin1Char(':'));
            if (parts.size() != 3)
                throw BadOption(QStringLiteral("--range: \"%1\" is not register:min:max").arg(v));
            RangeRule rule;
            rule.reg = static_cast<std::uint16_t>(Number(parts[0], 0, 65535, QStringLiteral("--range")));
            // The limits span both readings of a 16-bit register, from the lowest signed value,
            // -32768, to the highest unsigned one, 65535. That is why the bounds are kept as int
            // and not as uint16_t.
            rule.min = static_cast<int>(Number(parts[1], -32768, 65535, QStringLiteral("--range")));
            rule.max = static_cast<int>(Number(parts[2], -32768, 65535, QStringLiteral("--range")));
            // Equal bounds pass, which leaves exactly one permitted value.
            if (rule.min > rule.max)
                throw BadOption(QStringLiteral("--range: \"%1\": min is above max").arg(v));
            o.ranges.push_back(rule);
        }
        for (const QString& v : parser.values(alter)) {
            const QStringList parts = v.split(QLatin1Char(':'));
            if (parts.size() != 2)
                throw BadOption(QStringLiteral("--alter: \"%1\" is not register:value").arg(v));
            // Assigned by index, so the last use for a register wins: "5:1" followed by "5:2"
            // leaves 2.
            o.alter[static_cast<std::uint16_t>(Number(parts[0], 0, 65535, QStringLiteral("--alter")))] =
                static_cast<std::uint16_t>(Number(parts[1], 0, 65535, QStringLiteral("--alter")));
        }
        o.silent = parser.isSet(silent);
        // At most ten minutes; 0 is accepted and means no wait.
        if (parser.isSet(delay))
            o.delay = std::chrono::milliseconds(Number(parser.value(delay), 0, 600000, QStringLiteral("--delay")));
        o.split = parser.isSet(split);
        // Counting starts at 1, so 0 is an error and not a way to switch this off; leaving the
        // option out does that.
        if (parser.isSet(closeAfter))
            o.closeAfter =
                static_cast<std::uint64_t>(Number(parser.value(closeAfter), 1, std::numeric_limits<std::int64_t>::max(),
                                                  QStringLiteral("--close-after")));
        if (parser.isSet(accessCode)) {
            o.accessCode = parser.value(accessCode).toStdString();
            // JudgeLogin compares only the beginning of the login string with the code, and an
            // empty code would match every string.
            if (o.accessCode.empty())
                throw BadOption(QStringLiteral("--access-code: empty"));
        }
        // 0 is valid and leaves the simulator without panels, for tests of the Modbus side alone.
        if (parser.isSet(panels))
            o.panels = static_cast<int>(Number(parser.value(panels), 0, 16, QStringLiteral("--panels")));
        // Unlike --listen this refuses 0: the panels connect to this port, and only a listener can
        // ask for any free one.
        if (parser.isSet(panelPort))
            o.panelPort =
                static_cast<std::uint16_t>(Number(parser.value(panelPort), 1, 65535, QStringLiteral("--panel-port")));
        if (parser.isSet(panelTo))
            o.panelTo = Address(parser.value(panelTo), QStringLiteral("--panel-to"));
        if (parser.isSet(panelFrom))
            o.panelFrom = Address(parser.value(panelFrom), QStringLiteral("--panel-from"));
        // The lower limit of 10 ms keeps a panel from taking the shortest gap between two pieces
        // of data for the end of the transfer.
        if (parser.isSet(idle))
            o.idle = std::chrono::milliseconds(Number(parser.value(idle), 10, 600000, QStringLiteral("--idle")));
        o.noHash = parser.isSet(noHash);
        // "2:1000" inserts 1000 bytes for panel 2, and "1000" the same for panel 1. Unlike the
        // assignment for --alter, an insert does not overwrite an entry already there for that
        // panel.
        for (const QString& v : parser.values(resetAfter))
            o.resetAfter.insert(PanelValue(v, QStringLiteral("--reset-after")));
        for (const QString& v : parser.values(slowRead))
            o.slowRead.insert(PanelValue(v, QStringLiteral("--slow-read")));
        if (parser.isSet(restart)) {
            bool ok = false;
            const double seconds = parser.value(restart).toDouble(&ok);
            if (!ok || seconds < 0 || seconds > 3600)
                throw BadOption(QStringLiteral("--restart: \"%1\" is not a number of seconds from 0 to 3600")
                                    .arg(parser.value(restart)));
            // Rounded to the nearest millisecond and not cut off, because a product can fall just
            // below the whole number meant. 2.5 seconds become 2500 ms.
            o.restart = std::chrono::milliseconds(std::llround(seconds * 1000));
        }
        // This flag and the next only shape a restart. They are accepted without --restart too,
        // and no error tells the user that it is absent.
        o.restartRefuses = parser.isSet(restartRefuses);
        o.restartKeepsConnections = parser.isSet(restartKeeps);
        if (parser.isSet(linkDrop)) {
            const QStringList parts = parser.value(linkDrop).split(QLatin1Char(':'));
            if (parts.size() != 2)
                throw BadOption(QStringLiteral("--link-drop: \"%1\" is not ms:span").arg(parser.value(linkDrop)));
            // "500:3000" waits 500 ms and then stays quiet for 3000 ms. The wait may be 0, but the
            // span must be at least 1, since a drop of no length would be none.
            o.linkDrop = Options::LinkDrop{
                std::chrono::milliseconds(Number(parts[0], 0, 3600000, QStringLiteral("--link-drop"))),
                std::chrono::milliseconds(Number(parts[1], 1, 3600000, QStringLiteral("--link-drop")))};
        }
        // 0 is a real value here, an immediate second connection, so the field is touched only
        // when the option was given.
        if (parser.isSet(panelAgain))
            o.panelAgain = std::chrono::milliseconds(
                Number(parser.value(panelAgain), 0, 3600000, QStringLiteral("--panel-again")));
        // Only the path is stored. main opens the file after the run, so a path that cannot be
        // written shows up only then.
        if (parser.isSet(summary))
            o.summaryPath = parser.value(summary).toStdString();
    } catch (const BadOption& bad) {
        // Whatever was converted before the error is dropped with the local object, so a caller
        // never receives half-filled options.
        return Leave{"pcs-sim: " + bad.Text().toStdString() + tryHelp, false, 2};
    }
    return o;
}

} // namespace tarnel::pcssim
