// Loads a 6000x4000 24-bit BMP and saves it again through the engine's load and save
// commands, beside ImageMagick's `convert in.bmp out.bmp` on the same file, so the two
// wall times can be compared on one machine with a warm cache. Set BMP_BENCH_DIR to
// choose the folder (default $TMPDIR or /tmp).
#include "bench/BenchFolder.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/media/LoadSaveCommands.h"
#include "pixmill/media/ParamSet.h"
#include "pixmill/media/PipeContext.h"
#include "pixmill/media/PipeObj.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

// Both helpers write the low byte first whatever the machine's own order, as BMP requires: 0x4D42
// becomes the bytes 0x42 0x4D, "BM".
void Put16(std::vector<uint8_t>& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

// The folder with the source file, made once and removed at exit.
class BenchFolder {
public:
    BenchFolder() : m_folder(BenchSupport::TempFolderUnder("BMP_BENCH_DIR", "bmpbench"))
    {
        // The source goes through m_folder's path, so the folder must exist first; the initializer
        // list sees to that.
        writeSource();
        const std::wstring wide = CuWidePath(m_folder.Path().c_str());
        VirtualFileSystem::mountNative(L"read", wide.c_str(), false, false);
        VirtualFileSystem::mountNative(L"write", wide.c_str(), true, false);
    }
    std::string path(const char* name) const { return m_folder.Path(name); }

private:
    // A gradient with some texture, 40-byte header, rows padded to 4 bytes.
    void writeSource() const
    {
        // Rounds up to a multiple of 4. Here 6000 * 3 = 18000 already is one, so no padding is
        // added and the pixels take 72,000,000 bytes.
        const uint32_t rowBytes = (kWidth * 3 + 3) / 4 * 4;
        const uint32_t pixelBytes = rowBytes * kHeight;
        std::vector<uint8_t> header;
        Put16(header, 0x4D42);
        // The pixels start after the 14-byte file header and the 40-byte info header, at 54; the
        // whole file is 72,000,054 bytes.
        Put32(header, 54 + pixelBytes);
        Put32(header, 0);
        Put32(header, 54);
        Put32(header, 40);
        Put32(header, kWidth);
        // A positive height means the rows are stored bottom-up, so y = 0 below is the picture's
        // lowest row.
        Put32(header, kHeight);
        Put16(header, 1);
        Put16(header, 24);
        Put32(header, 0);
        Put32(header, pixelBytes);
        Put32(header, 2835);
        Put32(header, 2835);
        Put32(header, 0);
        Put32(header, 0);
        std::ofstream out(path("in.bmp"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
        std::vector<uint8_t> row(rowBytes, 0);
        for (int32_t y = 0; y < kHeight; ++y) {
            for (int32_t x = 0; x < kWidth; ++x) {
                // BMP stores blue, green, red. Blue grows with x, from 0 to 254 at x = 5999, and
                // green likewise with y; the XOR in red adds the texture.
                row[3 * x] = static_cast<uint8_t>(x * 255 / kWidth);
                row[3 * x + 1] = static_cast<uint8_t>(y * 255 / kHeight);
                row[3 * x + 2] = static_cast<uint8_t>((x ^ y) & 0xFF);
            }
            out.write(reinterpret_cast<const char*>(row.data()), rowBytes);
        }
    }

    TestSupport::TempFolder m_folder;
};

BenchFolder& Folder()
{
    // Built on the first call, so a run that calls neither benchmark writes no file.
    static BenchFolder folder;
    return folder;
}

PipeContextPtr Context(const wchar_t* name)
{
    PipeContext* raw = nullptr;
    PipeContextCreate(&raw, nullptr);
    PipeContextPtr context(raw);
    context->params->setString(L"Name", name);
    return context;
}

void BM_EngineLoadSave(benchmark::State& state)
{
    // Called for its effect: the source file and the mounts are made before the loop, outside the
    // measured time.
    Folder();
    for (auto _ : state) {
        PipeContextPtr load = Context(L"in.bmp");
        if (ExecuteLoad(0, load.get()) != 0) {
            state.SkipWithError("load failed");
            break;
        }
        PipeContextPtr save = Context(L"out.bmp");
        // The loaded picture moves to the save context, and clearing the old pointer leaves one
        // holder at a time.
        save->target = load->target;
        load->target = nullptr;
        int code = ExecuteSave(0, save.get());
        // Deleted before the code is looked at, so a failed save frees the picture too. The
        // deletion is part of the measured time.
        DeletePipeObj(save->target);
        save->target = nullptr;
        if (code != 0) {
            state.SkipWithError("save failed");
            break;
        }
    }
}
BENCHMARK(BM_EngineLoadSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MagickConvert(benchmark::State& state)
{
    // Calling Folder here makes the source before timing starts. The single quotes keep a path
    // with blanks as one argument.
    const std::string command =
        "/usr/bin/convert '" + Folder().path("in.bmp") + "' '" + Folder().path("magick.bmp") + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("convert failed");
            break;
        }
    }
}
// convert runs as a child process, whose work this process's CPU time would miss, so both
// benchmarks go by wall time. The figure includes starting the shell and the tool on each pass.
BENCHMARK(BM_MagickConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
