/*
 * Wraps the POSIX calls that open, inspect, read and lock a file behind a plain descriptor, which
 * the caller owns and must close. OpenForReading leaves the descriptor non-blocking, so its kind
 * can be checked with StatusOf before MakeReadsBlocking lets reads wait. Failures travel as errno
 * values, and the predicates near the end sort them.
 */
#include "file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnel::net {

namespace {

// A file system that keeps no locks (some network shares) says so with one of these.
bool LocksUnsupported(int error)
{
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL;
}

} // namespace

FileHandle OpenForReading(const std::string& path, int& error)
{
    // Non-blocking so that a named pipe cannot hold the caller in the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        error = errno;
    return fd;
}

void CloseFile(FileHandle file)
{
    if (file >= 0)
        ::close(file);
}

// The duplicate shares position, status flags and locks with the first, so independent readers
// need ReadFileAt, and the locks last until both are closed.
FileHandle SecondHandle(FileHandle file)
{
    return file < 0 ? kNoFile : ::fcntl(file, F_DUPFD_CLOEXEC, 0);
}

void MakeReadsBlocking(FileHandle file)
{
    // The flags are read first so that clearing O_NONBLOCK leaves the others as they were.
    const int flags = ::fcntl(file, F_GETFL);
    if (flags >= 0)
        ::fcntl(file, F_SETFL, flags & ~O_NONBLOCK);
}

void AdviseSequential(FileHandle file)
{
    ::posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::optional<FileStatus> StatusOf(FileHandle file, int& error)
{
    struct stat info
    {
    };
    if (::fstat(file, &info) != 0) {
        error = errno;
        return std::nullopt;
    }
    FileStatus status;
    status.kind = S_ISREG(info.st_mode)   ? FileKind::Regular
                  : S_ISDIR(info.st_mode) ? FileKind::Directory
                                          : FileKind::Other;
    status.size = static_cast<std::uint64_t>(info.st_size);
    status.modifiedSeconds = info.st_mtim.tv_sec;
    status.modifiedNanoseconds = info.st_mtim.tv_nsec;
    status.changedSeconds = info.st_ctim.tv_sec;
    status.changedNanoseconds = info.st_ctim.tv_nsec;
    return status;
}

long ReadFile(FileHandle file, std::uint8_t* buffer, std::size_t length, int& error)
{
    ssize_t n;
    // A signal may interrupt the call before any byte arrives; that is repeated, not reported. A
    // short count is returned as it is.
    do {
        n = ::read(file, buffer, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        error = errno;
    return static_cast<long>(n);
}

long ReadFileAt(FileHandle file, std::uint8_t* buffer, std::size_t length, std::uint64_t offset, int& error)
{
    ssize_t n;
    do {
        n = ::pread(file, buffer, length, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        error = errno;
    return static_cast<long>(n);
}

int LockAgainstWriters(FileHandle file)
{
    // Shared locks of both kinds Linux knows: a writer that locks first is kept
    // out until the file is closed, and a file a writer holds locked is refused.
    if (::flock(file, LOCK_SH | LOCK_NB) != 0 && !LocksUnsupported(errno))
        return errno;
    // Zeroed start and length make the range cover the whole file, however far it grows.
    struct flock range
    {
    };
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    if (::fcntl(file, F_OFD_SETLK, &range) != 0 && !LocksUnsupported(errno))
        return errno;
    return 0;
}

bool IsDirectoryError(int error)
{
    return error == EISDIR;
}

bool IsSharingViolation(int /*error*/)
{
    return false;
}

bool IsLockConflict(int error)
{
    // flock() reports a conflict as EWOULDBLOCK, fcntl() as EAGAIN or EACCES.
    return error == EWOULDBLOCK || error == EAGAIN || error == EACCES;
}

std::optional<std::uint64_t> RaiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::nullopt;
    // With a soft limit of 1024 and a hard one of 4096 this returns 4096, or 1024 if the raise is
    // refused.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    // No limit in force is reported like no limit at all.
    if (limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

int LastFileError()
{
    // Read it right after the failing call, as a later call may overwrite errno.
    return errno;
}

} // namespace tarnel::net
