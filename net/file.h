#pragma once

#include "system_error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Files read as raw bytes: the platform's calls behind one interface. Paths are the file name's
// bytes on POSIX and UTF-8 on Windows, where they are opened as wide characters.
namespace tarnel::net {

#ifdef _WIN32
using FileHandle = void*;                                                                       // HANDLE
inline const FileHandle kNoFile = reinterpret_cast<FileHandle>(static_cast<std::intptr_t>(-1)); // INVALID_HANDLE_VALUE
#else
using FileHandle = int;
inline constexpr FileHandle kNoFile = -1;
#endif

enum class FileKind
{
    Regular,
    Directory,
    Other, // a device, pipe or socket
};

struct FileStatus
{
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;
    // The last modification, to the finest step the system keeps.
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    // The last change of content or attributes, which no program can set back (POSIX); 0 on
    // Windows, where the open's share mode keeps every writer out.
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
};

// Opens the file for reading without waiting on a pipe of that name, and not inherited by child
// processes. On Windows other programs may read but not write it while it is open, and a file
// another program has open for writing is refused (see IsSharingViolation). kNoFile on failure,
// with `error` set.
FileHandle OpenForReading(const std::string& path, int& error);
void CloseFile(FileHandle file);
// A second handle on the same open file, not inherited; kNoFile on failure. On Windows it has a
// position of its own (a duplicate would share it), so reads through one never move the other.
FileHandle SecondHandle(FileHandle file);
// After the open: reads wait for data again (a regular file never makes them wait).
void MakeReadsBlocking(FileHandle file);
// Tells the system the file is read from start to end.
void AdviseSequential(FileHandle file);
// nullopt with `error` set when the system cannot tell.
std::optional<FileStatus> StatusOf(FileHandle file, int& error);
// Up to `length` bytes at the current position: the count, 0 at the end, -1 on failure (`error` set).
long ReadFile(FileHandle file, std::uint8_t* buffer, std::size_t length, int& error);
// The same at `offset`, without moving the position on POSIX.
long ReadFileAt(FileHandle file, std::uint8_t* buffer, std::size_t length, std::uint64_t offset, int& error);
// Keeps programs that lock before they write out while the file is held: shared BSD and
// open-file-description read locks on POSIX (advisory); nothing more on Windows, where the open's
// share mode already keeps every writer out. 0, or the error of the lock that failed; 0 also where
// the file system keeps no locks, as there is nothing to refuse then.
int LockAgainstWriters(FileHandle file);

// The open failed because the name is a folder.
bool IsDirectoryError(int error);
// The open failed because another program holds the file open for writing (Windows' share
// modes; never on POSIX, where an open does not ask others).
bool IsSharingViolation(int error);
// The lock failed because another program holds a conflicting lock.
bool IsLockConflict(int error);
// Raises this process's limit of open descriptors (files and sockets) to the most the system
// lets it have without privileges; the limit now in force, or nullopt where there is no such
// per-process limit (Windows: sockets and files are bounded by memory).
std::optional<std::uint64_t> RaiseOpenFileLimit();

// The last file call's error on this thread (errno, GetLastError()).
int LastFileError();

} // namespace tarnel::net
