#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <gtest/gtest.h>

// A log's lines as they are on disk, for tests that read or edit one by hand.
namespace tarnel::testing_support {

// Without their line ends; none when the file cannot be read.
inline QList<QByteArray> FileLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

// Replaces the file with `lines`, each ended by a line feed.
inline void WriteLines(const QString& path, const QList<QByteArray>& lines)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const QByteArray& line : lines)
        file.write(line + '\n');
}

} // namespace tarnel::testing_support
