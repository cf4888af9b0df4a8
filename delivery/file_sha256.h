#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <stop_token>

namespace tarnel::delivery {

// A file's SHA-256, read in large blocks. On success `error` is empty.
struct FileDigest
{
    QByteArray sha256;     // 64 lower-case hex digits
    std::int64_t size = 0; // the bytes hashed
    QString error;         // why the file could not be read
    bool stopped = false;  // a stop was requested before the end
};

// Reads the whole file at `path`; checks `stop` between blocks.
FileDigest FileSha256(const QString& path, const std::stop_token& stop = {});

// "24 MiB (25165824 bytes)": the size as an operator reads it, then exactly.
QString SizeText(std::int64_t bytes);

} // namespace tarnel::delivery
