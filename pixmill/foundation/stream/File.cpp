/*
 * Opens, locks, reads and writes files through POSIX descriptors, and settles the text type from
 * the byte-order mark. The path constructor either borrows a standard handle or goes through
 * OpenByPath, which takes the lock before it reads a mark or empties the file. Helpers report
 * failure by return value, and the File methods turn that into FileException. m_ownsHandle
 * separates the two kinds of handle: owned ones are unlocked, closed and written at their end,
 * borrowed ones are not.
 */
#include "pixmill/foundation/stream/File.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/FileLockWait.h"
#include "pixmill/foundation/path/NativePath.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Util {

namespace {

struct StandardHandle {
    const wchar_t* name;
    int fd;
};
const StandardHandle kStandardHandles[] = {
    {L"stdout", STDOUT_FILENO}, {L"stderr", STDERR_FILENO}, {L"stdin", STDIN_FILENO}};

// Open-file-description lock on bytes 0 to 99, waiting until granted or until the run's
// time limit (then false with errno ETIMEDOUT).
bool LockHead(int fd, short type)
{
    // Zeroing matters: open-file-description locks require l_pid to be 0.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = File::kLockLength;
    const ErrorCode code = WaitForFileLock(fd, lock);
    if (code == kErrLockRetry)
        errno = ETIMEDOUT;
    return code == kErrNone;
}

void CloseLocked(int fd)
{
    LockHead(fd, F_UNLCK);
    close(fd);
}

bool IsDirectory(int fd)
{
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

// A folder opens for reading on Linux; it is no file to read, so it fails here.
int OpenFileLockedShared(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The folder test comes first, so no time is spent waiting for a lock on something that is
    // refused anyway.
    if (IsDirectory(fd) || !LockHead(fd, F_RDLCK)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The cut to length 0 happens only once the exclusive lock is held, so a reader that
// still holds its shared lock never sees its file emptied under it.
int OpenFileLockedExclusive(const std::string& path, bool truncate)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    if (!LockHead(fd, F_WRLCK) || (truncate && ftruncate(fd, 0) != 0)) {
        CloseLocked(fd);
        return -1;
    }
    return fd;
}

// Writes everything, looping over short writes; false on failure.
bool WriteAll(int fd, const void* bytes, size_t count, bool seekToEnd)
{
    // Standard handles pass seekToEnd as false, since a terminal or pipe cannot seek.
    if (fd < 0 || (seekToEnd && lseek(fd, 0, SEEK_END) < 0))
        return false;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too, or the loop could spin without progress. After a
        // short write of 4 out of 10 bytes, p moves on by 4 and 6 remain.
        if (n <= 0)
            return false;
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

struct ByteOrderMark {
    int32_t type;
    uint8_t bytes[3];
    // How many of the bytes count; the two-byte marks are padded with a 0 that is never compared
    // or written.
    size_t length;
};
const ByteOrderMark kMarks[] = {
    {TypeUTF8, {0xEF, 0xBB, 0xBF}, 3},
    {TypeUTF16BE, {0xFE, 0xFF, 0}, 2},
    {TypeUTF16LE, {0xFF, 0xFE, 0}, 2},
};

// Null for a type that has no mark, which is how TakesMark and WriteMarkIfEmpty tell the types
// apart.
const ByteOrderMark* MarkOf(int32_t type)
{
    for (const auto& mark : kMarks)
        if (mark.type == type)
            return &mark;
    return nullptr;
}

bool TakesMark(int32_t type) { return MarkOf(type) != nullptr; }

// Retries reads interrupted by a signal. Returns 0 at the end of the file and the largest size_t
// on an error, so callers must test for that value before using the count.
size_t ReadSome(int fd, void* buffer, size_t count)
{
    for (;;) {
        ssize_t n = read(fd, buffer, count);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            return static_cast<size_t>(-1);
    }
}

// Reads a full mark where one starts; leaves the position behind it or back at 0.
int32_t ProbeMark(int fd, bool& found)
{
    found = false;
    uint8_t head[3] = {};
    size_t got = 0;
    // One read may return fewer than 3 bytes, so it is repeated until the head is full or the file
    // ends.
    while (got < sizeof head) {
        size_t n = ReadSome(fd, head + got, sizeof head - got);
        if (n == 0 || n == static_cast<size_t>(-1))
            break;
        got += n;
    }
    for (const auto& mark : kMarks) {
        // The got test keeps a short file from matching on the zeros in head. For FF FE 41 the
        // third mark matches, and the position is set to 2, behind it.
        if (got >= mark.length && std::memcmp(head, mark.bytes, mark.length) == 0) {
            found = true;
            lseek(fd, static_cast<off_t>(mark.length), SEEK_SET);
            return mark.type;
        }
    }
    lseek(fd, 0, SEEK_SET);
    return TypeText;
}

// A null or empty mode counts as 'w', so it truncates the file.
wchar_t ModeLetter(const wchar_t* mode) { return mode && *mode ? mode[0] : L'w'; }

std::wstring WideMode(const char* mode)
{
    std::wstring out;
    for (; mode && *mode; ++mode)
        out += static_cast<wchar_t>(static_cast<unsigned char>(*mode));
    return out;
}

} // namespace

File::File(const std::wstring& path, const char* mode, int32_t streamType)
    : File(path, WideMode(mode).c_str(), streamType)
{
}

File::File(const std::wstring& path, const wchar_t* mode, int32_t streamType) : File(Bare{}, path, streamType)
{
    for (const auto& standard : kStandardHandles) {
        if (path == standard.name) {
            m_fd = standard.fd;
            m_streamType = TypeBinary;
            m_console = standard.fd != STDIN_FILENO;
            return;
        }
    }
    // Set before the open: if OpenByPath raises after the descriptor was obtained, for example on
    // a mark mismatch, the destructor still closes it.
    m_ownsHandle = true;
    m_diskFile = true;
    OpenByPath(ModeLetter(mode), streamType);
    m_crlf = true;
}

File::~File() { Close(); }

void File::Close()
{
    // A second call finds m_fd at -1 and does nothing. A standard handle is only forgotten, not
    // closed.
    if (m_ownsHandle && m_fd >= 0) {
        CloseLocked(m_fd);
        if (m_deleteOnClose)
            unlink(CuNativePath(m_path).c_str());
    }
    m_fd = -1;
}

void File::OpenByPath(wchar_t modeLetter, int32_t streamType)
{
    std::string native = CuNativePath(m_path);
    if (modeLetter == L'r') {
        m_streamType = streamType == 0 ? TypeDetect : streamType;
        m_fd = OpenFileLockedShared(native);
    } else {
        bool append = modeLetter == L'a';
        int32_t type = streamType == 0 ? (append ? TypeDetect : TypeText) : streamType;
        // Refused before the file is touched: a bad call must not empty a file.
        if (!append && type == TypeDetect)
            throw FileException(L"Stream type \"TypeDetect\" not allowed for writing. File: %ls", m_path.c_str());
        // An appender is probed through a separate read handle first, because the handle opened
        // below is write-only.
        m_streamType = append ? ProbeForAppend(type) : type;
        m_fd = OpenFileLockedExclusive(native, !append);
    }
    if (m_fd < 0 && errno == ETIMEDOUT)
        throw FileException(L"Could not open file %ls: %ls", m_path.c_str(), CuGetErrorText(kErrLockRetry));
    if (m_fd < 0)
        throw FileException(L"Could not open file %ls.", m_path.c_str());
    // A detected type takes whatever the mark says, or TypeText without one; a requested type that
    // has a mark is only checked against it.
    if (modeLetter == L'r' && (m_streamType == TypeDetect || TakesMark(m_streamType))) {
        int32_t found = ProbeByteOrderMark();
        if (m_streamType == TypeDetect)
            m_streamType = found;
        else
            RefuseMismatch(m_streamType, found);
    }
}

int32_t File::ProbeForAppend(int32_t streamType)
{
    bool probed = streamType == TypeDetect || streamType == TypeUnicode || TakesMark(streamType);
    if (!probed)
        return streamType;
    int fd = OpenFileLockedShared(CuNativePath(m_path));
    // A file that cannot be opened for probing, such as one not yet created, has no mark to
    // contradict the request. Detection then falls back to TypeText.
    if (fd < 0)
        return streamType == TypeDetect ? TypeText : streamType;
    bool found = false;
    int32_t type = ProbeMark(fd, found);
    // The shared lock must go before the caller asks for the exclusive one; two opens in one
    // process exclude each other, so it would wait on itself.
    CloseLocked(fd);
    if (streamType == TypeDetect)
        return type;
    if (found && type != streamType)
        throw FileException(L"Specified stream type does not match BOM for %ls", m_path.c_str());
    return streamType;
}

void File::RefuseMismatch(int32_t requested, int32_t found) const
{
    // Relies on ProbeByteOrderMark having set m_hasMark. A file without a mark is accepted as the
    // requested type.
    if (m_hasMark && found != requested)
        throw FileException(L"Specified stream type does not match BOM for %ls", m_path.c_str());
}

int32_t File::ProbeByteOrderMark()
{
    if (m_fd < 0)
        return TypeText;
    bool found = false;
    int32_t type = ProbeMark(m_fd, found);
    m_hasMark = found;
    return type;
}

int64_t File::GetSize()
{
    struct stat info {};
    if (m_fd < 0 || fstat(m_fd, &info) != 0)
        return -1;
    return static_cast<int64_t>(info.st_size);
}

void File::WriteMarkIfEmpty()
{
    const ByteOrderMark* mark = MarkOf(m_streamType);
    // Only an empty file gets the mark, so later writes skip this. GetSize gives -1 on a closed
    // handle, which skips it as well.
    if (mark && GetSize() == 0)
        WriteAll(m_fd, mark->bytes, mark->length, true);
}

void File::Write(const void* bytes, size_t count)
{
    // Runs before the count test, so even a write of 0 bytes gives a new file its mark.
    if (m_ownsHandle)
        WriteMarkIfEmpty();
    if (count == 0)
        return;
    if (!WriteAll(m_fd, bytes, count, m_ownsHandle))
        throw FileException(L"Write failed for file: %ls.", m_path.c_str());
}

size_t File::Read(void* buffer, size_t count)
{
    if (count == 0)
        return 0;
    // A closed handle is mapped to the read error value, so both raise below. A result shorter
    // than count is normal, and 0 means the end.
    size_t n = m_fd < 0 ? static_cast<size_t>(-1) : ReadSome(m_fd, buffer, count);
    if (n == static_cast<size_t>(-1))
        throw FileException(L"Read failed for file: %ls.", m_path.c_str());
    return n;
}

int File::Seek(int64_t offset, int origin)
{
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    // The origin is checked before it indexes kWhence. Seeking affects reads and Tell, but a file
    // opened by path still writes at its end.
    if (origin < SeekBegin || origin > SeekEnd || m_fd < 0 ||
        lseek(m_fd, static_cast<off_t>(offset), kWhence[origin]) < 0)
        throw FileException(L"Seek failed for file: %ls.", m_path.c_str());
    return 1;
}

int64_t File::Tell()
{
    // Also raises for a standard handle that is a pipe, where lseek fails.
    off_t position = m_fd < 0 ? -1 : lseek(m_fd, 0, SEEK_CUR);
    if (position < 0)
        throw FileException(L"Tell failed for file: %ls.", m_path.c_str());
    return static_cast<int64_t>(position);
}

} // namespace Util
