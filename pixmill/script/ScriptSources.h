// Where the engine finds and how it reads the script files of a run: the file finder
// turns the name of an include or link directive into a path, the source loader reads
// a found file one line at a time (plain ".dct" text or enciphered ".dcb"/".dce").
#pragma once

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "platform/jse/jse.h"

#include <memory>
#include <string>

namespace Util {
class Stream;
}

// One open script file: the native file held for the path, the byte stream over it and
// the line reader over the stream.
class ScriptFileReader {
public:
    static constexpr size_t kBufferBytes = 16384;

    // Throws Util::BaseException when the file cannot be had or opened, or (ReadLine) read;
    // its message names the file by its virtual path, never the native one.
    explicit ScriptFileReader(const wchar_t* path);
    ~ScriptFileReader();
    ScriptFileReader(const ScriptFileReader&) = delete;
    ScriptFileReader& operator=(const ScriptFileReader&) = delete;

    bool ReadLine(std::wstring& line);

private:
    struct StreamRelease {
        void operator()(Util::Stream* stream) const;
    };

    [[noreturn]] void Rethrow(const Util::BaseException& e) const;

    std::wstring m_path;
    VirtualFileSystem::NativeFile m_native;
    std::unique_ptr<Util::Stream, StreamRelease> m_stream;
    std::unique_ptr<Util::StreamBuffer> m_reader;
};

// True for ".dcb" and ".dce" in any case: the enciphered script kinds.
bool IsEncipheredScriptPath(const std::wstring& path);

// The engine's source loader: operation 1 opens, 2 reads the next line, 3 closes.
jsebool ScriptSourceLoader(jseContext cx, jseSourceRecord* source, int operation);
// The version of a script file the finder found (times, size, file number), so a thread
// reuses what it compiled from an unchanged file; counted as a read of the file.
jsebool ScriptSourceStamp(jseContext cx, const wchar_t* path, uint64_t stamp[4]);

// True when the path (as a read qualifies it) names a script file this thread's include
// finder found and that is still there unchanged (one stat): it exists. False says
// nothing; the caller asks the file system.
bool KnownScriptFileExists(const wchar_t* path);

// The engine's file finder: includes under "scripts", links under "devices" (linkFlag).
// bufferLength counts the characters the buffer holds before its terminating null.
jsebool ScriptFileFinder(jseContext cx, const wchar_t* name, wchar_t* buffer, unsigned bufferLength, jsebool linkFlag);

// The virtual path an include directive names: name qualified with "scripts", ".dct"
// before ".dcb" for a ".dct" name, the plain ".dct" before an enciphered name. Empty
// when nothing exists.
std::wstring FindIncludePath(const wchar_t* name);

// ---- Native libraries of link directives --------------------------------------------

// The native path of the library a link directive names, or empty after a warning when
// it may not be loaded: it must lie on a local native mount flagged executable that
// the engine cannot write (the devices folder) or in the runner's working folder, and
// must pass NativeLibraryIsSafe. Cache and remote kinds, and the scripts, sys and temp
// mounts, are refused.
std::wstring FindLinkLibrary(const wchar_t* name);

// The runner's working folder, from which linked libraries may also load (empty: none).
// Only a runner sets it, on purpose.
void SetScriptLinkWorkingFolder(const std::wstring& folder);

// The installation tree, from which alone libraries this process could write may load.
// By default the folder three levels above the program; empty restores that. Tests that
// build an installation of their own set it on purpose.
void SetScriptLinkInstallationTree(const std::wstring& folder);
// That tree as a real path (empty when the program's own path cannot be read).
std::wstring ScriptLinkInstallationTree();

// Whether a native library file may be loaded: a regular file, not writable by group or
// others, in a folder not writable by group or others (the folder check of devices);
// not below a folder that a writable mount reaches (real paths compared, whatever mount
// names it); and, unless it lies in the installation tree, neither it nor its folder
// writable by this process.
// Links are followed first; realPath (when given) gets the file judged, the one to load.
// why gets the reason when not.
bool NativeLibraryIsSafe(const std::wstring& nativePath, std::wstring& why, std::wstring* realPath = nullptr);
