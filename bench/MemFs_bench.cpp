// A 64 MiB memory file written and read back through the "mem" mount, beside a plain
// memcpy of the same bytes. Two pairs compare like with like:
//  - "r+" rewrites a file that already holds 64 MiB (its memory is touched already),
//    against a memcpy into a reused buffer;
//  - "w" empties the file first, so its data is new memory that the kernel must map
//    page by page, against a memcpy into a buffer allocated for each round.
// Pieces: the whole file in one call, and 1 MiB calls (the data grows by doubling).
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kFileSize = 64u << 20;

std::vector<char> Source()
{
    std::vector<char> bytes(kFileSize);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 2654435761u >> 24);
    return bytes;
}

void Memcpy(benchmark::State& state)
{
    std::vector<char> source = Source();
    std::vector<char> target(kFileSize);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kFileSize);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void MemcpyFreshTarget(benchmark::State& state)
{
    std::vector<char> source = Source();
    for (auto _ : state) {
        std::unique_ptr<char[]> target(new char[kFileSize]);
        std::memcpy(target.get(), source.data(), kFileSize);
        benchmark::DoNotOptimize(target.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void MemFileWriteRead(benchmark::State& state, const wchar_t* mode)
{
    const size_t piece = static_cast<size_t>(state.range(0));
    std::vector<char> source = Source();
    std::vector<char> target(kFileSize);
    PiffHandle* filled = nullptr; // the file exists with its full size before the first round
    if (VirtualFileSystem::open(&filled, L"mem:/bench.bin", L"w") == kErrNone) {
        filled->kind->write(source.data(), 1, kFileSize, filled);
        VirtualFileSystem::close(filled);
    }
    for (auto _ : state) {
        PiffHandle* handle = nullptr;
        if (VirtualFileSystem::open(&handle, L"mem:/bench.bin", mode) != kErrNone) {
            state.SkipWithError("open for writing failed");
            break;
        }
        for (size_t done = 0; done < kFileSize; done += piece)
            handle->kind->write(source.data() + done, 1, piece, handle);
        VirtualFileSystem::close(handle);
        VirtualFileSystem::open(&handle, L"mem:/bench.bin", L"r");
        handle->kind->read(target.data(), 1, kFileSize, handle);
        VirtualFileSystem::close(handle);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MemFileWriteRead, rewrite, L"r+")->Arg(kFileSize)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyFreshTarget)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MemFileWriteRead, emptied, L"w")->Arg(kFileSize)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

} // namespace
