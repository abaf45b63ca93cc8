// Shared by the BMP tests: a temp folder mounted as "read" and "write", loading and
// saving through the engine's load and save commands or a write function called directly,
// raster pixels as RGBA bytes, and running the outside tools that check our files.
#pragma once

#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/tests/support/TempFolder.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/commands/LoadSaveCommands.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"
#include "sdk/OxSDK_FileFormat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bmptest {

using Bytes = std::vector<uint8_t>;

inline const char* kConvert = "/usr/bin/convert";
inline const char* kPython = "/usr/bin/python3";

// Runs a shell command and gives its standard output; status is the exit status.
inline Bytes Capture(const std::string& command, int* status)
{
    Bytes out;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) {
        *status = -1;
        return out;
    }
    uint8_t block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, pipe)) > 0)
        out.insert(out.end(), block, block + got);
    int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

inline Bytes ReadNative(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteNative(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What ImageMagick decodes from a file, as 8-bit samples of the given map ("rgba", "rgb").
inline Bytes MagickPixels(const std::string& path, const char* map)
{
    int status = 0;
    Bytes out = Capture(std::string(kConvert) + " '" + path + "' -depth 8 " + map + ":-", &status);
    EXPECT_EQ(status, 0) << "ImageMagick failed on " << path;
    return out;
}

// What Pillow decodes, converted to the mode given ("RGBA", "RGB"), and the mode it
// opened the file in.
inline Bytes PillowPixels(const std::string& path, const char* mode, std::string* openedMode = nullptr)
{
    int status = 0;
    std::string script = "import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
                         "sys.stdout.buffer.write(im.mode.encode() + b'\\n' + im.convert(sys.argv[2]).tobytes())";
    Bytes out = Capture(std::string(kPython) + " -c \"" + script + "\" '" + path + "' " + mode, &status);
    EXPECT_EQ(status, 0) << "Pillow failed on " << path;
    auto newline = std::find(out.begin(), out.end(), '\n');
    if (newline == out.end())
        return {};
    if (openedMode)
        *openedMode = std::string(out.begin(), newline);
    return Bytes(newline + 1, out.end());
}

// The raster's pixels as R, G, B, A (or R, G, B) bytes, top row first.
inline Bytes RasterPixels(Raster* raster, bool withAlpha = true)
{
    Bytes out;
    ScopedRasterSeg seg;
    if (RasterSegInit(raster, kSegRead, kRasterTypeRGBA32, &seg.segment) != kErrNone)
        return out;
    for (int32_t y = 0; y < raster->height; ++y) {
        uint8_t* row = nullptr;
        if (seg->load(0, y, raster->width - 1, y, &row) != kErrNone)
            return {};
        for (int32_t x = 0; x < raster->width; ++x) {
            const uint8_t* p = row + static_cast<ptrdiff_t>(x) * seg->pixelStep;
            out.insert(out.end(), {p[2], p[1], p[0]});
            if (withAlpha)
                out.push_back(p[3]);
        }
    }
    return out;
}

class BmpFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::wstring folder = CuWidePath(m_folder.Path().c_str());
        Util::MutexLock lock(VirtualFileSystem::nativeMountMutex());
        VirtualFileSystem::mountNative(L"read", folder.c_str(), false, false);
        VirtualFileSystem::mountNative(L"write", folder.c_str(), true, false);
    }

    std::string Native(const std::string& name) const { return m_folder.Path(name); }
    static std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

    // Runs ImageMagick to make a file in the folder from the arguments given.
    void Magick(const std::string& arguments, const std::string& outName) const { Magick(arguments, "", outName); }
    // With a format prefix for the output ("bmp3:").
    void Magick(const std::string& arguments, const std::string& prefix, const std::string& outName) const
    {
        int status = 0;
        Capture(std::string(kConvert) + " " + arguments + " " + prefix + "'" + Native(outName) + "'", &status);
        ASSERT_EQ(status, 0) << "ImageMagick could not make " << outName;
    }

    // Loads through the load command; the raster (or null) and the code.
    int Load(const std::string& name, Raster** out, const wchar_t* type = nullptr)
    {
        *out = nullptr;
        PipeContext* raw = nullptr;
        EXPECT_EQ(PipeContextCreate(&raw, nullptr), kErrNone);
        PipeContextPtr context(raw);
        context->params->setString(L"Name", Wide(name).c_str());
        if (type)
            context->params->setString(L"Type", type);
        int code = ExecuteLoad(0, context.get());
        PipeObj* target = context->target;
        context->target = nullptr;
        if (target)
            m_loaded.emplace_back(target);
        if (code == kErrNone && target && target->type == kPipeObjRaster)
            *out = static_cast<Raster*>(target);
        return code;
    }

    // Saves a raster (borrowed) through the save command with extra parameters.
    int Save(Raster* raster, const std::string& name,
             const std::vector<std::pair<const wchar_t*, const wchar_t*>>& extra = {})
    {
        PipeContext* raw = nullptr;
        EXPECT_EQ(PipeContextCreate(&raw, nullptr), kErrNone);
        PipeContextPtr context(raw);
        context->params->setString(L"Name", Wide(name).c_str());
        for (const auto& [key, value] : extra)
            context->params->setText(key, value);
        context->target = raster;
        int code = ExecuteSave(0, context.get());
        m_lastError = context->errorMessage ? context->errorMessage : L"";
        context->target = nullptr;
        return code;
    }

    // Writes with a format's write function on a fresh file; params in the context's
    // "name=value" form. The context's error message goes to *message when asked.
    int WriteWith(FileFormatWriteFn write, PipeObj* target, const std::string& name, const wchar_t* params,
                  std::wstring* message = nullptr)
    {
        PipeContext* raw = nullptr;
        EXPECT_EQ(PipeContextCreate(&raw, params), kErrNone);
        PipeContextPtr context(raw);
        context->target = target;
        PiffHandle* file = nullptr;
        EXPECT_EQ(VirtualFileSystem::open(&file, Wide(name).c_str(), L"wb+"), kErrNone);
        int code = write(context.get(), file);
        VirtualFileSystem::close(file);
        if (message)
            *message = context->errorMessage ? context->errorMessage : L"";
        context->target = nullptr;
        return code;
    }

    std::vector<OwnedPipeObj> m_loaded;
    std::wstring m_lastError;
    TestSupport::TempFolder m_folder;
};

} // namespace bmptest
