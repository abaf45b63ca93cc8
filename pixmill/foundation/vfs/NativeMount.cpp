/*
 * Turns a virtual path such as "site:img/a.png" into a native folder and a rest inside it, and
 * native paths back into virtual ones. Mounting fills a process-wide table of folder lists;
 * resolution cuts off the specifier, normalises the remainder, then probes the mirror and the
 * folders in order, copying a found file into the mirror when one is set. The table is reached
 * under one recursive mutex, which a resolution keeps through its probes and copy. The listing and
 * the reverse mapping work on a snapshot, with the mutex already released.
 */
#include "pixmill/foundation/vfs/NativeMount.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuDir.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/stream/File.h"
#include "pixmill/foundation/vfs/NativePlace.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace VirtualFileSystem {

namespace {

constexpr size_t kMirrorCopyBlock = 0x10000;

using NativeMountTable = std::map<std::wstring, NativeMount, StringDictLess>;

// Made on first use and never destroyed: resolution may run while static objects of
// other modules are torn down. Every use holds the table's mutex.
NativeMountTable& Table() REQUIRES(nativeMountMutex())
{
    static auto* table = new NativeMountTable(StringDictLess{false});
    return *table;
}

// The rest of a virtual path ('/'-prefixed, dots resolved) as a native relative path.
std::string RelativeNative(const std::wstring& rest)
{
    // "/img/a.png" becomes "img/a.png", since openat2 with RESOLVE_BENEATH refuses an absolute
    // path. A rest of nothing but separators becomes empty, which stands for the folder itself.
    const size_t start = rest.find_first_not_of(L'/');
    return start == std::wstring::npos ? std::string() : CuNativePath(rest.substr(start).c_str());
}

// Status of the rest beneath a folder, links followed only while they stay beneath.
bool StatBeneath(const std::wstring& folder, const std::wstring& rest, struct stat& record)
{
    // A folder that cannot be opened gives false just as a missing path does, so resolution moves
    // on to the next folder.
    const UniqueFd root = OpenMountFolder(CuNativePath(folder));
    return root && PlaceStat(NativePlace{root.get(), RelativeNative(rest)}, record, true) == 0;
}

bool ExistsBeneath(const std::wstring& folder, const std::wstring& rest)
{
    struct stat record;
    return StatBeneath(folder, rest, record);
}

bool IsFileBeneath(const std::wstring& folder, const std::wstring& rest)
{
    struct stat record;
    return StatBeneath(folder, rest, record) && S_ISREG(record.st_mode);
}

// A link met on the way out of the mirror folder is a path leading out of its mount.
[[noreturn]] void ThrowCopyFailed()
{
    // Reads errno, so a caller must make no other system call between the failure and this one.
    // EXDEV comes from an open that would leave its root.
    if (errno == EXDEV || errno == ELOOP)
        throw MirrorPathLeadsOut();
    throw MirrorCopyFailed();
}

// The copy is made under a temporary name with O_EXCL | O_NOFOLLOW and renamed into
// place without replacing anything: a link or a FIFO planted at the mirror's name is
// never written through (the later open refuses it), and no open here can block.
void CopyToMirror(const std::wstring& sourceFolder, const std::wstring& mirrorFolder, const std::wstring& rest)
{
    const UniqueFd sourceRoot = OpenMountFolder(CuNativePath(sourceFolder));
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the regular-file test below
    // then turns it away. Testing the descriptor instead of the name means that the file checked
    // is the file read.
    UniqueFd in(sourceRoot ? PlaceOpen(NativePlace{sourceRoot.get(), RelativeNative(rest)}, O_RDONLY | O_NONBLOCK)
                           : -1);
    struct stat record;
    if (!in || ::fstat(in.get(), &record) != 0 || !S_ISREG(record.st_mode))
        ThrowCopyFailed();
    // The result is not looked at here: if the folder could not be made, opening it fails and the
    // test of mirrorRoot gives up the copy.
    CuMakeDirectories(mirrorFolder.c_str());
    const UniqueFd mirrorRoot = OpenMountFolder(CuNativePath(mirrorFolder));
    const std::string relative = RelativeNative(rest);
    // "a/b/c.png" gives the parent "a/b" and the leaf "c.png"; "c.png" gives an empty parent, for
    // which PlaceMakeDirs has nothing to make and succeeds.
    const size_t slash = relative.rfind('/');
    const std::string parentPath = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (!mirrorRoot || leaf.empty() || PlaceMakeDirs(NativePlace{mirrorRoot.get(), parentPath}) != 0)
        ThrowCopyFailed();
    // The temporary, the rename and the clean-up go through this one handle, so they act on the
    // same directory even if its path changes meanwhile.
    const UniqueFd parent(PlaceOpen(NativePlace{mirrorRoot.get(), parentPath}, O_PATH | O_DIRECTORY));
    std::string tempName;
    UniqueFd out(parent ? CreateTempBeside(parent.get(), leaf, tempName) : -1);
    if (!out)
        ThrowCopyFailed();
    std::vector<char> block(kMirrorCopyBlock);
    bool copied = true;
    for (;;) {
        const ssize_t got = ::read(in.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::unlinkat(parent.get(), tempName.c_str(), 0);
            throw MirrorCopyFailed();
        }
        if (got == 0)
            break;
        if (::write(out.get(), block.data(), static_cast<size_t>(got)) != got) {
            copied = false;
            break;
        }
    }
    ::fchmod(out.get(), record.st_mode & 0777);
    // release() hands the descriptor to close, so the destructor does not close it again; the
    // close is checked because a late write error can show up there. The rename fails when the
    // name has been taken meanwhile; the file already there then stays and the temporary is
    // removed.
    if (!copied || ::close(out.release()) != 0 ||
        ::renameat2(parent.get(), tempName.c_str(), parent.get(), leaf.c_str(), RENAME_NOREPLACE) != 0)
        ::unlinkat(parent.get(), tempName.c_str(), 0);
}

// The folders are tried in order; the first that holds the path decides. With a
// mirror, a file found there is copied into the mirror and the copy is used.
void ResolveInRecord(const NativeMount& record, const std::wstring& rest, NativeTarget& out)
{
    out.rest = rest;
    const bool hasMirror = !record.mirrorPath.empty();
    const std::wstring mirror = hasMirror ? normaliseMountPath(record.mirrorPath.c_str(), true) : std::wstring();
    // Set before the probes, so that both mirror outcomes, found already or copied just now, can
    // return at once. The later assignments replace it.
    out.folder = mirror;
    if (hasMirror && IsFileBeneath(mirror, rest))
        return;
    // One folder without a mirror leaves nothing to choose, so no probe is made. With folders A
    // and B, a path present in both resolves to A, and one present in B alone to B.
    if (record.folders.size() >= 2 || hasMirror) {
        for (const std::wstring& text : record.folders) {
            const std::wstring folder = normaliseMountPath(text.c_str(), true);
            if (!ExistsBeneath(folder, rest))
                continue;
            // A directory is not copied: it resolves in the folder where it was found, even with a
            // mirror set.
            if (hasMirror && IsFileBeneath(folder, rest)) {
                CopyToMirror(folder, mirror, rest);
                return;
            }
            out.folder = folder;
            return;
        }
    }
    // New files are made in the first folder.
    out.folder = normaliseMountPath(record.folders.front().c_str(), true);
}

struct FolderSnapshot {
    std::wstring specifier;
    std::vector<std::wstring> folders;
};

// Entries keep the table's order, which fixes the order of the lines in describeMounts and of the
// search in nativeToVirtualPath.
std::vector<FolderSnapshot> SnapshotTable()
{
    Util::MutexLock lock(nativeMountMutex());
    std::vector<FolderSnapshot> snapshot;
    for (const auto& [specifier, record] : Table())
        snapshot.push_back({specifier, record.folders});
    return snapshot;
}

} // namespace

// "/a;;/b;" adds "/a" and "/b". The last part ends at the end of the text, and the step to end + 1
// then passes all.size() and ends the loop.
void NativeMount::addFolders(const wchar_t* text)
{
    if (!text)
        return;
    const std::wstring all(text);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(L';', start);
        if (end == std::wstring::npos)
            end = all.size();
        if (end > start)
            folders.push_back(all.substr(start, end - start));
        start = end + 1;
    }
}

void NativeMount::clear()
{
    folders.clear();
    mirrorPath.clear();
}

// The normaliser resolves a dot segment only between separators, so the text gets one
// at each end (a relative text starts from the current folder or the root) and the
// trailing one comes off again.
std::wstring normaliseMountPath(const wchar_t* text, bool makeAbsolute)
{
    std::wstring path(text ? text : L"");
    // With makeAbsolute false, "a/./b" is "/a/./b/" before the normaliser and "/a/b" after it. A
    // text that already starts with either separator gets nothing in front.
    if (path.empty() || (path[0] != L'/' && path[0] != L'\\'))
        path = (makeAbsolute ? CuMakePath(L".", true, L'/') : std::wstring()) + L'/' + path;
    path += L'/';
    return CuMakePath(path, false, L'/');
}

bool nativePathUnder(const std::wstring& path, const std::wstring& folder, std::wstring& rest)
{
    if (folder.empty() || path.compare(0, folder.size(), folder) != 0)
        return false;
    // A folder such as "/" ends in its own separator, so the rest starts right after it and the
    // separator test below does not apply.
    if (folder.back() == L'/') {
        rest = path.substr(folder.size());
        return true;
    }
    if (path.size() == folder.size()) {
        rest.clear();
        return true;
    }
    // Keeps "/srv/site2/x" from counting as inside "/srv/site". The index is in range, because a
    // path shorter than the folder has failed the comparison and an equal one has returned.
    if (path[folder.size()] != L'/')
        return false;
    rest = path.substr(folder.size() + 1);
    return true;
}

Util::Mutex& nativeMountMutex()
{
    static auto* mutex = new Util::Mutex();
    return *mutex;
}

NativeMount& getNativeMount(const wchar_t* specifier)
{
    Util::MutexLock lock(nativeMountMutex());
    // std::map keeps its elements in place, so the reference stays valid after the lock is
    // released and while other specifiers are added. The lock covers the lookup, not what the
    // caller then does with the record.
    return Table()[std::wstring(specifier ? specifier : L"")];
}

void mountNative(const wchar_t* specifier, const wchar_t* folderText, bool writable, bool executable)
{
    if (!specifier)
        return;
    {
        Util::MutexLock lock(nativeMountMutex());
        // getNativeMount takes the mutex a second time, which needs it to be recursive. Holding it
        // over the clearing and the refill keeps a resolving thread from seeing a half-filled
        // list.
        NativeMount& record = getNativeMount(specifier);
        record.clear();
        record.addFolders(folderText);
    }
    mountWithFlags(virtualNativeKind(), specifier, writable, executable);
}

std::wstring NativeTarget::native() const
{
    if (rest.empty())
        return folder;
    return CuPath(folder, L'/', true).AppendPathComponent(rest).GetText();
}

bool ownerOnlySpecifier(const std::wstring& specifier) { return specifier == L"temp"; }

bool resolveNativeTarget(const wchar_t* virtualPath, NativeTarget& out)
{
    out = NativeTarget();
    const wchar_t* text = virtualPath ? virtualPath : L"";
    const wchar_t* after = CuSkipSpecifier(text);
    if (!after) {
        Log::Warning(L"VirtualFileSystem::resolveNativePath got path %ls with no specifier.", text);
        return false;
    }
    // The pointer is just past the separator, so "temp:a/b" gives the specifier "temp" and leaves
    // "a/b".
    const std::wstring specifier(text, after - 1);
    // Held to the end because ResolveInRecord reads the record by reference; a mirror copy
    // therefore makes other resolutions wait.
    Util::MutexLock lock(nativeMountMutex());
    auto found = Table().find(specifier);
    if (found == Table().end() || found->second.folders.empty())
        return false;
    // Resolves every dot segment and refuses a climb above the folder.
    const std::wstring rest = normaliseMountPath(after, false);
    const size_t start = rest.find_first_not_of(L'/');
    ResolveInRecord(found->second, start == std::wstring::npos ? std::wstring() : rest.substr(start), out);
    out.ownerOnly = ownerOnlySpecifier(specifier);
    return true;
}

const wchar_t* resolveNativePath(const wchar_t* virtualPath, std::wstring& out)
{
    out.clear();
    NativeTarget target;
    if (!resolveNativeTarget(virtualPath, target))
        return nullptr;
    out = target.native();
    return out.c_str();
}

void describeMounts(std::wstring& out)
{
    out.clear();
    const std::vector<FolderSnapshot> snapshot = SnapshotTable();
    size_t width = 0;
    for (const FolderSnapshot& entry : snapshot)
        width = std::max(width, entry.specifier.size());
    for (const FolderSnapshot& entry : snapshot) {
        std::wstring joined;
        for (const std::wstring& folder : entry.folders) {
            if (!joined.empty())
                joined += L';';
            joined += folder;
        }
        WStringAppendFormat(out, L"%-*ls: %ls\n", static_cast<int>(width), entry.specifier.c_str(), joined.c_str());
    }
}

const wchar_t* nativeToVirtualPath(const wchar_t* nativePath, std::wstring& out, bool writableOnly)
{
    out.clear();
    if (!nativePath)
        return nullptr;
    const std::wstring path = normaliseMountPath(nativePath, false);
    // The first match wins, not the longest folder: if "a" on "/srv" comes before "b" on "/srv/x",
    // then "/srv/x/f" becomes "a:x/f".
    for (const FolderSnapshot& entry : SnapshotTable()) {
        if (writableOnly && !isWritable(entry.specifier.c_str()))
            continue;
        for (const std::wstring& folder : entry.folders) {
            std::wstring rest;
            if (!nativePathUnder(path, normaliseMountPath(folder.c_str(), false), rest))
                continue;
            out = entry.specifier + L':' + rest;
            return out.c_str();
        }
    }
    return nullptr;
}

// A record without folders gives true and an empty list, whereas resolution fails for it.
bool nativeMountFolders(const wchar_t* specifier, std::vector<std::wstring>& out)
{
    out.clear();
    if (!specifier)
        return false;
    Util::MutexLock lock(nativeMountMutex());
    auto found = Table().find(std::wstring(specifier));
    if (found == Table().end())
        return false;
    out = found->second.folders;
    return true;
}

std::vector<std::wstring> nativeMountRoots(const wchar_t* specifier)
{
    std::vector<std::wstring> roots;
    Util::MutexLock lock(nativeMountMutex());
    auto found = Table().find(std::wstring(specifier ? specifier : L""));
    if (found == Table().end())
        return roots;
    std::vector<std::wstring> texts;
    if (!found->second.mirrorPath.empty())
        texts.push_back(found->second.mirrorPath);
    texts.insert(texts.end(), found->second.folders.begin(), found->second.folders.end());
    for (const std::wstring& text : texts) {
        try {
            roots.push_back(normaliseMountPath(text.c_str(), true));
        } catch (const Util::BaseException&) {
            // A folder text that does not normalise holds nothing a walk could reach.
        }
    }
    return roots;
}

} // namespace VirtualFileSystem

extern "C" int32_t OxSDK_FileSysGetMountPath(wchar_t** out, const wchar_t* specifier, int32_t index)
{
    return Util::GuardValue<int32_t>(0, [&]() -> int32_t {
        // A negative index is refused before the cast to size_t below, which would turn it into a
        // huge number.
        if (!out || !specifier || index < 0)
            return 0;
        Util::MutexLock lock(VirtualFileSystem::nativeMountMutex());
        auto& table = VirtualFileSystem::Table();
        auto found = table.find(std::wstring(specifier));
        if (found == table.end() || static_cast<size_t>(index) >= found->second.folders.size())
            return 0;
        *out = HostHeapWcsDup(found->second.folders[static_cast<size_t>(index)].c_str());
        return *out ? 1 : 0;
    });
}
