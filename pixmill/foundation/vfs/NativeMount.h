// The folder table of the VirtualNative kind: each specifier maps onto an ordered list
// of native folders and, optionally, a mirror folder that collects copies of the files
// found in the others. This file owns the table, the resolution of a virtual path to a
// native one, the listing of the mounts and the reverse mapping.
//
// Virtual paths come from request URLs: resolution resolves every "." and ".." of the
// path and refuses one that would climb above the mount's folder.
#pragma once

#include "pixmill/foundation/Mutex.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VirtualFileSystem {

// Failures of a mirror copy, raised while a path resolves: a link in the mirror folder
// that leads out of it, and any other copy that could not be made. They carry no text,
// so no native path reaches a log or a script.
struct MirrorPathLeadsOut {};
struct MirrorCopyFailed {};

struct NativeMount {
    std::vector<std::wstring> folders; // as the mount supplied them
    std::wstring mirrorPath;           // empty when none

    // Splits at ';' and appends every non-empty part, in order.
    void addFolders(const wchar_t* text);
    void clear();
};

// Guards the folder table and its records; recursive, so a holder may resolve.
Util::Mutex& nativeMountMutex();

// The specifier's record, made empty when absent; records live as long as the process.
// Callers that change a record while other threads resolve hold nativeMountMutex().
NativeMount& getNativeMount(const wchar_t* specifier);

// Refills the specifier's folders from the text (null: none), clears its mirror and
// mounts the specifier on VirtualNative with the two flags.
void mountNative(const wchar_t* specifier, const wchar_t* folderText, bool writable, bool executable);

// The native path of a virtual one, kept in out; null when the path has no specifier
// (warning logged), or the specifier has no folders. A path that
// climbs above the mount's folder raises Util::BaseException "Illegal path: %ls"; a
// failed mirror copy raises MirrorPathLeadsOut or MirrorCopyFailed.
const wchar_t* resolveNativePath(const wchar_t* virtualPath, std::wstring& out);

// Where a virtual path lives: the native folder that holds it (normalised, '/') and
// the rest inside that folder ('/'-separated, no leading separator, empty for the
// folder itself). Chosen by the rule of resolveNativePath; the mirror copy is made on
// the way. False when the path has no specifier or the specifier has no folders.
struct NativeTarget {
    std::wstring folder;
    std::wstring rest;
    bool ownerOnly = false; // ownerOnlySpecifier
    std::wstring native() const;
};
bool resolveNativeTarget(const wchar_t* virtualPath, NativeTarget& out);

// Whether what this process makes under the specifier is its user's alone (files 0600,
// folders 0700): temp:, which another local user may share (a configured local.TempPath
// such as /tmp) and where loans of memory files and devices' work files lie.
bool ownerOnlySpecifier(const std::wstring& specifier);

// The folders of a specifier as its mount supplied them, copied under the table's lock;
// false when the specifier has no record.
bool nativeMountFolders(const wchar_t* specifier, std::vector<std::wstring>& out);

// One line for each specifier, in specifier order: "%-*ls: %ls\n", the specifiers padded to
// the longest one, the folders joined with ';'.
void describeMounts(std::wstring& out);

// The virtual path of a native one ("specifier:" and the rest after the folder), kept
// in out; null when no folder holds it. Native paths compare exactly (file names are
// case-sensitive here). writableOnly skips specifiers not mounted writable.
const wchar_t* nativeToVirtualPath(const wchar_t* nativePath, std::wstring& out, bool writableOnly);

// The folders (mirror first when there is one) of the specifier, normalised to absolute
// paths with '/'; empty for an unknown specifier.
std::vector<std::wstring> nativeMountRoots(const wchar_t* specifier);

// A path text normalised with '/', every "." and ".." segment resolved, trailing ones
// included; raises Util::BaseException "Illegal path: %ls" for one that climbs above
// the root. A relative text gets a leading '/' (or the current folder: makeAbsolute).
std::wstring normaliseMountPath(const wchar_t* text, bool makeAbsolute);

// True when folder holds path (both normalised with '/'), exactly compared and at a
// separator; rest gets the text after the folder and its separator (empty for the
// folder itself).
bool nativePathUnder(const std::wstring& path, const std::wstring& folder, std::wstring& rest);

} // namespace VirtualFileSystem

// FileSys suite slot 6: 1 and a host-heap copy of the index-th folder of the specifier,
// or 0 when there is no such specifier or folder.
extern "C" int32_t OxSDK_FileSysGetMountPath(wchar_t** out, const wchar_t* specifier, int32_t index);
