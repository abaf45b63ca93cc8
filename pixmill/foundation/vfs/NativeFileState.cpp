#include "pixmill/foundation/vfs/NativeFileState.h"

#include "pixmill/foundation/FileLockWait.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace VirtualFileSystem {

namespace {

constexpr uint64_t kLargestOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

bool IsReadMode(const wchar_t* mode) { return mode && mode[0] == L'r'; }

// What a sharing violation is elsewhere: a file that another party is busy with for
// a moment. A missing file is no reason to wait.
bool IsTransientOpenError(int error) { return error == EINTR || error == EAGAIN || error == EBUSY || error == ETXTBSY; }

int OpenFlags(int32_t modeCode)
{
    // Non-blocking so that a FIFO named by a path cannot hang the open; cleared again
    // once the file is known to be a regular one.
    const int common = O_CLOEXEC | O_NONBLOCK;
    if (modeCode == 1)
        return O_RDONLY | common;
    if (modeCode == 2)
        return O_RDWR | common;
    return O_RDWR | O_CREAT | common;
}

// The permission bits of a file that is made.
mode_t CreationMode(bool ownerOnly) { return ownerOnly ? 0600 : 0666; }

int OpenWithRetries(const NativePlace& place, int flags, int attempts, bool ownerOnly)
{
    for (int attempt = 0;; ++attempt) {
        const int fd = PlaceOpen(place, flags, CreationMode(ownerOnly));
        if (fd >= 0 || attempt + 1 >= attempts || !IsTransientOpenError(errno))
            return fd;
        if (errno != EINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(NativeFileState::kOpenRetryDelayMs));
    }
}

// Waits no longer than the run's time limit (63 then).
ErrorCode SetFirstByteLock(int fd, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return Util::WaitForFileLock(fd, lock);
}

bool FileSize(int fd, uint64_t& size)
{
    struct stat record;
    if (::fstat(fd, &record) != 0)
        return false;
    size = static_cast<uint64_t>(record.st_size);
    return true;
}

} // namespace

NativeFileState::~NativeFileState() { close(); }

uint64_t NativeFileState::mappingSizeFor(uint64_t length)
{
    uint64_t size = kSmallestMapping;
    while (size < length && size <= kLargestOffset / 2)
        size *= 2;
    return size;
}

ErrorCode NativeFileState::open(const wchar_t* path, const wchar_t* mode)
{
    if (!path || !*path) {
        m_modeCode = VirtualFileSystem::modeCode(mode);
        return m_modeCode == 0 ? kErrParameterBad : IsReadMode(mode) ? kErrFileNotFound : kErrCantOpenFile;
    }
    return open(NativePlace{AT_FDCWD, CuNativePath(path)}, mode);
}

ErrorCode NativeFileState::open(const NativePlace& place, const wchar_t* mode, bool ownerOnly)
{
    m_ownerOnly = ownerOnly;
    m_modeCode = VirtualFileSystem::modeCode(mode);
    if (m_modeCode == 0)
        return kErrParameterBad;
    const ErrorCode openFailure = IsReadMode(mode) ? kErrFileNotFound : kErrCantOpenFile;
    if (m_modeCode == 3) {
        const int created = openNewFile(place);
        if (created < 0)
            return kErrCantOpenFile;
        if (created > 0) {
            if (makeMapping(mappingSizeFor(0)) == kErrNone)
                return kErrNone;
            finishReplacement(false);
            releaseDescriptor();
            return kErrCantOpenFile;
        }
    }
    // A writer that replaces the file may rename over it between our open and our
    // lock; the lock only counts on the file the path still names.
    for (int attempt = 0;; ++attempt) {
        m_fd = openDescriptor(place);
        if (m_fd < 0)
            return openFailure;
        m_dataFd = m_fd;
        struct stat record;
        if (::fstat(m_fd, &record) != 0 || !S_ISREG(record.st_mode)) {
            // Only a regular file can stand behind a mapping; FIFOs and devices were
            // opened without blocking and are refused here.
            releaseDescriptor();
            return openFailure;
        }
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
        if (const ErrorCode locked = lockFirstByte(); locked != kErrNone) {
            releaseDescriptor();
            return locked;
        }
        if (stillNamed(place) || attempt >= kOpenRetries)
            break;
        unlockFirstByte();
        releaseDescriptor();
    }
    if (m_modeCode == 3 && !startReplacement()) {
        unlockFirstByte();
        releaseDescriptor();
        return kErrCantOpenFile;
    }
    uint64_t size = 0;
    if (!FileSize(m_dataFd, size)) {
        finishReplacement(false);
        unlockFirstByte();
        releaseDescriptor();
        return kErrFileNotFound;
    }
    m_length = m_modeCode == 3 ? 0 : size;
    if (readOnly() && m_length == 0)
        return kErrNone;
    const ErrorCode mapped = makeMapping(readOnly() ? m_length : mappingSizeFor(m_length));
    if (mapped != kErrNone) {
        finishReplacement(false);
        unlockFirstByte();
        releaseDescriptor();
        return openFailure;
    }
    return kErrNone;
}

int NativeFileState::openDescriptor(const NativePlace& place)
{
    const int attempts = m_modeCode == 1 ? kOpenRetries + 1 : 1;
    return OpenWithRetries(place, OpenFlags(m_modeCode), attempts, m_ownerOnly);
}

bool NativeFileState::stillNamed(const NativePlace& place) const
{
    struct stat held;
    struct stat named;
    if (::fstat(m_fd, &held) != 0 || PlaceStat(place, named, true) != 0)
        return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// 1 when nothing was at the name and a temporary file beside it has been made to take
// the bytes, 0 when the ordinary open decides (something is there, or the folder cannot
// be reached), -1 on failure.
int NativeFileState::openNewFile(const NativePlace& place)
{
    UniqueFd parent(PlaceOpenParent(place, m_targetName));
    struct stat named;
    if (!parent || m_targetName.empty() ||
        ::fstatat(parent.get(), m_targetName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return 0;
    const int fd = CreateTempBeside(parent.get(), m_targetName, m_replacementName, CreationMode(m_ownerOnly));
    if (fd < 0)
        return -1;
    m_fd = fd;
    m_dataFd = fd;
    m_newFile = true;
    m_replacementDir = std::move(parent);
    if (lockFirstByte() == kErrNone)
        return 1;
    finishReplacement(false);
    releaseDescriptor();
    return -1;
}

// The replacement is made in the folder that really holds the target: through a
// followed link, "w" replaces the link's target, not the link. The kernel names that
// folder; it is checked to hold the very file we locked.
bool NativeFileState::startReplacement()
{
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", m_fd);
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link, target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size() || target[0] != '/')
        return false;
    target.resize(static_cast<size_t>(length));
    const size_t slash = target.rfind('/');
    m_targetName = target.substr(slash + 1);
    m_replacementDir = OpenMountFolder(slash == 0 ? std::string("/") : target.substr(0, slash));
    struct stat held;
    struct stat named;
    if (!m_replacementDir || ::fstat(m_fd, &held) != 0 ||
        ::fstatat(m_replacementDir.get(), m_targetName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return false;
    const int fd = CreateTempBeside(m_replacementDir.get(), m_targetName, m_replacementName);
    if (fd < 0)
        return false;
    // The new file takes the old one's permission bits and, where we may, its owner.
    if (::fchown(fd, held.st_uid, held.st_gid) != 0) {
        // Not ours to give away: the file keeps our owner.
    }
    m_dataFd = fd;
    if (::fchmod(fd, held.st_mode & (m_ownerOnly ? 0700 : 07777)) != 0) {
        finishReplacement(false);
        return false;
    }
    return true;
}

// keep: put the replacement in place; otherwise throw it away. 0 or 5.
ErrorCode NativeFileState::finishReplacement(bool keep)
{
    if (m_newFile) {
        // Nothing was there before: the temporary file takes the name only when the
        // save succeeds, so no one ever sees a partial file under it.
        const bool done = keep && ::renameat(m_replacementDir.get(), m_replacementName.c_str(), m_replacementDir.get(),
                                             m_targetName.c_str()) == 0;
        if (!done && m_replacementDir)
            ::unlinkat(m_replacementDir.get(), m_replacementName.c_str(), 0);
        m_replacementDir.reset();
        m_newFile = false;
        return done ? kErrNone : kErrDiskFull;
    }
    if (!m_replacementDir)
        return kErrNone;
    bool done = keep;
    if (m_dataFd >= 0 && m_dataFd != m_fd) {
        const bool closed = ::close(m_dataFd) == 0;
        done = done && closed;
        m_dataFd = m_fd;
    }
    if (done)
        done = ::renameat(m_replacementDir.get(), m_replacementName.c_str(), m_replacementDir.get(),
                          m_targetName.c_str()) == 0;
    if (!done)
        ::unlinkat(m_replacementDir.get(), m_replacementName.c_str(), 0);
    m_replacementDir.reset();
    return done ? kErrNone : kErrDiskFull;
}

ErrorCode NativeFileState::lockFirstByte() { return SetFirstByteLock(m_fd, readOnly() ? F_RDLCK : F_WRLCK); }

void NativeFileState::unlockFirstByte() { SetFirstByteLock(m_fd, F_UNLCK); }

void NativeFileState::releaseDescriptor()
{
    if (m_dataFd >= 0 && m_dataFd != m_fd)
        ::close(m_dataFd);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_dataFd = -1;
}

// The mapping is the window arithmetic only: the file on disk grows with what is
// written, never ahead of it, so a save that is killed leaves no preallocated space.
ErrorCode NativeFileState::makeMapping(uint64_t size)
{
    closeMapping();
    m_mapped = true;
    m_mappingSize = size;
    return kErrNone;
}

void NativeFileState::closeMapping()
{
    m_hasView = false;
    m_mapped = false;
}

ErrorCode NativeFileState::mapView(uint64_t offset, uint64_t size)
{
    m_hasView = false;
    if (!m_mapped)
        return kErrCantOpenFile;
    if (offset > m_mappingSize || size > m_mappingSize - offset)
        return kErrFileTooShort;
    m_viewOffset = offset;
    m_viewSize = size;
    m_hasView = true;
    return kErrNone;
}

bool NativeFileState::placeViewAt(uint64_t offset)
{
    if (m_hasView && offset >= m_viewOffset && offset - m_viewOffset < m_viewSize)
        return true;
    const uint64_t base = offset - offset % kViewWindow;
    if (!m_mapped || base >= m_mappingSize)
        return false;
    return mapView(base, std::min(kViewWindow, m_mappingSize - base)) == kErrNone;
}

bool NativeFileState::growMappingFor(uint64_t end)
{
    uint64_t size = std::max(m_mappingSize, kSmallestMapping);
    while (size <= end) {
        if (size > kLargestOffset / 2)
            return false;
        size *= 2;
    }
    return makeMapping(size) == kErrNone;
}

size_t NativeFileState::read(void* buffer, size_t byteCount)
{
    if (m_fd < 0 || byteCount == 0 || m_position >= m_length)
        return 0;
    const uint64_t wanted = std::min<uint64_t>(byteCount, m_length - m_position);
    auto* out = static_cast<char*>(buffer);
    uint64_t done = 0;
    while (done < wanted && placeViewAt(m_position)) {
        const uint64_t chunk = std::min(wanted - done, m_viewOffset + m_viewSize - m_position);
        const ssize_t got = ::pread(m_dataFd, out + done, chunk, static_cast<off_t>(m_position));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<uint64_t>(got);
        m_position += static_cast<uint64_t>(got);
        // Short of what the window holds: the file was cut under us.
        if (static_cast<uint64_t>(got) < chunk)
            break;
    }
    return static_cast<size_t>(done);
}

size_t NativeFileState::readAt(void* buffer, size_t byteCount, uint64_t offset) const
{
    if (m_fd < 0 || offset >= m_length)
        return 0;
    const uint64_t wanted = std::min<uint64_t>(byteCount, m_length - offset);
    auto* out = static_cast<char*>(buffer);
    uint64_t done = 0;
    while (done < wanted) {
        const ssize_t got = ::pread(m_dataFd, out + done, wanted - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<uint64_t>(got);
    }
    return static_cast<size_t>(done);
}

size_t NativeFileState::write(const void* buffer, size_t byteCount)
{
    // A read-only view could not take the bytes either.
    if (m_fd < 0 || byteCount == 0 || readOnly())
        return 0;
    if (m_position > kLargestOffset || byteCount > kLargestOffset - m_position)
        return 0;
    const uint64_t end = m_position + byteCount;
    if ((!m_mapped || end > m_mappingSize) && !growMappingFor(end)) {
        m_writeFailed = true;
        return 0;
    }
    const auto* in = static_cast<const char*>(buffer);
    uint64_t done = 0;
    while (done < byteCount && placeViewAt(m_position)) {
        const uint64_t chunk = std::min<uint64_t>(byteCount - done, m_viewOffset + m_viewSize - m_position);
        const ssize_t put = ::pwrite(m_dataFd, in + done, chunk, static_cast<off_t>(m_position));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            m_writeFailed = true;
            break;
        }
        done += static_cast<uint64_t>(put);
        m_position += static_cast<uint64_t>(put);
    }
    m_length = std::max(m_length, m_position);
    if (m_replacementDir && !m_newFile)
        writeBehind();
    return static_cast<size_t>(done);
}

// A replacement's bytes head for the disk at the rename anyway: the file system starts
// their writeback when a rename replaces a file. Starting each window once the writing
// has passed it lets the disk work meanwhile, so the rename finds little left to send
// and releasing the old file (whose freed blocks the disk is told of) does not wait
// behind it. Nothing waits here; a window written again later is simply sent again.
void NativeFileState::writeBehind()
{
    const uint64_t passed = m_position - m_position % kViewWindow;
    if (passed <= m_writtenBehind)
        return;
    ::sync_file_range(m_dataFd, static_cast<off_t>(m_writtenBehind), static_cast<off_t>(passed - m_writtenBehind),
                      SYNC_FILE_RANGE_WRITE);
    m_writtenBehind = passed;
}

void NativeFileState::seek(int64_t offset, int32_t origin)
{
    if (origin == 0) {
        m_position = static_cast<uint64_t>(offset);
        return;
    }
    if (origin != 1 && origin != 2)
        return;
    const uint64_t base = origin == 1 ? m_position : m_length;
    const uint64_t target = base + static_cast<uint64_t>(offset);
    m_position = (offset < 0 && target > m_length) ? 0 : target;
}

ErrorCode NativeFileState::setLength(uint64_t length)
{
    if (readOnly())
        return kErrReadOnlyFileSystem;
    if (m_fd < 0 || length > kLargestOffset)
        return kErrFileNotFound;
    closeMapping();
    m_length = length;
    if (::ftruncate(m_dataFd, static_cast<off_t>(length)) != 0) {
        m_writeFailed = true;
        return kErrFileNotFound;
    }
    return makeMapping(mappingSizeFor(length));
}

void NativeFileState::discard()
{
    if (!readOnly())
        m_writeFailed = true;
}

ErrorCode NativeFileState::close()
{
    if (m_fd < 0)
        return kErrNone;
    closeMapping();
    bool trimmed = true;
    if (!readOnly())
        trimmed = ::ftruncate(m_dataFd, static_cast<off_t>(m_length)) == 0;
    const ErrorCode replaced = finishReplacement(trimmed && !m_writeFailed);
    unlockFirstByte();
    releaseDescriptor();
    return trimmed && !m_writeFailed && replaced == kErrNone ? kErrNone : kErrDiskFull;
}

} // namespace VirtualFileSystem
