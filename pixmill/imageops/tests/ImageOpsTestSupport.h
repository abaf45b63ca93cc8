// Shared helpers of the image-operation tests: rasters from bytes, running commands by
// their command line, and the outside tools the results are checked against.
#pragma once

#include "pixmill/imageops/ImageOps.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/Raster.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace opstest {

using Bytes = std::vector<uint8_t>;

using ObjectPtr = OwnedPipeObj;

inline Raster* NewRaster(int32_t width, int32_t height, RasterType type, const Bytes& pixels = {})
{
    Raster* raster = nullptr;
    EXPECT_EQ(RasterCreate(&raster, width, height, type), kErrNone);
    if (raster && !pixels.empty()) {
        size_t row = static_cast<size_t>(width) * raster->bytesPerPixel;
        for (int32_t y = 0; y < height; ++y)
            std::memcpy(raster->pixelAddress(0, y), pixels.data() + y * row, row);
    }
    return raster;
}

// The raw pixel bytes of a raster, rows without padding.
inline Bytes RawPixels(const Raster& raster)
{
    Bytes out;
    size_t row = static_cast<size_t>(raster.width) * raster.bytesPerPixel;
    for (int32_t y = 0; y < raster.height; ++y) {
        const uint8_t* p = raster.pixelAddress(0, y);
        out.insert(out.end(), p, p + row);
    }
    return out;
}

// What a process kind starts before commands run by name: the media init, the image
// operations' hand-over and the pipeline. Calling it again changes nothing.
inline void StartImageOps()
{
    InitMediaModel();
    InitImageOps();
    InitPipe();
}

// Runs a command line on the object held; the code, the message in *message.
inline int RunLine(PipeObj** target, const std::wstring& line, std::wstring* message = nullptr)
{
    StartImageOps();
    std::wstring ignored;
    return ExecuteCommandLine(target, line.c_str(), message ? message : &ignored);
}

inline std::wstring SourceOf(const PipeObj* object) { return PipeObjSourceText(object); }

// A shell command's standard output (and error, when asked); status is the exit status.
inline std::string Shell(const std::string& command, int* status, bool withErrors = false)
{
    std::string out;
    FILE* pipe = popen((command + (withErrors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (!pipe) {
        *status = -1;
        return out;
    }
    char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, pipe)) > 0)
        out.append(block, got);
    int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// A python reference script run on input lines (through a file, as they can be long): its
// output, and its exit status in *status.
inline std::string RunReference(const char* script, const std::string& input, int* status)
{
    // A file of its own: test programs (and other checkouts' test runs) share the folder.
    std::string inputPath = ::testing::TempDir() + "reference_input_XXXXXX";
    int fd = mkstemp(inputPath.data());
    if (fd < 0) {
        *status = -1;
        return "cannot make " + inputPath;
    }
    close(fd);
    std::ofstream(inputPath) << input;
    std::string out = Shell(std::string("/usr/bin/python3 '") + script + "' < '" + inputPath + "'", status, true);
    std::remove(inputPath.c_str());
    return out;
}

inline std::string Hex(const Bytes& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A small deterministic generator, so that every run sees the same pixels.
struct Lcg {
    uint32_t state;
    uint8_t next()
    {
        state = state * 1103515245u + 12345u;
        return static_cast<uint8_t>(state >> 16);
    }
};

} // namespace opstest
