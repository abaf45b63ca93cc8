// The kind and mount tables, qualifying and resolution.
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/MallocHolder.h"
#include "pixmill/foundation/SharedMutex.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VfsPathText.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>

namespace VirtualFileSystem {

namespace {

using KindMap = std::map<std::wstring, FileSystemKind*, StringDictLess>;
using MountMap = std::map<std::wstring, CountedPtr<FileSystemMount>, StringDictLess>;

// Hot folders and devices mount while requests resolve, so the tables are guarded by
// a reader/writer lock; resolution only reads.
struct Registry {
    Util::SharedMutex lock;
    // Plain pointers: the tables do not own kind records, so a record must stay valid until
    // removeKind takes it out or a kind of the same name replaces it.
    KindMap kinds GUARDED_BY(lock);
    // Holds just the kinds with a non-empty alternate name. An entry here is a second pointer to
    // the same record, so removing a kind has to clear both tables.
    KindMap kindsByAltName GUARDED_BY(lock);
    MountMap mounts GUARDED_BY(lock);
};

// Made on first use and never destroyed: kinds may be looked up while static objects
// of other modules are torn down.
Registry& TheRegistry()
{
    static Registry* registry = new Registry();
    return *registry;
}

bool HasText(const wchar_t* text) { return text && *text; }

// Kept outside the registry and its lock, so a lookup can read it after letting the reader lock
// go.
std::atomic<LookupMissHook> g_missHook{nullptr};

// Whether the hook had a look (the lookup is then worth making again).
bool AskMissHook(char what, const wchar_t* name)
{
    // Loaded once into a local, so the null test and the call see the same hook even if
    // setLookupMissHook swaps it in between.
    LookupMissHook hook = g_missHook.load(std::memory_order_acquire);
    if (!hook || !HasText(name))
        return false;
    // Runs with no registry lock held. The hook is expected to register kinds or mounts, which
    // takes the writer lock and would deadlock under a reader lock of this thread.
    hook(what, name);
    return true;
}

// The caller holds the writer lock. initRegistry uses this instead of registerKind, which would
// enter the same call_once again from inside it.
void RegisterKindUnlocked(Registry& registry, FileSystemKind* kind) REQUIRES(registry.lock)
{
    registry.kinds.insert_or_assign(std::wstring(kind->name), kind);
    if (HasText(kind->altName))
        registry.kindsByAltName.insert_or_assign(std::wstring(kind->altName), kind);
}

Registry& InitializedRegistry()
{
    initRegistry();
    return TheRegistry();
}

FileSystemKind* FindIn(const KindMap& map, const wchar_t* name)
{
    if (!name)
        return nullptr;
    // Searching with a view works because StringDictLess compares views with stored strings
    // directly, so no temporary key is built. The caller holds the lock.
    auto found = map.find(std::wstring_view(name));
    return found == map.end() ? nullptr : found->second;
}

// "true"/"yes" and "false"/"no" without case, else a number in C notation.
bool FlagValue(const wchar_t* value)
{
    if (!value)
        return false;
    if (CuCompareNoCase(value, L"true") == 0 || CuCompareNoCase(value, L"yes") == 0)
        return true;
    if (CuCompareNoCase(value, L"false") == 0 || CuCompareNoCase(value, L"no") == 0)
        return false;
    // Base 0 accepts decimal, 0x and leading-zero octal. Any non-zero number is true, "-1"
    // included; text that does not start with a number, such as "on", gives 0 and so false.
    return std::wcstol(value, nullptr, 0) != 0;
}

bool FlagKey(StringDict* properties, const wchar_t* key) { return FlagValue(StringDictGet(properties, key, nullptr)); }

// Own entries first, then the fallback chain; nearer entries win.
void CopyAllEntries(StringDict* from, StringDict* to)
{
    // Captures nothing, so it can be passed as a plain function pointer; the target dictionary
    // travels in context. The Contains test is what makes the first value visited win: "paths" =
    // "a" in the dictionary itself and "b" in its fallback copies "a".
    auto visit = [](const wchar_t* key, const wchar_t* value, void* context) {
        auto* target = static_cast<StringDict*>(context);
        if (!StringDictContains(target, key))
            StringDictSet(target, key, value);
    };
    StringDictForEach(from, visit, to);
    if (from->link && from->link->iterate)
        from->link->iterate(from->link, visit, to);
}

// The call dictionary's fallback: a standard link to the mount's properties that also
// holds a counted reference to the mount, so the properties outlive a re-mount that
// happens while the call is in progress.
struct MountLink {
    // Must stay the first member: the dictionary knows just this link, and ReleaseMountLink casts
    // its address back to the whole MountLink.
    StringDictLink link;
    // A pointer to a counted pointer, because the struct comes from calloc and no member
    // constructor or destructor runs for it.
    CountedPtr<FileSystemMount>* mount;
};

// Gives up the reference to the mount, which may be the last one and then destroys the record with
// its properties. The struct itself is not freed here, and the nulled pointer makes a second call
// do nothing.
void ReleaseMountLink(StringDictLink* link)
{
    auto* own = reinterpret_cast<MountLink*>(link);
    delete own->mount;
    own->mount = nullptr;
}

// Builds an empty dictionary for one call. Values the kind sets land in it, while lookups that
// miss fall through the link to the mount's own properties. The holders clean up whatever was made
// if a later step throws.
StringDict* NewCallProperties(const CountedPtr<FileSystemMount>& mount)
{
    std::unique_ptr<StringDict, decltype(&StringDictFree)> call(StringDictNew(1), StringDictFree);
    MallocHolder<StringDictLink> standard(StringDictNewLink(mount->properties));
    MallocHolder<MountLink> own(static_cast<MountLink*>(std::calloc(1, sizeof(MountLink))));
    if (!call || !standard || !own)
        throw Util::BaseException(L"Out of memory resolving %ls", mount->specifier.c_str());
    own.get()->link = *standard.get();
    // Has to follow the struct copy above, which would otherwise put the standard release function
    // back and leave the mount reference held.
    own.get()->link.release = ReleaseMountLink;
    own.get()->mount = new CountedPtr<FileSystemMount>(mount);
    // Ownership of the link passes to the dictionary as the last step, once nothing more can
    // throw.
    call->link = &own.release()->link;
    return call.release();
}

bool ChangesFile(const wchar_t* mode)
{
    if (!mode)
        return false;
    // The second character is read only after an 'r', so an empty mode stops at its terminator.
    // "r+b" counts as changing, "rb" does not.
    return mode[0] == L'a' || mode[0] == L'w' || (mode[0] == L'r' && mode[1] == L'+');
}

} // namespace

// ---- Mount record -------------------------------------------------------------------

FileSystemMount::FileSystemMount(FileSystemKind* kind_, std::wstring specifier_, bool writable_, bool executable_)
    : kind(kind_), specifier(std::move(specifier_)), properties(StringDictNew(1)), writable(writable_),
      executable(executable_)
{
}

// Runs when the last counted reference goes, which can be well after the mount left the table if
// an operation was still using it.
FileSystemMount::~FileSystemMount() { StringDictFree(properties); }

// ---- Kinds --------------------------------------------------------------------------

void initRegistry()
{
    static std::once_flag once;
    // Threads arriving during the first call wait here until the built-in kinds are in place. The
    // body uses TheRegistry directly, since InitializedRegistry would re-enter this call_once.
    std::call_once(once, [] {
        Registry& registry = TheRegistry();
        Util::WriterLock guard(registry.lock);
        // The foundation's own kinds, in this order; a new built-in kind adds its call here.
        RegisterKindUnlocked(registry, builtInNativeKind());
        RegisterKindUnlocked(registry, virtualNativeKind());
        RegisterKindUnlocked(registry, cacheKind());
        RegisterKindUnlocked(registry, memFsKind());
        // Stored straight into the table because mountWithFlags would also come back through
        // initRegistry. Executable keeps its default, false.
        registry.mounts.insert_or_assign(std::wstring(L"mem"), MakeCounted<FileSystemMount>(memFsKind(), L"mem", true));
    });
}

void registerKind(FileSystemKind* kind)
{
    if (!kind || !kind->name)
        return;
    // Initialising first matters: a caller's kind named like a built-in one then replaces it,
    // instead of being overwritten by a later initRegistry.
    Registry& registry = InitializedRegistry();
    Util::WriterLock guard(registry.lock);
    RegisterKindUnlocked(registry, kind);
}

namespace {

// The table is passed as a member pointer so that it is touched only once the lock is held. The
// lock ends on return, so the result is valid just as long as the record's owner keeps it.
FileSystemKind* FindKindIn(KindMap Registry::*table, const wchar_t* name)
{
    Registry& registry = InitializedRegistry();
    Util::ReaderLock guard(registry.lock);
    return FindIn(registry.*table, name);
}

} // namespace

// Passing null turns the hook off. The release store pairs with the acquire load in AskMissHook,
// so whatever the setter prepared beforehand is visible to the hook.
void setLookupMissHook(LookupMissHook hook) { g_missHook.store(hook, std::memory_order_release); }

FileSystemKind* findKind(const wchar_t* name)
{
    FileSystemKind* kind = FindKindIn(&Registry::kinds, name);
    // A hit returns at once without asking the hook, and so does a null or empty name, with null.
    // Otherwise the second search decides, and it may still find nothing.
    return kind || !AskMissHook('k', name) ? kind : FindKindIn(&Registry::kinds, name);
}

FileSystemKind* findKindByAltName(const wchar_t* altName)
{
    FileSystemKind* kind = FindKindIn(&Registry::kindsByAltName, altName);
    return kind || !AskMissHook('k', altName) ? kind : FindKindIn(&Registry::kindsByAltName, altName);
}

void removeKind(const wchar_t* name)
{
    Registry& registry = InitializedRegistry();
    Util::WriterLock guard(registry.lock);
    // Searches the table directly rather than through findKind, so removing an unknown name does
    // not make the miss hook load a device. The lock is held from here to the last erase.
    FileSystemKind* kind = FindIn(registry.kinds, name);
    if (!kind) {
        guard.Unlock();
        Log::Warning(L"Remove file system for %ls failed: not found.", name ? name : L"");
        return;
    }
    Log::Info(L"Removing file system %ls", name);
    if (HasText(kind->altName)) {
        auto alt = registry.kindsByAltName.find(std::wstring_view(kind->altName));
        // Another kind may have registered the same alternate name since; the entry then belongs
        // to that kind and stays.
        if (alt != registry.kindsByAltName.end() && alt->second == kind)
            registry.kindsByAltName.erase(alt);
    }
    // The search cannot miss, as the kind was found under this same lock. Its mounts go before the
    // lock is released, so no lookup sees a mount whose kind is already gone from the table.
    registry.kinds.erase(registry.kinds.find(std::wstring_view(name)));
    // Mounts on the kind would call into a device that is about to unload.
    std::erase_if(registry.mounts, [kind](const auto& entry) { return entry.second->kind == kind; });
}

// ---- Mounts -------------------------------------------------------------------------

bool mount(FileSystemKind* kind, const wchar_t* specifier, StringDict* properties, const wchar_t* extra)
{
    if (!kind || !specifier)
        return false;
    // Called without the lock, so the kind may use the registry here. A kind without this
    // operation accepts the mount and keeps no properties.
    int32_t flags = kind->prepareMount ? kind->prepareMount(specifier, properties, extra) : 0;
    if (flags & FILE_SYSTEM_MOUNT_REFUSE)
        return false;
    // The record is filled in completely before it enters the table, so other threads never see it
    // with its flags half set.
    auto record = MakeCounted<FileSystemMount>(kind, specifier);
    if (properties) {
        // Either spelling is enough: "writable" = "yes" alone makes the mount writable, even
        // beside "writeable" = "no".
        record->writable = FlagKey(properties, L"writeable") || FlagKey(properties, L"writable");
        record->executable = FlagKey(properties, L"executable");
        // Without this flag the record's dictionary stays empty, though the writable and
        // executable flags were still taken from the properties.
        if (flags & FILE_SYSTEM_MOUNT_KEEP_PROPERTIES)
            CopyAllEntries(properties, record->properties);
    }
    {
        // The block ends the lock before the kind is told, so its mounted operation can look up
        // the new mount or add others without deadlocking.
        Registry& registry = InitializedRegistry();
        Util::WriterLock guard(registry.lock);
        // A re-mount drops just the table's reference to the old record; operations that hold
        // their own finish on the old flags and properties.
        registry.mounts.insert_or_assign(std::wstring(specifier), std::move(record));
    }
    if (kind->mounted)
        kind->mounted(specifier);
    return true;
}

void mountWithFlags(FileSystemKind* kind, const wchar_t* specifier, bool writable, bool executable)
{
    if (!kind || !specifier)
        return;
    auto record = MakeCounted<FileSystemMount>(kind, specifier, writable, executable);
    Registry& registry = InitializedRegistry();
    Util::WriterLock guard(registry.lock);
    registry.mounts.insert_or_assign(std::wstring(specifier), std::move(record));
}

namespace {

CountedPtr<FileSystemMount> FindMountIn(Registry& registry, const wchar_t* specifier)
{
    Util::ReaderLock guard(registry.lock);
    auto found = registry.mounts.find(std::wstring_view(specifier));
    // The counted pointer is copied while the lock is held, so a re-mount right afterwards cannot
    // free the record the caller receives.
    return found == registry.mounts.end() ? CountedPtr<FileSystemMount>() : found->second;
}

} // namespace

CountedPtr<FileSystemMount> findMount(const wchar_t* specifier)
{
    if (!specifier)
        return {};
    Registry& registry = InitializedRegistry();
    CountedPtr<FileSystemMount> mount = FindMountIn(registry, specifier);
    // Same pattern as findKind, with 'm' for the hook: both searches lock for themselves and the
    // hook runs between them, unlocked.
    return mount || !AskMissHook('m', specifier) ? mount : FindMountIn(registry, specifier);
}

bool isWritable(const wchar_t* specifier)
{
    CountedPtr<FileSystemMount> record = findMount(specifier);
    if (!record) {
        Log::Info(L"Attempt to get writable property for non-existent file system %ls", specifier ? specifier : L"");
        return false;
    }
    return record->writable;
}

std::vector<std::wstring> writableNativeFolders()
{
    // Specifiers and kinds are copied out under the lock, and the folders are looked up after it
    // is released, so nativeMountRoots is free to use the registry.
    std::vector<std::pair<std::wstring, FileSystemKind*>> writable;
    {
        Registry& registry = InitializedRegistry();
        Util::ReaderLock guard(registry.lock);
        for (const auto& [specifier, record] : registry.mounts) {
            if (record->writable)
                writable.emplace_back(specifier, record->kind);
        }
    }
    std::vector<std::wstring> folders;
    for (const auto& [specifier, kind] : writable) {
        // Comparing pointers is enough because each built-in kind function returns the same record
        // on every call. Duplicates are kept: two writable mounts on this kind give "/" twice.
        if (kind == builtInNativeKind())
            folders.emplace_back(L"/");
        else if (kind == virtualNativeKind())
            for (std::wstring& root : nativeMountRoots(specifier.c_str()))
                folders.push_back(std::move(root));
    }
    return folders;
}

// ---- Paths --------------------------------------------------------------------------

const wchar_t* defaultSpecifierForMode(const wchar_t* mode)
{
    if (!mode)
        return L"read";
    if (mode[0] == L'a' || mode[0] == L'w' || (mode[0] == L'r' && mode[1] == L'+'))
        return L"write";
    return L"read";
}

const wchar_t* resolutionSpecifierForMode(const wchar_t* mode)
{
    return mode && (mode[0] == L'a' || mode[0] == L'w') ? L"write" : L"read";
}

int32_t modeCode(const wchar_t* mode)
{
    if (!mode)
        return 0;
    // The first character is tested before the second is read, so an empty mode is not read past
    // its end. Example: "w+b" has the plus and gives 4, "rb" gives 1.
    bool plus = mode[0] && mode[1] == L'+';
    switch (mode[0]) {
    case L'r':
        return plus ? 2 : 1;
    case L'w':
        return plus ? 4 : 3;
    case L'a':
        return plus ? 6 : 5;
    default:
        return 0;
    }
}

// The path must not point into out: out is overwritten before the rest of the path is copied.
const std::wstring& qualifyPath(const wchar_t* path, const wchar_t* defaultSpecifier, bool strip, std::wstring& out)
{
    const wchar_t* text = path ? path : L"";
    const wchar_t* rest = CuSkipSpecifier(text);
    std::wstring restText;
    if (rest && !strip) {
        // The length includes the colon. For "mem:/a/../b", out becomes "mem:" and the rest
        // "/a/../b", which SafeRest turns into "/b", giving "mem:/b".
        out.assign(text, rest - text);
        restText = rest;
    } else {
        // Also taken when strip replaces a specifier the path has: "mem:/x" with default "write"
        // becomes "write:/x". A null default leaves an empty specifier before the colon.
        out.assign(defaultSpecifier ? defaultSpecifier : L"");
        out.push_back(L':');
        if (!rest)
            rest = text;
        // "a.txt" with default "read" becomes "read:/a.txt". An empty rest gets no slash, so an
        // empty path gives just "read:".
        if (*rest && *rest != L'/' && *rest != L'\\')
            restText.push_back(L'/');
        restText.append(rest);
    }
    // May throw, and out then holds only the specifier and colon.
    out.append(SafeRest(restText));
    return out;
}

wchar_t* qualifyPathDup(const wchar_t* path, const wchar_t* defaultSpecifier, bool strip)
{
    std::wstring out;
    return HostHeapWcsDup(qualifyPath(path, defaultSpecifier, strip, out).c_str());
}

namespace {

// Resolution into a counted mount reference; the public resolve and the operations
// share it.
ErrorCode ResolveMount(const wchar_t* path, const wchar_t* mode, CountedPtr<FileSystemMount>& out)
{
    const wchar_t* text = path ? path : L"";
    const wchar_t* rest = CuSkipSpecifier(text);
    // rest points just behind the colon, so one more character comes off: for "mem:/a" the length
    // is 4 - 1 = 3, giving "mem".
    std::wstring specifier =
        rest ? std::wstring(text, rest - 1 - text) : std::wstring(resolutionSpecifierForMode(mode));
    // Checked before the mount lookup, so a path such as "mem:/../x" is refused without asking the
    // miss hook. It answers a code here, where qualifyPath would throw, and out stays empty.
    if (!RestStaysInRoot(rest ? rest : text))
        return kErrDotDotInPath;
    out = findMount(specifier.c_str());
    if (!out) {
        Log::Info(L"No file system found matching %ls", text);
        return kErrUndefinedFileSystem;
    }
    // out stays set on this error, which lets resolve still report the mount's flags. "r+" without
    // a specifier looks up "read" yet needs that mount to be writable.
    if (ChangesFile(mode) && !out->writable)
        return kErrReadOnlyFileSystem;
    return kErrNone;
}

} // namespace

ErrorCode resolve(const wchar_t* path, const wchar_t* mode, FileSystemKind** kind, StringDict** properties,
                  bool* writable, bool* executable)
{
    // Cleared first, so after any failure the caller holds null and has nothing to free.
    if (properties)
        *properties = nullptr;
    CountedPtr<FileSystemMount> record;
    ErrorCode code = ResolveMount(path, mode, record);
    // Tests the record, not the code: a read-only refusal still fills in both flags, while a
    // climbing path or a missing mount leaves them untouched.
    if (record) {
        if (writable)
            *writable = record->writable;
        if (executable)
            *executable = record->executable;
    }
    if (code != kErrNone)
        return code;
    if (properties)
        *properties = NewCallProperties(record);
    // The local reference ends on return, so a caller that needs the mount to outlive a re-mount
    // must ask for the properties too.
    if (kind)
        *kind = record->kind;
    return kErrNone;
}

} // namespace VirtualFileSystem
