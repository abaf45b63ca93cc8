/*
 * Builds the list of profile files under the mount's native folders, in memory from the host's
 * Util heap. OxSDK_HuekeeperListProfiles allocates the list and calls WalkFolder for the mount
 * folders in turn; the walk passes files to ListProfileFile, which opens, parses and filters them,
 * and Append stores the qualified path. One ListingState travels through all of these, and its
 * list pointer may change when Append grows the block. A return of false stops the whole walk,
 * while a file or folder that cannot be opened is passed over.
 */
#include "pipeDevices/Huekeeper/ProfileListing.h"

#include "pipeDevices/Huekeeper/HuekeeperFailure.h"
#include "pipeDevices/Huekeeper/Profiles.h"
#include "sdk/glue/HostCalls.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace huekeeper {

namespace {

// Both the starting capacity and the step: the block has room for 50 paths, then 100, then 150.
constexpr uint32_t kListGrowth = 50;
// Folders nested deeper than this are passed over (each level holds a descriptor).
constexpr size_t kMaxDepth = 32;

// ---- Names ----------------------------------------------------------------------------

std::string Utf8(const std::wstring& text)
{
    std::string out;
    for (wchar_t wide : text) {
        const auto c = static_cast<uint32_t>(wide);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Standard UTF-8 only; false for a name no virtual path could carry.
bool Wide(const std::string& text, std::wstring* out)
{
    out->clear();
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<uint8_t>(text[i]);
        const size_t length = lead < 0x80         ? 1
                              : (lead >> 5) == 6  ? 2
                              : (lead >> 4) == 14 ? 3
                              : (lead >> 3) == 30 ? 4
                                                  : 0;
        if (length == 0 || i + length > text.size())
            return false;
        // The shift leaves the payload bits of the lead byte: the mask is 0x1F for length 2, 0x0F
        // for 3 and 0x07 for 4. The bytes C3 A9 give 3, then 3 << 6 | 0x29 = 0xE9.
        uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            c = c << 6 | (next & 0x3F);
        }
        *out += static_cast<wchar_t>(c);
        i += length;
    }
    return true;
}

bool HasProfileExtension(const std::string& name)
{
    // The last dot decides: "a.b.ICC" is taken and "a.icc.bak" is not.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    const char* extension = name.c_str() + dot;
    return strcasecmp(extension, ".icc") == 0 || strcasecmp(extension, ".icm") == 0;
}

// ---- The list ---------------------------------------------------------------------------

struct ListingState {
    uint32_t colourSpaceMask;
    uint32_t classMask;
    uint32_t capacity = kListGrowth;
    ProfileList* list = nullptr;
};

// Code 0, an unknown space or class, passes only when the mask is 0, and the bound of 32 keeps the
// shift defined. With mask 6, codes 1 and 2 pass and 3 does not, as 6 >> 3 is 0.
bool InMask(uint32_t mask, int code) { return mask == 0 || (code > 0 && code < 32 && (mask >> code & 1)); }

// False when the list cannot grow: the walk stops.
bool Append(ListingState& state, const std::wstring& relative)
{
    if (state.list->count == state.capacity) {
        void* block = state.list;
        const uint32_t capacity = state.capacity + kListGrowth;
        // The call gets the address of block and may move the memory, so the state takes the new
        // pointer only after success. On failure the old list stays in place and the paths found
        // so far are still returned.
        if (oxsdk::CallForValue(&OxSDK_UtilSuite::Realloc, 1, &block, size_t{16} * capacity) != 0 || !block)
            return false;
        state.list = static_cast<ProfileList*>(block);
        state.capacity = capacity;
    }
    wchar_t* path = oxsdk::CallForValue(&OxSDK_FileSysSuite::QualifyPath, static_cast<wchar_t*>(nullptr),
                                        relative.c_str(), L"color", false);
    // A path that cannot be qualified is left out, yet the walk goes on.
    if (path)
        state.list->paths[state.list->count++] = path;
    return true;
}

std::vector<uint8_t> ReadOpenFile(int fd)
{
    struct stat info;
    // The size is checked before the buffer is allocated. A refused file gives an empty result,
    // which the caller takes as no profile.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        static_cast<uint64_t>(info.st_size) > kMaxProfileBytes)
        return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
    size_t got = 0;
    // read may return fewer bytes than asked for, so it is repeated until the buffer is full; an
    // end of file before that, as when the file shrank, drops the file.
    while (got < bytes.size()) {
        const ssize_t part = read(fd, bytes.data() + got, bytes.size() - got);
        if (part <= 0)
            return {};
        got += static_cast<size_t>(part);
    }
    return bytes;
}

// One file of the walk; false stops the walk. Every failure of the file passes it over.
bool ListProfileFile(ListingState& state, int folder, const std::string& name, const std::string& relative)
{
    std::wstring wideRelative;
    if (!HasProfileExtension(name) || !Wide(relative, &wideRelative))
        return true;
    // Non-blocking, so a FIFO named like a profile never stops the walk; a link to a file
    // is read, fstat then refuses anything but a regular file.
    const int fd = openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return true;
    const std::vector<uint8_t> bytes = ReadOpenFile(fd);
    close(fd);
    const std::unique_ptr<icc::Profile> profile =
        bytes.empty() ? nullptr : icc::Profile::FromBytes(bytes.data(), bytes.size());
    if (!profile || !InMask(state.colourSpaceMask, ColorSpaceCode(profile->colorSpace())) ||
        !InMask(state.classMask, ProfileClassCode(profile->deviceClass())))
        return true;
    return Append(state, wideRelative);
}

// ---- The walk -------------------------------------------------------------------------------

struct Frame {
    // Stays open while the frame is on the stack, since the folder's entries are opened relative
    // to it; WalkFolder closes it.
    int fd;
    std::string relative; // "" or "sub/"
    std::vector<std::string> names;
    size_t next = 0;
};

std::vector<std::string> SortedNames(int fd)
{
    std::vector<std::string> names;
    // closedir also closes the descriptor given to fdopendir, so the listing works on a duplicate
    // and the caller's fd stays open for openat.
    const int own = dup(fd);
    if (own < 0)
        return names;
    DIR* folder = fdopendir(own);
    if (!folder) {
        close(own);
        return names;
    }
    while (const dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// Walks one native folder, iteratively; false when the walk is to stop.
bool WalkFolder(ListingState& state, const std::string& root)
{
    const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return true;
    std::vector<Frame> stack;
    stack.push_back({rootFd, "", SortedNames(rootFd)});
    bool goOn = true;
    while (!stack.empty() && goOn) {
        Frame& frame = stack.back();
        if (frame.next == frame.names.size()) {
            close(frame.fd);
            stack.pop_back();
            continue;
        }
        // Copied, and the index moved on, before a push below can reallocate the stack and leave
        // frame dangling.
        const std::string name = frame.names[frame.next++];
        const std::string relative = frame.relative + name;
        struct stat info;
        if (fstatat(frame.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            // The root counts as one level, so the walk goes at most 31 folders deep below it.
            if (stack.size() >= kMaxDepth)
                continue;
            // O_NOFOLLOW refuses a link that took the folder's place between the check and this
            // open.
            const int sub = openat(frame.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                stack.push_back({sub, relative + "/", SortedNames(sub)});
            continue;
        }
        // Links come here too, since fstatat reported the link itself and not its target.
        goOn = ListProfileFile(state, frame.fd, name, relative);
    }
    // Frames remain here when Append has stopped the walk early, and they still hold open
    // descriptors.
    for (Frame& frame : stack)
        close(frame.fd);
    return goOn;
}

std::vector<std::string> MountFolders()
{
    std::vector<std::string> folders;
    const StringList* paths =
        oxsdk::CallForValue(&OxSDK_FileSysSuite::GetMountPaths, static_cast<const StringList*>(nullptr), L"color");
    const size_t count = paths ? oxsdk::CallForValue(&OxSDK_UtilSuite::StringListCount, size_t{0}, paths) : 0;
    for (size_t i = 0; i < count; ++i) {
        const wchar_t* folder =
            oxsdk::CallForValue(&OxSDK_UtilSuite::StringListGet, static_cast<const wchar_t*>(nullptr), paths, i);
        if (folder && *folder)
            folders.push_back(Utf8(folder));
    }
    return folders;
}

} // namespace

} // namespace huekeeper

using namespace huekeeper;

ProfileList* OxSDK_HuekeeperListProfiles(uint32_t colourSpaceMask, uint32_t classMask)
{
    return LoggedSlot<ProfileList*>(nullptr, [&]() -> ProfileList* {
        ListingState state{colourSpaceMask, classMask};
        state.list = static_cast<ProfileList*>(
            oxsdk::CallForValue(&OxSDK_UtilSuite::Malloc, static_cast<void*>(nullptr), size_t{16} * kListGrowth));
        if (!state.list)
            return nullptr;
        // Set before the walk can fail, as OxSDK_HuekeeperFreeProfileList goes by the count.
        state.list->count = 0;
        try {
            for (const std::string& folder : MountFolders()) {
                if (!WalkFolder(state, folder))
                    break;
            }
        } catch (...) {
            // Uses state.list as it is now, since the walk may have moved the block. The rethrow
            // lets LoggedSlot log the failure and answer null.
            OxSDK_HuekeeperFreeProfileList(state.list);
            throw;
        }
        if (state.list->count == 0) {
            OxSDK_HuekeeperFreeProfileList(state.list);
            return nullptr;
        }
        return state.list;
    });
}

void OxSDK_HuekeeperFreeProfileList(ProfileList* list)
{
    if (!list)
        return;
    // The paths go first, because their pointers live in the block that is freed last.
    for (uint64_t i = 0; i < list->count; ++i)
        oxsdk::FreeHostMemory(list->paths[i]);
    oxsdk::FreeHostMemory(list);
}
