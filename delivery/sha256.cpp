/*
 * Computes SHA-256 through CNG on Windows and libcrypto elsewhere, behind one class whose State
 * holds the platform's handle. Data goes in by Add, in as many parts as the caller likes, and
 * HexResult then finishes the hash. HashFileRange runs an open file through that class block by
 * block and reports how the pass ended.
 */
#include "sha256.h"

#include <algorithm>
#include <new>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace tarnel::delivery {

namespace {

constexpr std::size_t kDigestBytes = 32;

QByteArray HexOf(const std::uint8_t (&digest)[kDigestBytes])
{
    return QByteArray(reinterpret_cast<const char*>(digest), kDigestBytes).toHex();
}

#ifdef _WIN32
// The algorithm's provider, opened once for the process; CNG's handles may be shared by threads.
BCRYPT_ALG_HANDLE Provider()
{
    // A static local is initialised by one thread while others wait; if the open throws, it stays
    // uninitialised and the next call tries again.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            throw std::bad_alloc();
        return handle;
    }();
    return provider;
}
#endif

} // namespace

#ifdef _WIN32
struct Sha256::State
{
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : m_state(std::make_unique<State>())
{
    // A hash object of the system's own memory (Windows 7 and later); fails only when out of memory.
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(Provider(), &m_state->hash, nullptr, 0, nullptr, 0, 0)))
        throw std::bad_alloc();
}

Sha256::~Sha256()
{
    if (m_state->hash != nullptr)
        ::BCryptDestroyHash(m_state->hash);
}

void Sha256::Add(std::span<const std::uint8_t> bytes)
{
    // The call takes a 32-bit length: large spans go in parts.
    constexpr std::size_t kPart = std::size_t{1} << 30;
    while (!bytes.empty()) {
        // A span of 2.5 GiB goes in as 1, 1 and 0.5 GiB, which gives the same digest as one call
        // would.
        const std::size_t part = std::min(bytes.size(), kPart);
        ::BCryptHashData(m_state->hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(part), 0);
        bytes = bytes.subspan(part);
    }
}

QByteArray Sha256::HexResult()
{
    std::uint8_t digest[kDigestBytes] = {};
    ::BCryptFinishHash(m_state->hash, digest, kDigestBytes, 0);
    return HexOf(digest);
}
#else
struct Sha256::State
{
    EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : m_state(std::make_unique<State>())
{
    m_state->context = ::EVP_MD_CTX_new();
    // Fails only when out of memory.
    if (m_state->context == nullptr || ::EVP_DigestInit_ex(m_state->context, ::EVP_sha256(), nullptr) != 1) {
        ::EVP_MD_CTX_free(m_state->context);
        // No destructor runs for an object whose constructor threw, so the context is freed here
        // first; freeing null does nothing.
        throw std::bad_alloc();
    }
}

Sha256::~Sha256()
{
    ::EVP_MD_CTX_free(m_state->context);
}

void Sha256::Add(std::span<const std::uint8_t> bytes)
{
    ::EVP_DigestUpdate(m_state->context, bytes.data(), bytes.size());
}

QByteArray Sha256::HexResult()
{
    std::uint8_t digest[kDigestBytes] = {};
    unsigned int length = 0;
    ::EVP_DigestFinal_ex(m_state->context, digest, &length);
    return HexOf(digest);
}
#endif

QByteArray Sha256::Hex(std::span<const std::uint8_t> bytes)
{
    Sha256 hash;
    hash.Add(bytes);
    return hash.HexResult();
}

FileRangeDigest HashFileRange(net::FileHandle file, std::uint64_t length, const std::stop_token& stop,
                              const BlockSeen& seen)
{
    // Large enough that the system calls cost nothing beside the hashing, small enough that a stop is quick.
    constexpr std::uint64_t kBlock = std::uint64_t{1} << 20;
    FileRangeDigest digest;
    Sha256 hash;
    // A short range gets a buffer of just its own size; length 0 skips the loop and yields the
    // digest of no bytes.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min(length, kBlock)));
    while (digest.bytes < length) {
        if (stop.stop_requested()) {
            digest.stopped = true;
            return digest;
        }
        // The offset is what has been hashed so far, so a short read simply continues from where
        // it ended.
        const auto want = static_cast<std::size_t>(std::min(length - digest.bytes, kBlock));
        int error = 0;
        const long n = net::ReadFileAt(file, block.data(), want, digest.bytes, error);
        if (n < 0) {
            digest.error = error;
            return digest;
        }
        // A read of 0 bytes is the file's end: the expected finish for kToTheEnd, but a file too
        // short for a fixed length.
        if (n == 0) {
            if (length != kToTheEnd) {
                digest.endedEarly = true;
                return digest;
            }
            break;
        }
        const std::span<const std::uint8_t> bytes(block.data(), static_cast<std::size_t>(n));
        hash.Add(bytes);
        // The span points into the block that the next read overwrites, so the callback must use
        // or copy the bytes before it returns.
        if (seen)
            seen(bytes);
        digest.bytes += static_cast<std::uint64_t>(n);
    }
    digest.complete = true;
    digest.sha256 = hash.HexResult();
    return digest;
}

} // namespace tarnel::delivery
