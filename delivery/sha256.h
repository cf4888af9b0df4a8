#pragma once

#include <QByteArray>

#include "net/file.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>

namespace tarnel::delivery {

// SHA-256 through the system's own library: libcrypto on Linux, CNG (BCrypt) on Windows. Both use
// the CPU's SHA instructions where it has them, several times the speed of a portable loop.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Add(std::span<const std::uint8_t> bytes);
    // The digest of everything added, as 64 lower-case hex digits; the object is spent afterwards.
    QByteArray HexResult();

    // The digest of one buffer.
    static QByteArray Hex(std::span<const std::uint8_t> bytes);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Hash up to the file's end.
inline constexpr std::uint64_t kToTheEnd = UINT64_MAX;

struct FileRangeDigest
{
    QByteArray sha256;       // 64 lower-case hex digits; empty unless `complete`
    std::uint64_t bytes = 0; // the bytes hashed
    bool complete = false;   // `length` bytes hashed (or the whole file for kToTheEnd)
    bool endedEarly = false; // the file ended before `length` bytes
    bool stopped = false;    // `stop` was requested before the end
    int error = 0;           // a read failed: the system's code
};

// Each block as it is read, before the next: for another digest taken in the same pass.
using BlockSeen = std::function<void(std::span<const std::uint8_t> block)>;

// The one hashing loop of the program: the first `length` bytes of the open file, read in large
// blocks at their offsets (the file's position does not move on POSIX), `stop` looked at between blocks.
FileRangeDigest HashFileRange(net::FileHandle file, std::uint64_t length, const std::stop_token& stop = {},
                              const BlockSeen& seen = {});

} // namespace tarnel::delivery
