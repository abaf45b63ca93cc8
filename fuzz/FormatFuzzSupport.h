// Shared by the file-format fuzz targets: the input becomes a file in a private folder
// mounted as "fuzz", which the format probes, describes, reads and, when the read
// succeeds, writes back.
#pragma once

#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/PipeObj.h"
#include "sdk/OxSDK_FileFormat.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace formatfuzz {

inline const std::string& Folder()
{
    static const std::string folder = [] {
        char pattern[] = "/tmp/pixmill-fuzz-XXXXXX";
        std::string made = mkdtemp(pattern) ? pattern : "/tmp";
        std::wstring wide = CuWidePath(made.c_str());
        Util::MutexLock lock(VirtualFileSystem::nativeMountMutex());
        VirtualFileSystem::mountNative(L"fuzz", wide.c_str(), true, false);
        return made;
    }();
    return folder;
}

inline int Run(FileFormatDescriptor& format, const uint8_t* data, size_t size)
{
    std::string path = Folder() + "/in";
    if (FILE* out = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, out);
        std::fclose(out);
    }
    PipeContext* raw = nullptr;
    if (PipeContextCreate(&raw, nullptr) != kErrNone)
        return 0;
    PipeContextPtr context(raw);
    // Each function gets a freshly opened stream, as the engine hands them out.
    auto withInput = [](auto call) {
        PiffHandle* file = nullptr;
        if (VirtualFileSystem::open(&file, L"fuzz:in", L"rb") != kErrNone)
            return -1;
        int result = call(file);
        VirtualFileSystem::close(file);
        return result;
    };
    int score = 0;
    withInput([&](PiffHandle* file) { return format.probe(context.get(), file, &score); });
    StringDict* info = StringDictNew(1);
    withInput([&](PiffHandle* file) { return format.info(context.get(), file, info); });
    StringDictFree(info);
    int code = withInput([&](PiffHandle* file) { return format.read(context.get(), file); });
    PiffHandle* file = nullptr;
    if (code == kErrNone && context->target && VirtualFileSystem::open(&file, L"fuzz:out", L"wb+") == kErrNone) {
        format.write(context.get(), file);
        VirtualFileSystem::close(file);
    }
    return 0;
}

} // namespace formatfuzz
