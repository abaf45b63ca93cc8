// A small file-system kind for the virtual file system's own tests: a virtual path
// "specifier:/rest" names root/specifier/rest on disk, files are read and written with
// stdio, and every per-path call is recorded so tests can see what the engine handed the kind.
#pragma once

#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/tests/support/TempFolder.h"
#include "sdk/OxSDK_FileSys.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace VfsTest {

// Shared by the per-path functions below: NativeOf reads the root to build disk paths, and Record
// appends to the calls. The TempRoot constructor sets the root and empties the calls, so it has to
// run before any path is used.
struct Recorder {
    std::string root;                // native folder that holds every specifier's folder
    std::vector<std::wstring> calls; // "op path" for every per-path call
};

// A static local of an inline function is one object for the whole program, so every source file
// that includes this header sees the same root and the same calls.
inline Recorder& State()
{
    static Recorder recorder;
    return recorder;
}

inline std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out.push_back(static_cast<char>(c)); // tests use ASCII paths only
    return out;
}

// With root "/tmp/t", "spec:/a/b.txt" splits at the first colon and gives "/tmp/t/spec/a/b.txt";
// "spec:a" gets the missing slash and gives "/tmp/t/spec/a". The path must hold a colon: without
// one, npos + 1 wraps to 0 and the whole text serves as both specifier and rest.
inline std::string NativeOf(const wchar_t* path)
{
    std::wstring text(path);
    size_t colon = text.find(L':');
    std::wstring specifier = text.substr(0, colon);
    std::wstring rest = text.substr(colon + 1);
    return State().root + "/" + Narrow(specifier) + (rest.empty() || rest[0] != L'/' ? "/" : "") + Narrow(rest);
}

// The functions call this before they touch the disk, so failed operations are listed too. A
// rename gives one entry holding both paths, "rename from to".
inline void Record(const wchar_t* op, const wchar_t* path, const wchar_t* path2 = nullptr)
{
    std::wstring entry = std::wstring(op) + L" " + path;
    if (path2)
        entry += std::wstring(L" ") + path2;
    State().calls.push_back(entry);
}

inline FILE* Stream(PiffHandle* handle) { return static_cast<FILE*>(handle->nativeState); }

// Only the first two characters of the mode count, so a plus sign must directly follow the letter:
// "r+" opens as "r+b". A null mode reads. Failure gives 2 for an "r" mode and 3 otherwise, a null
// mode included, and leaves the handle's state untouched.
inline int32_t Open(PiffHandle* handle, const wchar_t* path, const wchar_t* mode, StringDict*)
{
    Record(L"open", path);
    std::string native = NativeOf(path);
    const char* how = "rb";
    if (mode && mode[0] == L'r')
        how = mode[1] == L'+' ? "r+b" : "rb";
    else if (mode && mode[0] == L'w')
        how = mode[1] == L'+' ? "w+b" : "wb";
    else if (mode && mode[0] == L'a')
        how = mode[1] == L'+' ? "a+b" : "ab";
    FILE* file = std::fopen(native.c_str(), how);
    if (!file)
        return mode && mode[0] == L'r' ? 2 : 3;
    handle->nativeState = file;
    return 0;
}
inline int32_t SetByteOrder(PiffHandle* handle, int32_t value)
{
    handle->byteOrder = static_cast<uint16_t>(value);
    return 0;
}
// Clearing the state makes a second close do nothing instead of closing the same stream twice.
inline int32_t Close(PiffHandle* handle)
{
    if (Stream(handle))
        std::fclose(Stream(handle));
    handle->nativeState = nullptr;
    return 0;
}
// Returns whole items, not bytes: 10 bytes left with size 4 gives 2. A zero size or count returns
// 0 without using the stream.
inline size_t Read(void* buffer, size_t size, size_t count, PiffHandle* handle)
{
    return size && count ? std::fread(buffer, size, count, Stream(handle)) : 0;
}
inline size_t Write(const void* buffer, size_t size, size_t count, PiffHandle* handle)
{
    return size && count ? std::fwrite(buffer, size, count, Stream(handle)) : 0;
}
// Origin 0 counts from the start and 1 from the current position; every other value counts from
// the end.
inline int32_t Seek(PiffHandle* handle, int64_t offset, int32_t origin)
{
    return fseeko(Stream(handle), offset, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END) ? -1 : 0;
}
inline int64_t Tell(PiffHandle* handle) { return ftello(Stream(handle)); }
inline int64_t Length(PiffHandle* handle)
{
    struct stat st {};
    // fstat sees only what has reached the system, so bytes still in the stdio buffer must be
    // flushed or the length comes out too short.
    std::fflush(Stream(handle));
    return fstat(fileno(Stream(handle)), &st) ? -1 : st.st_size;
}
inline int32_t SetLength(PiffHandle* handle, int64_t length)
{
    // Flushed first, since bytes left in the buffer would otherwise be written after the cut and
    // could make the file longer again.
    std::fflush(Stream(handle));
    return ftruncate(fileno(Stream(handle)), length) ? 3 : 0;
}
// Hands out the path of the file itself, not of a temporary copy. The string is on the host heap
// and belongs to the caller until Release frees it. A null out gives 13 and a path that stat
// cannot find gives 2, both after the call is recorded.
inline int32_t Acquire(wchar_t** out, const wchar_t* path, const wchar_t*, StringDict*)
{
    Record(L"acquire", path);
    if (!out)
        return 13;
    struct stat st {};
    if (stat(NativeOf(path).c_str(), &st))
        return 2;
    std::wstring native;
    // The cast keeps bytes above 127 positive; a signed char would be sign-extended into a
    // different wide character.
    for (char c : NativeOf(path))
        native.push_back(static_cast<unsigned char>(c));
    *out = HostHeapWcsDup(native.c_str());
    return 0;
}
inline int32_t Release(wchar_t* native, const wchar_t* path, const wchar_t*, StringDict*)
{
    Record(L"release", path);
    HostHeapFree(native);
    return 0;
}
inline int32_t Exists(const wchar_t* path, StringDict*)
{
    Record(L"exists", path);
    struct stat st {};
    return stat(NativeOf(path).c_str(), &st) == 0;
}
inline int32_t Rename(const wchar_t* from, const wchar_t* to, StringDict*)
{
    Record(L"rename", from, to);
    return std::rename(NativeOf(from).c_str(), NativeOf(to).c_str()) ? -1 : 0;
}
inline int32_t Remove(const wchar_t* path, StringDict*)
{
    Record(L"remove", path);
    return std::remove(NativeOf(path).c_str()) ? -1 : 0;
}
// The same fixed date for every path, even a missing one. It fills both date slots of the kind, so
// the record shows "date" whichever of the two was asked for.
inline int64_t Date(const wchar_t* path, StringDict*)
{
    Record(L"date", path);
    return 1000;
}
inline int64_t Size(const wchar_t* path, StringDict*)
{
    Record(L"size", path);
    struct stat st {};
    return stat(NativeOf(path).c_str(), &st) ? -1 : st.st_size;
}
inline int32_t IsDir(const wchar_t* path, StringDict*)
{
    Record(L"isdir", path);
    struct stat st {};
    return stat(NativeOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
inline int32_t IsFile(const wchar_t* path, StringDict*)
{
    Record(L"isfile", path);
    struct stat st {};
    return stat(NativeOf(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
// Only records the call. Opening a file for writing in a folder that isn't there still fails
// afterwards.
inline int32_t MakeParent(const wchar_t* path, StringDict*)
{
    Record(L"makeparent", path);
    return 0;
}
// Makes one level only: a missing parent or a folder that already exists gives -1.
inline int32_t MakeDirs(const wchar_t* path, StringDict*)
{
    Record(L"makedirs", path);
    return mkdir(NativeOf(path).c_str(), 0777) ? -1 : 0;
}
// The flag is ignored, and rmdir refuses a folder that still has entries, so nothing is removed
// recursively.
inline int32_t RemoveDir(const wchar_t* path, int32_t, StringDict*)
{
    Record(L"removedir", path);
    return rmdir(NativeOf(path).c_str()) ? -1 : 0;
}
// Reports success without ever calling the callback, so tests can check the path passed but not
// any entries.
inline int32_t Walk(const wchar_t* path, FileSysWalkCallback, void*, StringDict*)
{
    Record(L"walk", path);
    return 0;
}
inline int32_t ClearCached(const wchar_t* path, StringDict*)
{
    Record(L"clear", path);
    return 0;
}
inline int32_t Initialize(const wchar_t*, const wchar_t*, StringDict*) { return 1; }

// A fresh record with every required slot filled; the optional ones stay empty.
inline FileSystemKind MakeKind(const wchar_t* name, const wchar_t* altName = nullptr)
{
    FileSystemKind kind{};
    kind.size = FILE_SYSTEM_KIND_SIZE;
    kind.version = FILE_SYSTEM_KIND_VERSION;
    // Both names are kept as pointers, so the caller's strings must outlive the record.
    kind.name = name;
    kind.altName = altName;
    kind.initialize = Initialize;
    kind.open = Open;
    kind.setByteOrder = SetByteOrder;
    kind.close = Close;
    kind.read = Read;
    kind.write = Write;
    kind.seek = Seek;
    kind.tell = Tell;
    kind.length = Length;
    kind.setLength = SetLength;
    kind.acquireNativeFile = Acquire;
    kind.releaseNativeFile = Release;
    kind.exists = Exists;
    kind.rename = Rename;
    kind.remove = Remove;
    kind.getModDate = Date;
    kind.getAccDate = Date;
    kind.getSize = Size;
    kind.isDirectory = IsDir;
    kind.isFile = IsFile;
    kind.makeParentDirs = MakeParent;
    kind.makeDirs = MakeDirs;
    kind.removeDir = RemoveDir;
    kind.walk = Walk;
    kind.clearCached = ClearCached;
    return kind;
}

// A fresh temporary root with one folder for each specifier; removed by the destructor.
class TempRoot {
public:
    explicit TempRoot(std::initializer_list<const char*> specifiers) : m_root(m_folder.Path())
    {
        for (const char* specifier : specifiers)
            mkdir((m_root + "/" + specifier).c_str(), 0777);
        // The newest TempRoot takes over the shared root and starts with no calls, so two of them
        // cannot serve the kind side by side.
        State().root = m_root;
        State().calls.clear();
    }
    const std::string& Path() const { return m_root; }

    // Writes straight to disk and leaves no entry in the calls. The parent folder must exist
    // already.
    void WriteFile(const std::string& relative, const std::string& bytes) const
    {
        FILE* file = std::fopen((m_root + "/" + relative).c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    std::string ReadFile(const std::string& relative) const { return Slurp(m_root + "/" + relative); }
    static std::string Slurp(const std::string& path)
    {
        std::string out;
        FILE* file = std::fopen(path.c_str(), "rb");
        // The marker keeps a missing file apart from an empty one, which gives "".
        if (!file)
            return "<missing>";
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            out.append(buffer, n);
        std::fclose(file);
        return out;
    }

private:
    // Must stay declared before m_root, which is initialised from its path.
    TestSupport::TempFolder m_folder;
    std::string m_root;
};

} // namespace VfsTest
