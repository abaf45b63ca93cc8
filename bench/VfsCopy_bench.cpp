// Copies a 200 MB file through the "read:" and "write:" mounts with the virtual file
// operations, beside a plain read/write copy of the same file with the same 4 MiB
// blocks (what `dd bs=4M` does), so the two can be compared on one machine with a warm
// cache. Set VFS_BENCH_DIR to choose the folder (default $TMPDIR or /tmp).
#include "bench/BenchFolder.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kFileSize = 200 * 1000 * 1000;
constexpr size_t kBlock = 4 * 1024 * 1024;

// The folder with the source file, made once and removed at exit.
class BenchFolder {
public:
    BenchFolder() : m_folder(BenchSupport::TempFolderUnder("VFS_BENCH_DIR", "vfscopy"))
    {
        WriteSource();
        const std::wstring wide = CuWidePath(m_folder.Path().c_str());
        VirtualFileSystem::mountNative(L"read", wide.c_str(), false, false);
        VirtualFileSystem::mountNative(L"write", wide.c_str(), true, false);
    }
    std::string Path(const char* name) const { return m_folder.Path(name); }

private:
    void WriteSource() const
    {
        std::mt19937_64 engine(42);
        std::vector<uint64_t> block(kBlock / sizeof(uint64_t));
        const int fd = ::open(Path("source.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (size_t done = 0; done < kFileSize;) {
            for (uint64_t& word : block)
                word = engine();
            const size_t n = std::min(kBlock, kFileSize - done);
            if (fd < 0 || ::write(fd, block.data(), n) != static_cast<ssize_t>(n))
                std::abort();
            done += n;
        }
        ::close(fd);
    }

    TestSupport::TempFolder m_folder;
};

BenchFolder& Folder()
{
    static BenchFolder folder;
    return folder;
}

void RemoveCopy(benchmark::State& state)
{
    state.PauseTiming();
    ::unlink(Folder().Path("copy.bin").c_str());
    state.ResumeTiming();
}

void BM_VirtualFileCopy(benchmark::State& state)
{
    Folder();
    std::vector<char> block(kBlock);
    for (auto _ : state) {
        RemoveCopy(state);
        PiffHandle* in = nullptr;
        PiffHandle* out = nullptr;
        if (VirtualFileSystem::open(&in, L"read:/source.bin", L"r") != kErrNone ||
            VirtualFileSystem::open(&out, L"write:/copy.bin", L"w") != kErrNone) {
            state.SkipWithError("open failed");
            break;
        }
        size_t total = 0;
        while (size_t got = in->kind->read(block.data(), 1, block.size(), in)) {
            if (out->kind->write(block.data(), 1, got, out) != got) {
                state.SkipWithError("write failed");
                break;
            }
            total += got;
        }
        VirtualFileSystem::close(out);
        VirtualFileSystem::close(in);
        if (total != kFileSize)
            state.SkipWithError("short copy");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_VirtualFileCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: what dd bs=4M does (open with truncation, read, write, close).
void BM_PlainCopy(benchmark::State& state)
{
    Folder();
    std::vector<char> block(kBlock);
    for (auto _ : state) {
        RemoveCopy(state);
        const int in = ::open(Folder().Path("source.bin").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(Folder().Path("copy.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ssize_t got = 0;
        while ((got = ::read(in, block.data(), block.size())) > 0) {
            if (::write(out, block.data(), static_cast<size_t>(got)) != got) {
                state.SkipWithError("write failed");
                break;
            }
        }
        ::close(out);
        ::close(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
