// The File script library: script objects that read, append, copy, list and inspect one
// path of the virtual file system each, through at most one open stream.
#pragma once

#include "platform/jse/jse.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct ScriptContext;

namespace Util {
class Stream;
class StreamBuffer;
} // namespace Util

// The library's add function: hands the File class to the run's link.
int AddFileLibrary(jseContext link, ScriptContext* context);

// A native file of the file system lent to a shared File object while its stream is open.
// Handed back with "r" after reading and "w" after appending: cache and remote mounts
// write a file back and free its write lock only when the release names a writing mode.
class ScriptNativeFileLoan {
public:
    ScriptNativeFileLoan() = default;
    ScriptNativeFileLoan(ScriptNativeFileLoan&& other) noexcept;
    ScriptNativeFileLoan& operator=(ScriptNativeFileLoan&& other) noexcept;
    // Hands the file back; a failure is logged.
    ~ScriptNativeFileLoan();

    // Throws Util::BaseException "Open %ls failed: %ls".
    void Acquire(const std::wstring& path, bool forReading);
    // Throws Util::BaseException "Failed to save %ls. Error is %ld" when the file system
    // refuses the file back.
    void Release();

    const wchar_t* NativePath() const { return m_nativePath; }

private:
    wchar_t* m_nativePath = nullptr;
    std::wstring m_path;
    bool m_reading = true;
};

// Throws Util::BaseException "Open %ls failed: %ls" when another File object of this
// thread holds the file open in a way that would make this access wait for ever: either
// side writing.
void RefuseHeldFile(const std::wstring& path, bool writing);

// The record behind each File object.
struct ScriptFileData {
    struct StreamRelease {
        void operator()(Util::Stream* stream) const;
    };

    explicit ScriptFileData(std::wstring qualifiedPath);
    ~ScriptFileData();
    ScriptFileData(const ScriptFileData&) = delete;
    ScriptFileData& operator=(const ScriptFileData&) = delete;

    // Makes sure the stream is open in the wanted direction; throws Util::BaseException.
    void OpenStream(bool forReading);
    // Flushes and closes the stream and hands a native file back; lineNumber and reading
    // stay. Throws Util::BaseException when flushing or handing back fails.
    void Close();
    // The line with that 0-based index; false at the end.
    bool ReadLine(std::wstring& out, uint32_t index);
    // Appends the bytes; false when no stream is open for appending.
    bool WriteBytes(const void* bytes, size_t count);
    // The buffer over the open stream, made on first use.
    Util::StreamBuffer& Buffer();

    // Lines read from the read stream; -1 after a byte read, so that the next line read
    // starts again at the top.
    int32_t lineNumber = 0;
    // Declared in the order of release: the buffer goes first, the native file last.
    ScriptNativeFileLoan nativeFile;
    std::unique_ptr<Util::Stream, StreamRelease> stream;
    std::unique_ptr<Util::StreamBuffer> buffer;
    bool reading = false;
    std::wstring path; // qualified, default specifier "write"
    bool shared = false;
};
