// Media objects tell the collector about the pixels they hold, so a script that loads
// and drops large images keeps a bounded footprint. The loop runs in a child process
// (this program again) under /usr/bin/time -v, which reports its peak resident size.
#include "pixmill/script/tests/MediaTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <unistd.h>
#include <vector>

using namespace mediatest;

namespace {

constexpr const char* kChildVariable = "VELUMI_MEDIA_MEMORY_CHILD";
constexpr int32_t kWidth = 6000, kHeight = 4000; // 24 megapixels
constexpr int kLoads = 200;
constexpr long kPeakLimitKb = 600 * 1024;

void Put32(std::vector<char>& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// A 24-bit BMP of kWidth x kHeight whose rows carry a ramp.
void WriteLargeBmp(const std::string& path)
{
    const uint32_t rowBytes = kWidth * 3;
    const uint32_t pixelBytes = rowBytes * kHeight;
    std::vector<char> header(54, 0);
    header[0] = 'B';
    header[1] = 'M';
    Put32(header, 2, 54 + pixelBytes);
    Put32(header, 10, 54);
    Put32(header, 14, 40);
    Put32(header, 18, kWidth);
    Put32(header, 22, kHeight);
    header[26] = 1;
    header[28] = 24;
    Put32(header, 34, pixelBytes);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::vector<char> row(rowBytes);
    for (uint32_t i = 0; i < rowBytes; ++i)
        row[i] = static_cast<char>(i * 7);
    for (int32_t y = 0; y < kHeight; ++y)
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
}

} // namespace

// The child's part: only runs when the parent starts this program with the variable set.
TEST(MediaMemoryChild, LoadAndDropLoop)
{
    if (!std::getenv(kChildVariable))
        GTEST_SKIP() << "runs only as the child of LoadingAndDroppingLargeImagesKeepsPeakMemoryBounded";
    opstest::StartImageOps();
    scripttest::ScriptTestHost host;
    WriteLargeBmp(host.Folder("read") + "/big.bmp");
    auto run = host.Run(L"var n = 0;\n"
                        L"for (var i = 0; i < " +
                        std::to_wstring(kLoads) +
                        L"; i++) { var m = new Media(); m.load(name: 'big.bmp'); n += m.getWidth() == 6000; }\n"
                        L"print(n);\n");
    ASSERT_TRUE(run.reports.empty()) << run.reports[0];
    EXPECT_EQ(run.printed, std::to_wstring(kLoads));
}

TEST(MediaMemory, LoadingAndDroppingLargeImagesKeepsPeakMemoryBounded)
{
    if (std::getenv(kChildVariable))
        GTEST_SKIP() << "the parent's part";
    int status = 0;
    // The sanitizer's quarantine keeps freed blocks mapped for a while; it is left out of
    // the measurement, which is about what the engine holds.
    std::string report = Shell(
        std::string(kChildVariable) + "=1 ASAN_OPTIONS=\"$ASAN_OPTIONS:quarantine_size_mb=0\" /usr/bin/time -v /proc/" +
            std::to_string(::getpid()) + "/exe --gtest_filter=MediaMemoryChild.LoadAndDropLoop 2>&1",
        &status);
    ASSERT_EQ(status, 0) << report;
    EXPECT_NE(report.find("[  PASSED  ] 1 test"), std::string::npos) << report;
    std::smatch match;
    static const std::regex peak("Maximum resident set size \\(kbytes\\): (\\d+)");
    ASSERT_TRUE(std::regex_search(report, match, peak)) << report;
    long peakKb = std::stol(match[1].str());
    EXPECT_LT(peakKb, kPeakLimitKb) << "peak " << peakKb / 1024 << " MB after " << kLoads << " loads";
    std::printf("peak resident size: %ld MB\n", peakKb / 1024);
}
