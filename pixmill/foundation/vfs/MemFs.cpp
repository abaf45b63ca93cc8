// The memory tree, its kind record and the temporary native copies under "temp:/mem/".
#include "pixmill/foundation/vfs/MemFs.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/Mutex.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuDir.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/vfs/NativePlace.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "sdk/glue/TempNames.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace MemFs {

namespace {

// The last component of a path and the components above it.
struct SplitPath {
    std::vector<std::wstring> parents;
    std::wstring name; // empty: the root
    std::wstring normalised;
};

const wchar_t* WithoutSpecifier(const wchar_t* path)
{
    const wchar_t* rest = CuSkipSpecifier(path);
    return rest ? rest : path;
}

SplitPath Split(const wchar_t* path)
{
    SplitPath out;
    out.normalised = CuMakePath(WithoutSpecifier(path), false, L'\\');
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (start <= out.normalised.size()) {
        size_t end = out.normalised.find(L'\\', start);
        if (end == std::wstring::npos)
            end = out.normalised.size();
        if (end > start)
            parts.emplace_back(out.normalised, start, end - start);
        start = end + 1;
    }
    if (!parts.empty() && !out.normalised.empty() && out.normalised.back() != L'\\') {
        out.name = std::move(parts.back());
        parts.pop_back();
    }
    out.parents = std::move(parts);
    return out;
}

Node& Root()
{
    static Node* root = new Node(Node::kDirectory, nullptr);
    return *root;
}

// Under the tree mutex: the folder that holds the split path's last component.
Node* ParentOf(const SplitPath& split) REQUIRES(TreeMutex())
{
    Node* node = &Root();
    for (const std::wstring& part : split.parents) {
        node = node->FindChild(part);
        if (!node)
            return nullptr;
    }
    return node->kind == Node::kDirectory ? node : nullptr;
}

Node* LookupUnlocked(const SplitPath& split, bool create) REQUIRES(TreeMutex())
{
    Node* parent = ParentOf(split);
    if (!parent)
        return nullptr;
    if (split.name.empty())
        return split.parents.empty() ? &Root() : parent;
    Node* node = parent->FindChild(split.name);
    if (!node && create)
        node = parent->AddChild(split.name, Node::kFile);
    return node;
}

void AddToOpenCounts(Node* node, int32_t delta) REQUIRES(TreeMutex())
{
    for (; node; node = node->parent)
        node->openCount += delta;
}

bool Removable(const Node* node) REQUIRES(TreeMutex()) { return node && node->parent && node->openCount == 0; }

} // namespace

Node::Node(int32_t kind_, Node* parent_)
    : kind(kind_), created(static_cast<int64_t>(std::time(nullptr))), modified(created), lock(kind_ == kFile),
      parent(parent_)
{
}

Node* Node::FindChild(const std::wstring& name)
{
    if (kind != kDirectory)
        return nullptr;
    auto found = children.find(name);
    return found == children.end() ? nullptr : found->second.get();
}

Node* Node::AddChild(const std::wstring& name, int32_t childKind)
{
    if (kind != kDirectory)
        return nullptr;
    auto& slot = children[name];
    if (!slot)
        slot = std::make_unique<Node>(childKind, this);
    return slot.get();
}

bool Node::RemoveChild(const std::wstring& name)
{
    auto found = children.find(name);
    if (found == children.end() || !found->second->children.empty())
        return false;
    children.erase(found);
    return true;
}

std::unique_ptr<Node> Node::DetachChild(const std::wstring& name)
{
    auto found = children.find(name);
    if (found == children.end())
        return nullptr;
    std::unique_ptr<Node> node = std::move(found->second);
    children.erase(found);
    return node;
}

Util::Mutex& TreeMutex()
{
    static Util::Mutex* mutex = new Util::Mutex();
    return *mutex;
}

Node* Lookup(const wchar_t* path, bool create)
{
    SplitPath split = Split(path);
    Util::MutexLock guard(TreeMutex());
    return LookupUnlocked(split, create);
}

Node* MakeDirectories(const wchar_t* path)
{
    SplitPath split = Split(path);
    if (!split.name.empty())
        split.parents.push_back(split.name);
    Util::MutexLock guard(TreeMutex());
    Node* node = &Root();
    for (const std::wstring& part : split.parents) {
        Node* next = node->AddChild(part, Node::kDirectory);
        if (!next)
            throw Util::BaseException(L"Could not create directory '%ls'", part.c_str());
        node = next;
    }
    return node;
}

bool RemoveFile(const wchar_t* path)
{
    SplitPath split = Split(path);
    if (split.name.empty())
        return false;
    Util::MutexLock guard(TreeMutex());
    Node* node = LookupUnlocked(split, false);
    return Removable(node) && node->parent->RemoveChild(split.name);
}

bool Rename(const wchar_t* from, const wchar_t* to)
{
    SplitPath source = Split(from);
    SplitPath target = Split(to);
    if (source.name.empty() || target.name.empty())
        return false;
    Util::MutexLock guard(TreeMutex());
    Node* node = LookupUnlocked(source, false);
    Node* folder = ParentOf(target);
    if (!Removable(node) || !folder || folder->FindChild(target.name))
        return false;
    // A folder moved below itself would leave the tree with nothing holding it.
    for (Node* above = folder; above; above = above->parent)
        if (above == node)
            return false;
    std::unique_ptr<Node> moved = node->parent->DetachChild(source.name);
    moved->parent = folder;
    folder->children.emplace(target.name, std::move(moved));
    return true;
}

ErrorCode ConsumeFile(const wchar_t* path, Util::Blob* out)
{
    if (!path)
        return kErrFilenameNotSpecified;
    if (!out)
        return kErrParameterBad;
    try {
        SplitPath split = Split(path);
        Util::MutexLock guard(TreeMutex());
        Node* node = split.name.empty() ? nullptr : LookupUnlocked(split, false);
        if (!Removable(node) || node->kind != Node::kFile)
            return kErrCantOpenFile;
        std::unique_ptr<Node> detached = node->parent->DetachChild(split.name);
        out->Swap(detached->data); // out's former bytes go with the node
        return kErrNone;
    } catch (const Util::BaseException&) {
        return kErrCantOpenFile;
    }
}

} // namespace MemFs

// ---- The kind -------------------------------------------------------------------------

namespace VirtualFileSystem {

namespace {

using MemFs::Node;

struct MemFsHandle {
    Node* node;
    std::wstring path;
    int32_t mode;
    uint64_t position;
};

MemFsHandle* StateOf(PiffHandle* handle) { return handle ? static_cast<MemFsHandle*>(handle->kindPrivate) : nullptr; }

// A path the tree cannot take ("Illegal path") answers like a missing one.
template <class T, class Body>
T Guarded(T failure, Body&& body)
{
    try {
        return body();
    } catch (const Util::BaseException&) {
        return failure;
    }
}

int32_t Open(PiffHandle* handle, const wchar_t* path, const wchar_t* mode, StringDict*)
{
    if (!path)
        return kErrFilenameNotSpecified;
    if (!handle)
        return kErrParameterBad;
    int32_t code = modeCode(mode);
    bool reading = code == 1 || code == 2;
    Node* node = nullptr;
    try {
        MemFs::SplitPath split = MemFs::Split(path);
        Util::MutexLock guard(MemFs::TreeMutex());
        node = MemFs::LookupUnlocked(split, !reading);
        if (!node)
            return reading ? kErrFileNotFound : kErrCantOpenFile;
        // A folder cannot be opened; it is refused before anything is counted.
        if (node->kind != Node::kFile)
            return kErrCantOpenFile;
        MemFs::AddToOpenCounts(node, 1);
    } catch (const Util::BaseException&) {
        return kErrCantOpenFile;
    }
    try {
        // The tree mutex is not held while waiting, so other tree operations go on.
        if (code == 1)
            node->lock.ReadLock();
        else
            node->lock.WriteLock();
    } catch (const Util::BaseException&) {
        Util::MutexLock guard(MemFs::TreeMutex());
        MemFs::AddToOpenCounts(node, -1);
        return kErrCantOpenFile;
    }
    // Emptied only once this handle holds the file alone, so no reader sees it shrink.
    if (code == 3 || code == 4) {
        Util::Blob empty(MemFs::kBlockSize);
        node->data.Swap(empty);
        node->size = 0;
    }
    uint64_t position = code == 5 || code == 6 ? static_cast<uint64_t>(node->data.GetLength()) : 0;
    handle->kindPrivate = new MemFsHandle{node, path, code, position};
    return kErrNone;
}

int32_t Close(PiffHandle* handle)
{
    MemFsHandle* state = StateOf(handle);
    if (!state)
        return kErrNone;
    int32_t result = Guarded<int32_t>(kErrFileNotFound, [&] {
        state->node->lock.Unlock();
        return static_cast<int32_t>(kErrNone);
    });
    {
        Util::MutexLock guard(MemFs::TreeMutex());
        MemFs::AddToOpenCounts(state->node, -1);
    }
    delete state;
    handle->kindPrivate = nullptr;
    return result;
}

size_t Read(void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    MemFsHandle* state = StateOf(handle);
    if (!state || !buffer || itemSize == 0)
        return 0;
    Util::Blob& data = state->node->data;
    uint64_t length = static_cast<uint64_t>(data.GetLength());
    if (state->position >= length)
        return 0;
    uint64_t wanted = count > UINT64_MAX / itemSize ? UINT64_MAX : static_cast<uint64_t>(itemSize) * count;
    uint64_t bytes = std::min(length - state->position, wanted);
    std::memcpy(buffer, data.GetData() + state->position, bytes);
    state->position += bytes;
    return static_cast<size_t>(bytes / itemSize);
}

size_t Write(const void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    MemFsHandle* state = StateOf(handle);
    // A handle opened for reading shares the file with other readers: it never writes.
    if (!state || state->mode == 1 || !buffer || itemSize == 0 || count == 0)
        return 0;
    if (count > static_cast<size_t>(INT64_MAX) / itemSize)
        return 0;
    uint64_t bytes = static_cast<uint64_t>(itemSize) * count;
    if (state->position > static_cast<uint64_t>(INT64_MAX) - bytes)
        return 0;
    Util::Blob& data = state->node->data;
    uint64_t end = state->position + bytes;
    if (end > static_cast<uint64_t>(data.GetLength())) {
        try {
            data.SetLength(static_cast<int64_t>(end));
        } catch (const Util::BaseException&) {
            return 0;
        }
        state->node->size = static_cast<int64_t>(end);
    }
    std::memcpy(data.GetData() + state->position, buffer, bytes);
    state->position = end;
    return count;
}

int32_t Seek(PiffHandle* handle, int64_t offset, int32_t origin)
{
    MemFsHandle* state = StateOf(handle);
    if (!state)
        return kErrFileNotFound;
    int64_t length = state->node->data.GetLength();
    int64_t base = 0;
    switch (origin) {
    case 0:
        base = 0;
        break;
    case 1:
        base = static_cast<int64_t>(state->position);
        break;
    case 2:
        base = length;
        break;
    default:
        return kErrParameterBad;
    }
    // Clamped to 0 .. length; the sum is formed so that it cannot overflow.
    int64_t target =
        offset >= 0 ? (offset > length - base ? length : base + offset) : (offset < -base ? 0 : base + offset);
    state->position = static_cast<uint64_t>(target);
    return kErrNone;
}

int64_t Tell(PiffHandle* handle)
{
    MemFsHandle* state = StateOf(handle);
    return state ? static_cast<int64_t>(state->position) : 0;
}

int64_t Length(PiffHandle* handle)
{
    MemFsHandle* state = StateOf(handle);
    return state ? state->node->data.GetLength() : 0;
}

int32_t SetLength(PiffHandle* handle, int64_t length)
{
    MemFsHandle* state = StateOf(handle);
    if (!state || state->mode == 1 || length < 0)
        return kErrParameterBad;
    Util::Blob& data = state->node->data;
    int64_t old = data.GetLength();
    try {
        data.SetLength(length);
    } catch (const Util::BaseException&) {
        return kErrInsufficientMemory;
    }
    // Bytes past the old end read as zeros, never as stale memory.
    if (length > old)
        std::memset(data.GetData() + old, 0, static_cast<size_t>(length - old));
    state->node->size = length;
    return kErrNone;
}

// ---- Loans: native copies of memory files in temp: --------------------------------------
//
// Each loan gets a folder of its own, so two readers of one memory file (threads of a
// worker reading it at once) never write, read or remove each other's copy. The file
// keeps its name and extension inside that folder, for programs that look at them.
//
// temp: may be shared with other local users (a configured local.TempPath such as /tmp),
// so the loans' folder "mem" there serves only when it is this user's and no one else may
// write in it: a folder another user made first, or one others may write in, would let
// them read the copies or swap a loan's folder for their own. A folder of this process's
// own then serves ("mem-<pid>-<pid namespace>-<letters>", swept as the process's other
// names are). Every folder is made 0700 and every copy 0600 through the handle of the
// folder above it, and the loan is used through the handle of its own folder.

using VirtualFileSystem::UniqueFd;

constexpr char kLoansFolder[] = "mem";
constexpr char kOwnLoansPrefix[] = "mem-";

// Whether the open folder is this user's and no one else may write in it.
bool OwnersAlone(int folder)
{
    struct stat info {};
    return ::fstat(folder, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

UniqueFd OpenFolderBelow(int folder, const std::string& name)
{
    return UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder of the name below top, made 0700 when missing (fresh: it must be new), and
// only when it is this user's alone; others read nothing in it, so it is kept at 0700.
UniqueFd OwnFolder(int top, const std::string& name, bool fresh)
{
    if (::mkdirat(top, name.c_str(), 0700) != 0 && (fresh || errno != EEXIST))
        return {};
    UniqueFd folder = OpenFolderBelow(top, name);
    if (!folder || !OwnersAlone(folder.get()))
        return {};
    ::fchmod(folder.get(), 0700);
    return folder;
}

Util::Mutex& OwnLoansMutex()
{
    static Util::Mutex* mutex = new Util::Mutex();
    return *mutex;
}

// This process's own loans' folder while loans are out in it.
struct OwnLoans {
    std::string name;
    size_t out = 0;
};

OwnLoans& Own() REQUIRES(OwnLoansMutex())
{
    static auto* own = new OwnLoans();
    return *own;
}

// The folder that holds this process's loans in temp: (top), and its name there; a loan
// in a folder of the process's own gives it back with ReleaseOwnLoans.
UniqueFd LoansFolder(int top, std::string& name)
{
    if (UniqueFd shared = OwnFolder(top, kLoansFolder, false)) {
        name = kLoansFolder;
        return shared;
    }
    Util::MutexLock guard(OwnLoansMutex());
    OwnLoans& own = Own();
    // A name made before a fork is the parent's.
    const std::string owner = std::string(kOwnLoansPrefix) + oxsdk::TempOwnerPart() + "-";
    if (own.out > 0 && own.name.rfind(owner, 0) == 0) {
        if (UniqueFd folder = OpenFolderBelow(top, own.name); folder && OwnersAlone(folder.get())) {
            name = own.name;
            ++own.out;
            return folder;
        }
    }
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        Log::Warning(L"The folder \"mem\" in temp: is not this user's alone: copies of memory files go to a "
                     L"folder of this process's own.");
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string candidate = owner + oxsdk::RandomNamePart(oxsdk::kTempNameRandomLetters);
        if (UniqueFd folder = OwnFolder(top, candidate, true)) {
            own.name = name = candidate;
            own.out = 1;
            return folder;
        }
    }
    return {};
}

// A loan in the process's own folder is over: the folder goes with the last one out.
void ReleaseOwnLoans(int top, const std::string& name)
{
    Util::MutexLock guard(OwnLoansMutex());
    OwnLoans& own = Own();
    if (own.name != name || own.out == 0 || --own.out > 0)
        return;
    ::unlinkat(top, name.c_str(), AT_REMOVEDIR);
    own.name.clear();
}

// A memory path's components, as the names of the copy's folders and file.
bool CopyComponents(const wchar_t* path, std::vector<std::string>& out)
{
    const MemFs::SplitPath split = MemFs::Split(path);
    if (split.name.empty())
        return false;
    for (const std::wstring& part : split.parents)
        out.push_back(CuNativePath(part));
    out.push_back(CuNativePath(split.name));
    for (const std::string& part : out)
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
            return false;
    return true;
}

// The folders on the way to the copy inside its loan's folder: made (0700) or opened.
UniqueFd CopyParent(int loan, const std::vector<std::string>& components, bool make)
{
    UniqueFd folder(::fcntl(loan, F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; folder && i + 1 < components.size(); ++i) {
        if (make && ::mkdirat(folder.get(), components[i].c_str(), 0700) != 0 && errno != EEXIST)
            return {};
        folder = OpenFolderBelow(folder.get(), components[i]);
    }
    return folder;
}

bool WriteAll(int fd, const uint8_t* bytes, size_t length)
{
    while (length > 0) {
        const ssize_t wrote = ::write(fd, bytes, length);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        bytes += wrote;
        length -= static_cast<size_t>(wrote);
    }
    return true;
}

// A loan out: its folder, the folder that holds it and the copy's path inside it; when
// that is a folder of the process's own, temp: and that folder's name.
struct Loan {
    UniqueFd holder;
    std::string name;
    UniqueFd folder;
    std::vector<std::string> components;
    UniqueFd ownTop;
    std::string ownName;

    Loan() = default;
    Loan(Loan&&) = default;
    Loan& operator=(Loan&&) = default;
    // The loan's folder goes with everything in it, unless the loan went out.
    ~Loan()
    {
        if (holder && !name.empty())
            VirtualFileSystem::PlaceRemoveDir(VirtualFileSystem::NativePlace{holder.get(), name}, true);
        if (ownTop)
            ReleaseOwnLoans(ownTop.get(), ownName);
    }
};

// A fresh loan's folder for the memory path's copy; false when temp: offers no place of
// this user's alone. native receives the copy's native path.
bool MakeLoan(const wchar_t* path, Loan& loan, std::string& native)
{
    static std::atomic<uint32_t> counter{0};
    if (!CopyComponents(path, loan.components))
        return false;
    std::wstring tempText;
    if (!VirtualFileSystem::getNativePath(L"temp:/", tempText, nullptr) || tempText.empty())
        return false;
    const std::string temp = CuNativePath(tempText);
    UniqueFd top = VirtualFileSystem::OpenMountFolder(temp);
    if (!top && CuMakeDirectories(tempText.c_str(), 0700) == 0)
        top = VirtualFileSystem::OpenMountFolder(temp);
    std::string holderName;
    if (top)
        loan.holder = LoansFolder(top.get(), holderName);
    if (!loan.holder) {
        Log::Error(L"Memory files cannot be copied into temp: (%ls): no folder there is this user's alone.",
                   tempText.c_str());
        return false;
    }
    if (holderName != kLoansFolder) {
        loan.ownTop = std::move(top);
        loan.ownName = holderName;
    }
    // L<n>_<pid>_<pid namespace>_<letters>: no other instance sharing temp: meets it.
    std::string owner = oxsdk::TempOwnerPart();
    std::replace(owner.begin(), owner.end(), '-', '_');
    const std::string name = "L" + std::to_string(counter.fetch_add(1) + 1) + "_" + owner + "_" +
                             oxsdk::RandomNamePart(oxsdk::kTempNameRandomLetters);
    loan.folder = OwnFolder(loan.holder.get(), name, true);
    if (!loan.folder)
        return false;
    loan.name = name;
    native = temp + (temp.back() == '/' ? "" : "/") + holderName + "/" + name;
    for (const std::string& part : loan.components)
        native += "/" + part;
    return true;
}

// The loans out, by the native path handed out.
Util::Mutex& LoanMutex()
{
    static Util::Mutex* mutex = new Util::Mutex();
    return *mutex;
}

std::map<std::wstring, Loan>& Loans() REQUIRES(LoanMutex())
{
    static auto* loans = new std::map<std::wstring, Loan>();
    return *loans;
}

struct Unlocker {
    Node* node;
    ~Unlocker() { node->lock.Unlock(); }
};

int32_t AcquireNativeFile(wchar_t** nativePath, const wchar_t* path, const wchar_t* mode, StringDict*)
{
    if (!nativePath)
        return kErrParameterBad;
    if (!path)
        return kErrFilenameNotSpecified;
    int32_t code = modeCode(mode);
    bool reading = code == 1 || code == 2;
    bool emptying = code == 3 || code == 4;
    return Guarded<int32_t>(kErrCantOpenFile, [&]() -> int32_t {
        Node* node = MemFs::Lookup(path, !reading);
        if (!node)
            return reading ? kErrFileNotFound : kErrCantOpenFile;
        if (node->kind != Node::kFile)
            return kErrCantOpenFile;
        Loan loan;
        std::string native;
        if (!MakeLoan(path, loan, native))
            return kErrCantOpenFile;
        UniqueFd parent = CopyParent(loan.folder.get(), loan.components, true);
        // The copy is there in every mode, so a program that writes it keeps its bits.
        UniqueFd copy(parent ? ::openat(parent.get(), loan.components.back().c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                             : -1);
        if (!copy)
            return kErrCantOpenFile;
        if (emptying) {
            node->lock.WriteLock();
            Unlocker unlock{node};
            Util::Blob empty(MemFs::kBlockSize);
            node->data.Swap(empty);
            node->size = 0;
        } else {
            node->lock.ReadLock();
            Unlocker unlock{node};
            if (!WriteAll(copy.get(), node->data.GetData(), static_cast<size_t>(node->data.GetLength())))
                return kErrCantOpenFile;
        }
        if (::close(copy.release()) != 0)
            return kErrCantOpenFile;
        const std::wstring handedOut = CuWidePath(native.c_str());
        *nativePath = HostHeapWcsDup(handedOut.c_str());
        if (!*nativePath)
            return kErrInsufficientMemory;
        Util::MutexLock guard(LoanMutex());
        Loans()[handedOut] = std::move(loan);
        return kErrNone;
    });
}

int32_t ReleaseNativeFile(wchar_t* nativePath, const wchar_t* path, const wchar_t* mode, StringDict*)
{
    if (!nativePath)
        return kErrParameterBad;
    std::unique_ptr<wchar_t, void (*)(void*)> handedOut(nativePath, HostHeapFree);
    if (!path)
        return kErrFilenameNotSpecified;
    return Guarded<int32_t>(kErrCantOpenFile, [&]() -> int32_t {
        Loan loan;
        {
            Util::MutexLock guard(LoanMutex());
            auto found = Loans().find(handedOut.get());
            if (found == Loans().end())
                return kErrParameterBad;
            loan = std::move(found->second);
            Loans().erase(found);
        }
        if (modeCode(mode) == 1)
            return kErrNone;
        // What the program left under the copy's name, a plain file in the loan's folder.
        UniqueFd parent = CopyParent(loan.folder.get(), loan.components, false);
        UniqueFd copy(parent ? ::openat(parent.get(), loan.components.back().c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                             : -1);
        struct stat info {};
        if (!copy || ::fstat(copy.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return kErrCantOpenFile;
        Node* node = MemFs::Lookup(path, false);
        if (!node || node->kind != Node::kFile)
            return kErrCantOpenFile;
        node->lock.WriteLock();
        Unlocker unlock{node};
        int64_t total = 0;
        for (;;) {
            node->data.SetLength(total + MemFs::kBlockSize);
            const ssize_t got =
                ::read(copy.get(), node->data.GetData() + total, static_cast<size_t>(MemFs::kBlockSize));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            total += got;
        }
        node->data.SetLength(total);
        node->size = total;
        return kErrNone;
    });
}

int32_t Exists(const wchar_t* path, StringDict*)
{
    if (!path)
        return -1;
    return Guarded<int32_t>(-1, [&] { return MemFs::Lookup(path, false) ? 1 : 0; });
}

int32_t Rename(const wchar_t* from, const wchar_t* to, StringDict*)
{
    if (!from || !to)
        return kErrFilenameNotSpecified;
    return Guarded<int32_t>(
        kErrCantOpenFile, [&] { return static_cast<int32_t>(MemFs::Rename(from, to) ? kErrNone : kErrCantOpenFile); });
}

int32_t Remove(const wchar_t* path, StringDict*)
{
    if (!path)
        return kErrFilenameNotSpecified;
    return Guarded<int32_t>(
        kErrCantOpenFile, [&] { return static_cast<int32_t>(MemFs::RemoveFile(path) ? kErrNone : kErrCantOpenFile); });
}

int64_t CreationTime(const wchar_t* path, StringDict*)
{
    if (!path)
        return 0;
    return Guarded<int64_t>(0, [&]() -> int64_t {
        Util::MutexLock guard(MemFs::TreeMutex());
        Node* node = MemFs::LookupUnlocked(MemFs::Split(path), false);
        return node ? node->created : 0;
    });
}

int64_t GetSize(const wchar_t* path, StringDict*)
{
    if (!path)
        return -1;
    return Guarded<int64_t>(-1, [&]() -> int64_t {
        Node* node = MemFs::Lookup(path, false);
        if (!node)
            return -1;
        if (node->kind != Node::kFile)
            return 0;
        return node->size.load();
    });
}

int32_t IsKind(const wchar_t* path, int32_t kind)
{
    if (!path)
        return -1;
    return Guarded<int32_t>(-1, [&] {
        Node* node = MemFs::Lookup(path, false);
        return node && node->kind == kind ? 1 : 0;
    });
}

int32_t IsDirectory(const wchar_t* path, StringDict*) { return IsKind(path, Node::kDirectory); }
int32_t IsFile(const wchar_t* path, StringDict*) { return IsKind(path, Node::kFile); }

int32_t MakeDirs(const wchar_t* path, StringDict*)
{
    if (!path)
        return kErrFilenameNotSpecified;
    return Guarded<int32_t>(kErrCantOpenFile, [&] {
        MemFs::MakeDirectories(path);
        return static_cast<int32_t>(kErrNone);
    });
}

int32_t MakeParentDirs(const wchar_t* path, StringDict*)
{
    if (!path)
        return kErrFilenameNotSpecified;
    return Guarded<int32_t>(kErrCantOpenFile, [&] {
        std::wstring parent = CuMakePath(MemFs::WithoutSpecifier(path), false, L'\\');
        size_t last = parent.find_last_of(L'\\');
        parent.resize(last == std::wstring::npos ? 0 : last);
        MemFs::MakeDirectories(parent.c_str());
        return static_cast<int32_t>(kErrNone);
    });
}

// Under the tree mutex: the contents first, deepest first, then the folder itself. The
// names are collected before any is removed, so no map is changed while it is iterated.
void RemoveContents(Node* folder) REQUIRES(MemFs::TreeMutex())
{
    std::vector<std::wstring> names;
    for (const auto& entry : folder->children)
        names.push_back(entry.first);
    for (const std::wstring& name : names) {
        Node* child = folder->FindChild(name);
        if (child->kind == Node::kDirectory)
            RemoveContents(child);
        folder->RemoveChild(name);
    }
}

int32_t RemoveDir(const wchar_t* path, int32_t recursive, StringDict*)
{
    if (!path)
        return kErrFilenameNotSpecified;
    return Guarded<int32_t>(kErrCantOpenFile, [&]() -> int32_t {
        MemFs::SplitPath split = MemFs::Split(path);
        Util::MutexLock guard(MemFs::TreeMutex());
        Node* node = MemFs::LookupUnlocked(split, false);
        // Nothing is removed while anything below is open: the count covers the subtree.
        if (!node || node->kind != Node::kDirectory || !MemFs::Removable(node) || split.name.empty())
            return kErrCantOpenFile;
        if (recursive)
            RemoveContents(node);
        return node->parent->RemoveChild(split.name) ? kErrNone : kErrCantOpenFile;
    });
}

// Keeps a folder and those above it from being removed or moved while a walk is in it:
// the tree mutex is recursive, so a callback may change the tree on the walking thread.
struct Pinned {
    explicit Pinned(Node* node_) REQUIRES(MemFs::TreeMutex()) : node(node_) { MemFs::AddToOpenCounts(node, 1); }
    ~Pinned() REQUIRES(MemFs::TreeMutex()) { MemFs::AddToOpenCounts(node, -1); }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    Node* node;
};

// Under the tree mutex for the whole walk. The names are taken first and each entry is
// looked up again, so entries a callback removes are skipped, never read after their end.
int32_t WalkFolder(Node* folder, const std::wstring& specifier, const std::wstring& folderPath,
                   FileSysWalkCallback callback, void* context) REQUIRES(MemFs::TreeMutex())
{
    Pinned pinned(folder);
    std::vector<std::wstring> names;
    for (const auto& entry : folder->children)
        names.push_back(entry.first);
    for (const std::wstring& name : names) {
        Node* child = folder->FindChild(name);
        if (!child)
            continue;
        std::wstring childPath = folderPath + L"\\" + name;
        std::wstring shown = specifier + L":" + childPath;
        bool folderChild = child->kind == Node::kDirectory;
        int32_t answer = callback(folderChild ? 1 : 0, shown.c_str(), context);
        if (answer == 2)
            return -2;
        child = folder->FindChild(name);
        if (folderChild && answer == 0 && child && child->kind == Node::kDirectory) {
            int32_t result = WalkFolder(child, specifier, childPath, callback, context);
            if (result == 0)
                result = callback(2, shown.c_str(), context);
            if (result != 0)
                return result;
        }
    }
    return 0;
}

int32_t Walk(const wchar_t* path, FileSysWalkCallback callback, void* context, StringDict*)
{
    if (!path)
        return kErrFilenameNotSpecified;
    if (!callback)
        return kErrParameterBad;
    return Guarded<int32_t>(-2, [&]() -> int32_t {
        const wchar_t* rest = CuSkipSpecifier(path);
        std::wstring specifier = rest ? std::wstring(path, rest - 1 - path) : std::wstring();
        MemFs::SplitPath split = MemFs::Split(path);
        Util::MutexLock guard(MemFs::TreeMutex());
        Node* node = MemFs::LookupUnlocked(split, false);
        if (!node || node->kind != Node::kDirectory)
            return -2;
        // The root's path is a single separator and children add their own, as the walk's
        // callers expect.
        return WalkFolder(node, specifier, split.normalised, callback, context);
    });
}

int32_t ClearCached(const wchar_t*, StringDict*) { return 0; }

FileSystemKind MakeRecord()
{
    FileSystemKind* native = builtInNativeKind();
    FileSystemKind kind{};
    kind.size = FILE_SYSTEM_KIND_SIZE;
    kind.version = FILE_SYSTEM_KIND_VERSION;
    kind.name = L"Mem";
    kind.altName = L"mem";
    kind.initialize = native->initialize;
    kind.open = Open;
    kind.setByteOrder = native->setByteOrder;
    kind.close = Close;
    kind.read = Read;
    kind.write = Write;
    kind.seek = Seek;
    kind.tell = Tell;
    kind.length = Length;
    kind.setLength = SetLength;
    kind.acquireNativeFile = AcquireNativeFile;
    kind.releaseNativeFile = ReleaseNativeFile;
    kind.exists = Exists;
    kind.rename = Rename;
    kind.remove = Remove;
    kind.getModDate = CreationTime;
    kind.getAccDate = CreationTime;
    kind.getSize = GetSize;
    kind.isDirectory = IsDirectory;
    kind.isFile = IsFile;
    kind.makeParentDirs = MakeParentDirs;
    kind.makeDirs = MakeDirs;
    kind.removeDir = RemoveDir;
    kind.walk = Walk;
    kind.clearCached = ClearCached;
    kind.getPathPart = native->getPathPart;
    return kind;
}

} // namespace

FileSystemKind* memFsKind()
{
    static FileSystemKind kind = MakeRecord();
    return &kind;
}

} // namespace VirtualFileSystem
