// The memory file system: files and folders kept in process memory under the "mem"
// specifier, one file-system kind ("Mem", alternate name "mem") of the virtual file
// system. One tree per process, guarded by one tree mutex; each file's content is
// guarded by its own reader/writer lock, held by open handles from open to close
// (readers share, a writer is alone).
//
// Paths drop their specifier and are normalised with '\\' as separator, so mem:/a/b
// and mem:a/b name the same file; names compare by code unit (case-sensitive).
#pragma once

#include "pixmill/foundation/ReaderWriterLock.h"
#include "pixmill/foundation/net/Blob.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_FileSys.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Util {
class Mutex;
}

namespace MemFs {

constexpr int64_t kBlockSize = 16384;

struct Node {
    enum Kind : int32_t { kFile = 0, kDirectory = 1 };

    Node(int32_t kind, Node* parent);
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Null on a file node or for a missing name.
    Node* FindChild(const std::wstring& name);
    // Null on a file node; an existing child of the name is returned whatever its kind.
    Node* AddChild(const std::wstring& name, int32_t childKind);
    // Refuses a folder that has children; else erases and destroys the child.
    bool RemoveChild(const std::wstring& name);
    std::unique_ptr<Node> DetachChild(const std::wstring& name);

    int32_t kind;
    int64_t created;
    int64_t modified;
    Util::Blob data{kBlockSize};
    // The data's length as queries by path see it: they hold no file lock, so handles
    // publish every change here.
    std::atomic<int64_t> size{0};
    Util::ReaderWriterLock lock; // refuses to lock a folder
    uint32_t openCount = 0;      // open handles on this node and every node below it
    Node* parent;
    std::map<std::wstring, std::unique_ptr<Node>> children;
};

// Every tree lookup and change holds it (recursive, so a walk callback may call back).
Util::Mutex& TreeMutex();

// The following take the tree mutex themselves. Paths may carry a specifier.
// create: a missing last component is added as a file (its folder must exist).
Node* Lookup(const wchar_t* path, bool create);
// Adds every missing folder; throws Util::BaseException "Could not create directory
// '%ls'" when a component's parent is a file. An existing last node is returned as it is.
Node* MakeDirectories(const wchar_t* path);
// A file or an empty folder that is not open and not the root.
bool RemoveFile(const wchar_t* path);
// Refuses an open source, an existing target, a missing target folder and a move of a
// folder into its own subtree.
bool Rename(const wchar_t* from, const wchar_t* to);
// Moves a closed file's bytes into out without copying; the file is gone afterwards.
// 0, 9 for a null path, else 3.
ErrorCode ConsumeFile(const wchar_t* path, Util::Blob* out);

} // namespace MemFs

namespace VirtualFileSystem {
// The kind record ("Mem", alternate name "mem"); the same pointer on every call.
FileSystemKind* memFsKind();
} // namespace VirtualFileSystem
