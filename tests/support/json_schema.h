#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// The schema of tarnel-cli's --json output (the README's "JSON output" section), for tests: each `type`
// with its fields, their JSON types, and the words its `outcome` may hold. A field the schema does not
// name is an error too, so that every change of the output is a change of the schema.
namespace tarnel::testing_support {

// What is wrong with one object (empty: nothing). `command` is the command of its run ("identify", "batch",
// "update"), for the words that differ between commands; empty: any command's.
QStringList JsonSchemaErrors(const QJsonObject& object, const QString& command = {});

// What is wrong with a whole --json standard output: every line one object that passes JsonSchemaErrors
// for the run's command; the first a `run` object; every `run` field that run's id; at most one `firmware`,
// before any object about a unit, and every `panel` and `progress` size its size; at most one `summary`;
// the last object a `summary`, or an `error` with `exit`; and that exit `exitCode`, when given.
QStringList JsonStreamErrors(const QString& output, std::optional<int> exitCode = std::nullopt);

} // namespace tarnel::testing_support
