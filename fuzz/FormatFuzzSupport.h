// Shared by the file-format fuzz targets: the input becomes a file of the memory file
// system ("mem:", always mounted), which the format probes, describes, reads and, when
// the read succeeds, writes back. No input touches a disk, so a target runs as fast as
// its parser allows.
#pragma once

#include "fuzz/FuzzInput.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/PipeObj.h"
#include "sdk/OxSDK_FileFormat.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace formatfuzz {

// Where Run puts the input and the written copy.
inline constexpr const wchar_t* kInputPath = L"mem:/fuzz/in";
inline constexpr const wchar_t* kOutputPath = L"mem:/fuzz/out";

// The fuzz runs answer to a raster pixel limit, as a server operator sets one: a few
// hundred bytes may declare a picture of gigabytes, and filling such rasters is where a
// target would spend its time instead of in the parser. The pictures a header check can
// refuse stay the ones a parser must refuse.
inline constexpr const wchar_t* kFuzzPixelLimit = L"4194304";

inline void LimitRasterPixels()
{
    static std::unique_ptr<Props::PropertyTable> root = [] {
        auto table = std::make_unique<Props::PropertyTable>();
        Props::SetValue(table.get(), L"global.MaxRasterPixels", kFuzzPixelLimit, true, true);
        return table;
    }();
    if (!Props::GlobalRoot())
        Props::SetGlobalRootSource([] { return root.get(); });
}

// Replaces the memory file at path with the input's bytes (its folder is made on the
// first call).
inline void PutInput(const wchar_t* path, const uint8_t* data, size_t size)
{
    static const bool limited = (LimitRasterPixels(), true);
    (void)limited;
    PiffHandle* file = nullptr;
    if (VirtualFileSystem::open(&file, path, L"wb") != kErrNone) {
        fuzz::Check(VirtualFileSystem::makeParentDirs(path) == kErrNone, "the memory folder is made");
        fuzz::Check(VirtualFileSystem::open(&file, path, L"wb") == kErrNone, "the memory file opens");
    }
    bool whole = size == 0 || VirtualFileSystem::write(data, 1, size, file) == size;
    VirtualFileSystem::close(file);
    fuzz::Check(whole, "the input is written whole");
}

// parameterText: the read's parameters (null for none).
inline int Run(FileFormatDescriptor& format, const uint8_t* data, size_t size, const wchar_t* parameterText = nullptr)
{
    PutInput(kInputPath, data, size);
    PipeContext* raw = nullptr;
    if (PipeContextCreate(&raw, parameterText) != kErrNone)
        return 0;
    PipeContextPtr context(raw);
    // Each function gets a freshly opened stream, as the engine hands them out.
    auto withInput = [](auto call) {
        PiffHandle* file = nullptr;
        if (VirtualFileSystem::open(&file, kInputPath, L"rb") != kErrNone)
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
    if (code == kErrNone && context->target && format.write &&
        VirtualFileSystem::open(&file, kOutputPath, L"wb+") == kErrNone) {
        format.write(context.get(), file);
        VirtualFileSystem::close(file);
    }
    // The context does not own what was read. Kept, it would grow the live-object
    // registry with every input and make libFuzzer scan the heap for leaks after each.
    DeletePipeObj(context->target);
    context->target = nullptr;
    return 0;
}

} // namespace formatfuzz
