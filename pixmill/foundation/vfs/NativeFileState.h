// The open-file state of the native kind: one native file seen through windows of at
// most 4 MiB, with a logical length of its own and a lock on its first byte.
//
// Transfers are positional reads and writes (pread/pwrite) rather than mapped views:
// another process may cut a file we hold at any time, and a mapped page past its new end
// would kill the server with SIGBUS, where pread simply comes back short. What callers
// see stays that of a mapped file: transfers split at 4 MiB windows and the "mapping"
// grows by doubling; the file on disk holds only what was written (nothing is
// preallocated, so a killed save leaves no large empty file), and close cuts it to the
// logical length.
//
// Close does not force the bytes to disk: positional writes land in the kernel's page
// cache, where every other reader sees them at once, so a flush would only add the
// wait for the disk to every written file. A replacement only has its writeback started
// window by window as it is written, without waiting (see writeBehind).
//
// "w" replaces the file whole: the bytes go to a temporary file beside the target
// (made with O_EXCL | O_NOFOLLOW), which a successful close renames over it with the
// target's permission bits and, where allowed, its owner. A failed write or close
// removes the temporary file, so a full disk, a size limit or a kill leaves the old
// file as it was. The lock stays on the target, so writers remain serialised. Other
// modes write in place. Where no file exists yet, the bytes go to a temporary file
// beside the name as well, which takes the name at a successful close: a crash never
// leaves a partial file under the final name (which a server may serve as a result).
// Temporary names carry the host and the process id, so a later save into the folder
// removes those of dead processes of this host (NativePlace.h).
#pragma once

#include "pixmill/foundation/vfs/NativePlace.h"
#include "sdk/OxSDK_Errors.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace VirtualFileSystem {

class NativeFileState {
public:
    static constexpr uint64_t kViewWindow = 0x400000; // windows start at multiples of this
    static constexpr uint64_t kSmallestMapping = 0x10000;
    static constexpr int kOpenRetries = 25;
    static constexpr int kOpenRetryDelayMs = 40;

    NativeFileState() = default;
    ~NativeFileState();
    NativeFileState(const NativeFileState&) = delete;
    NativeFileState& operator=(const NativeFileState&) = delete;

    // 0; 13 for a mode that is none of r, r+, w, w+, a, a+ (nothing is touched);
    // 2 (read modes: missing or unopenable, or no mapping), 3 (write modes: cannot
    // open, or no regular file; any mode: lock refused). Waits without limit for a
    // conflicting lock.
    ErrorCode open(const wchar_t* path, const wchar_t* mode);
    // ownerOnly: a file it makes is 0600, and a replaced one keeps only its owner's bits
    // (a place others may share); otherwise 0666 under the umask.
    ErrorCode open(const NativePlace& place, const wchar_t* mode, bool ownerOnly = false);
    // Trims a written file to its logical length (or puts the replacement in place),
    // unlocks and closes. 0, or 5 when a write failed or the file could not be cut
    // back or replaced.
    ErrorCode close();
    // Makes the coming close throw away what "w" wrote (a writer refused the save): the
    // old file, or no file, stays. In-place modes keep what they wrote.
    void discard();

    // Bytes transferred; a short count means the end, a failed window or a file cut
    // by someone else.
    size_t read(void* buffer, size_t byteCount);
    size_t write(const void* buffer, size_t byteCount);
    // Reads at the caller's position without moving the file's own, so several threads
    // may read at once; stops at the logical length, like read.
    size_t readAt(void* buffer, size_t byteCount, uint64_t offset) const;
    void seek(int64_t offset, int32_t origin);
    // 50 for a read-only file, else the mapping's code.
    ErrorCode setLength(uint64_t length);

    uint64_t position() const { return m_position; }
    uint64_t length() const { return m_length; }
    uint64_t mappingSize() const { return m_mapped ? m_mappingSize : 0; }
    int32_t modeCode() const { return m_modeCode; }

    // The smallest power of two that is at least kSmallestMapping and at least length.
    static uint64_t mappingSizeFor(uint64_t length);

private:
    bool readOnly() const { return m_modeCode == 1; }
    int openDescriptor(const NativePlace& place);
    bool stillNamed(const NativePlace& place) const;
    int openNewFile(const NativePlace& place);
    bool startReplacement();
    ErrorCode finishReplacement(bool keep);
    ErrorCode lockFirstByte();
    void unlockFirstByte();
    ErrorCode makeMapping(uint64_t size);
    void closeMapping();
    ErrorCode mapView(uint64_t offset, uint64_t size);
    bool placeViewAt(uint64_t offset);
    bool growMappingFor(uint64_t end);
    void writeBehind();
    void releaseDescriptor();

    int m_fd = -1;     // the target; holds the lock
    int m_dataFd = -1; // where the bytes go: the target, or the replacement for "w"
    UniqueFd m_replacementDir;
    std::string m_replacementName;
    std::string m_targetName;
    bool m_writeFailed = false;
    bool m_newFile = false; // "w" of a name where nothing was: the temporary takes the name
    bool m_ownerOnly = false;
    int32_t m_modeCode = 0;
    bool m_mapped = false;
    bool m_hasView = false;
    uint64_t m_viewOffset = 0;
    uint64_t m_viewSize = 0;
    uint64_t m_position = 0;
    uint64_t m_length = 0;
    uint64_t m_mappingSize = 0;
    uint64_t m_writtenBehind = 0; // a replacement's bytes before this are on their way to the disk
};

} // namespace VirtualFileSystem
