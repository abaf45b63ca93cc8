// Load plus save of a 6000x4000 24-bit picture in BMP, PPM (binary) and Targa through
// the engine's load and save commands, beside a `cp` of the same file and ImageMagick's
// `convert in out`, all in one run with a warm cache, so the ratios engine / cp and
// convert / cp can be read off. Set FORMAT_BENCH_DIR to choose the folder's disk.
// Filter one format with --benchmark_filter, e.g. '/0/' for BMP alone.
#include "bench/BenchFolder.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/media/commands/LoadSaveCommands.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/Raster.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

struct Format {
    const char* extension;
    const wchar_t* params; // extra save parameters
};
constexpr Format kFormats[] = {{"bmp", L""}, {"ppm", L"Binary=true"}, {"tga", L""}};

PipeContextPtr Context(const std::string& name, const wchar_t* params = nullptr)
{
    PipeContext* raw = nullptr;
    PipeContextCreate(&raw, params);
    PipeContextPtr context(raw);
    context->params->setString(L"Name", std::wstring(name.begin(), name.end()).c_str());
    return context;
}

// The source files, made once by the engine from one gradient raster with some texture.
class BenchFolder {
public:
    BenchFolder() : m_folder(BenchSupport::TempFolderUnder("FORMAT_BENCH_DIR", "formatbench"))
    {
        const std::wstring wide = CuWidePath(m_folder.Path().c_str());
        VirtualFileSystem::mountNative(L"read", wide.c_str(), false, false);
        VirtualFileSystem::mountNative(L"write", wide.c_str(), true, false);
        Raster* raster = nullptr;
        RasterCreate(&raster, kWidth, kHeight, kRasterTypeRGB24);
        for (int32_t y = 0; y < kHeight; ++y) {
            uint8_t* p = raster->pixelAddress(0, y);
            for (int32_t x = 0; x < kWidth; ++x, p += 4) {
                p[0] = static_cast<uint8_t>(x * 255 / kWidth);
                p[1] = static_cast<uint8_t>(y * 255 / kHeight);
                p[2] = static_cast<uint8_t>((x ^ y) & 0xFF);
                p[3] = 0xFF;
            }
        }
        for (const Format& format : kFormats) {
            PipeContextPtr save = Context(std::string("in.") + format.extension, format.params);
            save->target = raster;
            ExecuteSave(0, save.get());
            save->target = nullptr;
        }
        DeletePipeObj(raster);
    }
    std::string path(const std::string& name) const { return m_folder.Path(name); }

private:
    TestSupport::TempFolder m_folder;
};

BenchFolder& Folder()
{
    static BenchFolder folder;
    return folder;
}

void BM_EngineLoadSave(benchmark::State& state)
{
    const Format& format = kFormats[state.range(0)];
    state.SetLabel(format.extension);
    Folder();
    for (auto _ : state) {
        PipeContextPtr load = Context(std::string("in.") + format.extension);
        if (ExecuteLoad(0, load.get()) != 0) {
            state.SkipWithError("load failed");
            break;
        }
        PipeContextPtr save = Context(std::string("out.") + format.extension, format.params);
        save->target = load->target;
        load->target = nullptr;
        int code = ExecuteSave(0, save.get());
        DeletePipeObj(save->target);
        save->target = nullptr;
        if (code != 0) {
            state.SkipWithError("save failed");
            break;
        }
    }
}

void RunCommand(benchmark::State& state, const char* tool)
{
    const Format& format = kFormats[state.range(0)];
    state.SetLabel(format.extension);
    std::string in = Folder().path(std::string("in.") + format.extension);
    std::string out =
        Folder().path(std::string(tool[0] == 'c' && tool[1] == 'p' ? "cp." : "magick.") + format.extension);
    const std::string command = std::string(tool) + " '" + in + "' '" + out + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("command failed");
            break;
        }
    }
}

void BM_Copy(benchmark::State& state) { RunCommand(state, "cp"); }
void BM_MagickConvert(benchmark::State& state) { RunCommand(state, "/usr/bin/convert"); }

BENCHMARK(BM_Copy)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineLoadSave)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MagickConvert)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
