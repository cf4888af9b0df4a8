#pragma once

#include <QString>
#include <QStringList>

namespace tarnel {

// What the command line asks for. The tool takes no arguments of its own:
// --help and --version are answered without a window, anything else is refused.
struct CommandLineOutcome
{
    enum class Action
    {
        OpenWindow,
        Answer, // print `text` on standard output and end with `exitCode`
        Refuse, // print `text` on standard error and end with `exitCode`
    };
    Action action = Action::OpenWindow;
    QString text;
    int exitCode = 0;
};

// `arguments` includes the program itself first, as in argv. `title` is the
// application title, used as the program's name in the answers.
CommandLineOutcome ParseCommandLine(const QStringList& arguments, const QString& title, const QString& version);

} // namespace tarnel
