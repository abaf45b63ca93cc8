// Copies of a track's frames share the pages their source has not written: a chain of
// copies that each change a few pixels (an animation's frames) costs the changed pages,
// not a full buffer each, and every copy still reads as a copy of its own.
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/Track.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Gray-8 whose buffer ends part-way into a page: 1004 row bytes x 1001 rows.
constexpr int kSide = 1001;

long ResidentKiB()
{
    long size = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

uint8_t Pattern(size_t at) { return uint8_t(at * 7 % 251); }

// A track holding one patterned frame; the frame is returned.
Raster* PatternedFrame(Track& track)
{
    auto frame = std::make_unique<Raster>(kSide, kSide, kRasterTypeGray8);
    for (size_t i = 0; i < frame->bufferBytes(); ++i)
        frame->pixels[i] = Pattern(i);
    Raster* made = frame.get();
    EXPECT_EQ(track.addFrame(frame.release(), -1, 1), 0);
    return made;
}

// Which byte of the buffer copy k of a chain changes: one page further on each time, so
// the copies' pieces grow past what one copy may map before it is copied whole.
size_t ChangedByte(const Raster& raster, int k) { return size_t(k) * 4096 % raster.bufferBytes() + 3; }

// Each copy k of the chain equals the pattern with the bytes of copies 1..k changed.
void ExpectChain(const std::vector<std::unique_ptr<Raster>>& chain)
{
    std::vector<uint8_t> expected(chain[0]->bufferBytes());
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = Pattern(i);
    for (size_t k = 1; k < chain.size(); ++k) {
        expected[ChangedByte(*chain[k], int(k))] = uint8_t(k);
        ASSERT_EQ(std::memcmp(chain[k]->pixels, expected.data(), expected.size()), 0) << "copy " << k;
    }
}

// Copy k is made from copy k - 1 and then changes one byte.
std::vector<std::unique_ptr<Raster>> Chain(Raster& frame, int copies)
{
    std::vector<std::unique_ptr<Raster>> chain;
    chain.emplace_back(new Raster(frame, 0, 0));
    for (int k = 1; k <= copies; ++k) {
        chain.emplace_back(new Raster(*chain.back(), 0, 0));
        chain.back()->pixels[ChangedByte(*chain.back(), k)] = uint8_t(k);
    }
    return chain;
}

TEST(SharedPixels, WritesStayWithTheCopyThatMadeThem)
{
    Track track(kPipeObjRaster, L"main");
    Raster* frame = PatternedFrame(track);
    const uint64_t bytes = frame->bufferBytes();
    const uint64_t before = RasterMemoryInUse();
    auto first = std::make_unique<Raster>(*frame, 0, 0);
    ASSERT_EQ(std::memcmp(first->pixels, frame->pixels, bytes), 0);
    // Every copy counts whole against the raster memory, shared or not.
    EXPECT_EQ(RasterMemoryInUse(), before + bytes);

    first->pixels[0] = 1, first->pixels[bytes / 2] = 2, first->pixels[bytes - 1] = 3;
    EXPECT_EQ(frame->pixels[0], Pattern(0));
    EXPECT_EQ(frame->pixels[bytes - 1], Pattern(bytes - 1));
    auto second = std::make_unique<Raster>(*first, 0, 0);
    ASSERT_EQ(std::memcmp(second->pixels, first->pixels, bytes), 0);
    // After the copy, each side's writes are its own; the source going first changes nothing.
    first->pixels[bytes / 2 + 5000] = 4;
    second->pixels[1] = 5;
    EXPECT_EQ(second->pixels[bytes / 2 + 5000], Pattern(bytes / 2 + 5000));
    EXPECT_EQ(first->pixels[1], Pattern(1));
    first.reset();
    EXPECT_EQ(second->pixels[0], 1);
    EXPECT_EQ(second->pixels[bytes / 2], 2);
    EXPECT_EQ(second->pixels[bytes - 1], 3);
    EXPECT_EQ(second->pixels[1], 5);
    second.reset();
    EXPECT_EQ(RasterMemoryInUse(), before);

    // A copy of a whole track is a copy too.
    Track copied(track);
    auto* copiedFrame = static_cast<Raster*>(copied.frameAt(0)->object.get());
    copiedFrame->pixels[7] = 9;
    EXPECT_EQ(frame->pixels[7], Pattern(7));
}

TEST(SharedPixels, AChainOfSmallChangesCostsTheChangedPages)
{
    Track track(kPipeObjRaster, L"main");
    Raster* frame = PatternedFrame(track);
    const long before = ResidentKiB();
    // 300 copies of a 1 MB frame, each one page changed: a quarter of the buffers' size
    // at most, though copies past a few scattered pages start a run of their own.
    const auto chain = Chain(*frame, 300);
    const long grown = ResidentKiB() - before;
    EXPECT_LT(grown, 300 * 1024 / 4) << "KiB";
    ExpectChain(chain);
}

// Bytes the memory file behind the shared buffers holds, from its descriptor.
long long PageFileBytes()
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        struct stat info {};
        if (!error && target.rfind("/memfd:velumi-pixels", 0) == 0 && ::stat(entry.path().c_str(), &info) == 0)
            return static_cast<long long>(info.st_blocks) * 512;
    }
    return -1;
}

TEST(SharedPixels, ChangesNearOneAnotherCostTheirSpanNotWholeCopies)
{
    Track track(kPipeObjRaster, L"main");
    Raster* frame = PatternedFrame(track);
    std::vector<uint8_t> expected(frame->pixelAddress(0, 0), frame->pixelAddress(0, 0) + frame->bufferBytes());
    // 400 copies, each changing a byte in one of 8 neighbouring pages by turns (a sprite
    // moving in a corner): they once took a whole copy every few frames.
    std::vector<std::unique_ptr<Raster>> chain;
    chain.emplace_back(new Raster(*frame, 0, 0)); // the first copy opens the memory file
    const long long before = PageFileBytes();
    for (int k = 1; k <= 400; ++k) {
        chain.emplace_back(new Raster(*chain.back(), 0, 0));
        const size_t at = size_t(100 + k * 3 % 8) * 4096 + size_t(k % 4000);
        chain.back()->pixels[at] = uint8_t(k);
        expected[at] = uint8_t(k);
    }
    ASSERT_GE(before, 0) << "the memory file is open";
    // The spans and a whole buffer or two: far from the 60 MB of whole copies.
    EXPECT_LT(PageFileBytes() - before, 16LL << 20);
    EXPECT_EQ(std::memcmp(chain.back()->pixels, expected.data(), expected.size()), 0);
    chain.pop_back();
    chain.emplace_back(new Raster(*chain.back(), 0, 0)); // a copy of a compacted copy
    EXPECT_EQ(std::memcmp(chain.back()->pixels, chain[chain.size() - 2]->pixels, expected.size()), 0);
}

TEST(SharedPixels, ChainsOnSeveralThreadsKeepTheirOwnPixels)
{
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            Track track(kPipeObjRaster, L"main");
            Raster* frame = PatternedFrame(track);
            for (int round = 0; round < 3; ++round)
                ExpectChain(Chain(*frame, 40));
        });
    for (std::thread& thread : threads)
        thread.join();
}

} // namespace
