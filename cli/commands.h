#pragma once

#include <QStringList>

// The sub-commands; each gets the arguments after its name and returns the process's exit code.
namespace tarnel::cli {

int RunIdentify(const QStringList& args);
int RunBatch(const QStringList& args);
int RunUpdate(const QStringList& args);
int RunReport(const QStringList& args);

} // namespace tarnel::cli
