#include "file.h"

#include "windows_text.h"

#include <windows.h>

#include <algorithm>
#include <climits>

namespace tarnel::net {

namespace {

// A 64-bit time in 100 ns steps as seconds and nanoseconds.
void SplitTime(const FILETIME& time, std::int64_t& seconds, std::int64_t& nanoseconds)
{
    const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    seconds = static_cast<std::int64_t>(ticks / 10000000u);
    nanoseconds = static_cast<std::int64_t>(ticks % 10000000u) * 100;
}

DWORD Chunk(std::size_t length)
{
    return static_cast<DWORD>(std::min<std::size_t>(length, INT_MAX));
}

} // namespace

FileHandle OpenForReading(const std::string& path, int& error)
{
    const std::wstring wide = Utf8ToWide(path);
    // A folder cannot be opened as a file; it is told apart here, as POSIX tells it by EISDIR.
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = ERROR_DIRECTORY;
        return kNoFile;
    }
    // Others may read, never write, rename or delete it while it is open; a file another program
    // has open for writing is refused with a sharing violation. Not inherited (no security
    // attributes): a child process never holds it.
    const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        error = static_cast<int>(::GetLastError());
    return file;
}

FileHandle SecondHandle(FileHandle file)
{
    if (file == kNoFile)
        return kNoFile;
    // Opened anew from the same file: its own position, the same share mode as the first.
    return ::ReOpenFile(file, GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN);
}

void CloseFile(FileHandle file)
{
    if (file != INVALID_HANDLE_VALUE)
        ::CloseHandle(file);
}

void MakeReadsBlocking(FileHandle /*file*/)
{
    // Reads of a file opened for synchronous access always wait.
}

void AdviseSequential(FileHandle /*file*/)
{
    // Said at the open (FILE_FLAG_SEQUENTIAL_SCAN).
}

std::optional<FileStatus> StatusOf(FileHandle file, int& error)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) {
        error = static_cast<int>(::GetLastError());
        return std::nullopt;
    }
    FileStatus status;
    const DWORD type = ::GetFileType(file);
    status.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory
                  : type == FILE_TYPE_DISK                                ? FileKind::Regular
                                                                          : FileKind::Other;
    status.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    SplitTime(info.ftLastWriteTime, status.modifiedSeconds, status.modifiedNanoseconds);
    return status;
}

long ReadFile(FileHandle file, std::uint8_t* buffer, std::size_t length, int& error)
{
    DWORD got = 0;
    if (!::ReadFile(file, buffer, Chunk(length), &got, nullptr)) {
        error = static_cast<int>(::GetLastError());
        return -1;
    }
    return static_cast<long>(got);
}

long ReadFileAt(FileHandle file, std::uint8_t* buffer, std::size_t length, std::uint64_t offset, int& error)
{
    // A synchronous read at an offset (it also moves the position, which readers at offsets never use).
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(file, buffer, Chunk(length), &got, &at)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_HANDLE_EOF)
            return 0;
        error = static_cast<int>(code);
        return -1;
    }
    return static_cast<long>(got);
}

int LockAgainstWriters(FileHandle /*file*/)
{
    // The open's share mode already keeps every writer out, locking or not.
    return 0;
}

bool IsDirectoryError(int error)
{
    return error == ERROR_DIRECTORY;
}

bool IsSharingViolation(int error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

bool IsLockConflict(int error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

std::optional<std::uint64_t> RaiseOpenFileLimit()
{
    return std::nullopt;
}

int LastFileError()
{
    return static_cast<int>(::GetLastError());
}

} // namespace tarnel::net
