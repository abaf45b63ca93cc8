// A native place: a path resolved from an open folder handle. The VirtualNative kind
// hands every operation a place beneath its mount's folder, so no link, rename or swap
// can lead an operation out of the mount; the native kind hands a plain path (from the
// current folder). Changes act on a link itself, never through it; opening a file
// follows a relative link that stays beneath the folder.
//
// Failures answer -1 with errno set; EXDEV means the path would leave the folder.
#pragma once

#include "pixmill/foundation/path/CuDir.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace VirtualFileSystem {

// An open descriptor, closed with the object.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    int release();
    void reset(int fd = -1);
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

struct NativePlace {
    // The folder handle (owned by whoever made the place), or AT_FDCWD for a plain path.
    int root;
    // Relative to root and free of dot segments when root is a handle ("" is root
    // itself); a native path otherwise.
    std::string path;

    bool beneath() const;
};

// The handle of a mount's folder (the folder as configured is trusted).
UniqueFd OpenMountFolder(const std::string& folder);

// Opens the place; the last component is followed unless flags hold O_NOFOLLOW.
// Beneath a folder, links met on the way are followed only while they stay beneath it.
int PlaceOpen(const NativePlace& place, int flags, mode_t mode = 0);
// The place's parent folder (an O_PATH handle) and the last component's name; the
// name is empty for the folder itself, which has no parent inside the place.
int PlaceOpenParent(const NativePlace& place, std::string& leaf);
// Status of the place; follow=false asks about a link itself.
int PlaceStat(const NativePlace& place, struct stat& record, bool follow);

// Never replaces what is at the new place. 0 or -1.
int32_t PlaceRename(const NativePlace& from, const NativePlace& to);
// Files and links only. 0 or -1.
int32_t PlaceRemove(const NativePlace& place);
// 2 when nothing is there, 3 when it is no folder, else 0 or -1; the recursive form
// empties the folder through handles first.
int32_t PlaceRemoveDir(const NativePlace& place, bool recursive);
// Creates the folder and every missing ancestor, one component at a time, each with
// mode (under the umask). 0 or -1.
int32_t PlaceMakeDirs(const NativePlace& place, mode_t mode = 0777);
// A file's size, or the total of the files below a folder; a link counts as itself.
// -1 when the place cannot be read.
int64_t PlaceSize(const NativePlace& place);
// Walks the folder at the place (a link there is not entered); the callback sees
// entry paths built from shownPath. Temporary files of saves in progress are left out.
int16_t PlaceWalk(const NativePlace& place, const std::wstring& shownPath, CuWalkCallback callback, void* context);

// Creates an empty file beside a name in the folder dirFd, under a fresh hidden name
// made with O_EXCL | O_NOFOLLOW and the given permission bits (under the umask);
// tempName receives that name, ".<name>~<host>~<pid>~<counter>.vtmp". Before that, the
// stale temporary files in the folder are removed (RemoveStaleTempFiles). -1 on failure.
int CreateTempBeside(int dirFd, const std::string& name, std::string& tempName, mode_t mode = 0600);

// Whether a file name is one CreateTempBeside makes: listings leave such files out.
bool IsTempFileName(const char* name);

// Removes the temporary files in the folder dirFd that a process of this host left
// behind when it died (a kill or a crash in the middle of a save). Only this host's
// names are judged, by their process id; nothing of a live process is touched.
void RemoveStaleTempFiles(int dirFd);

} // namespace VirtualFileSystem
