// A save that the file system stops half way reports the failure and leaves the old file
// as it was, in every format whose writer goes through the block sink: plain rows, rows
// put in blocks bottom-up, and run-length packets coded in place.
#include "pixmill/media/formats/tests/FormatTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace formattest;

namespace {

class SaveFailureTest : public FormatFolderTest {
protected:
    // The save runs in a child under a file-size limit; SIGXFSZ is ignored there, so the
    // write fails like one on a full disk instead of ending the child.
    int SaveLimited(Raster* raster, const std::string& name, rlim_t bytes,
                    const std::vector<std::pair<const wchar_t*, const wchar_t*>>& extra)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {bytes, bytes};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(100);
            ::_exit(Save(raster, name, extra));
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
};

TEST_F(SaveFailureTest, FailedWriteIsReportedAndKeepsTheOldFile)
{
    // 700 x 500 pixels: about a megabyte in every format, several sink blocks, well over
    // the limit; the noise keeps the run-length coders from packing it under the limit.
    RasterPtr raster = MakeRaster(kRasterTypeRGB24, 700, 500);
    const struct {
        const char* name;
        std::vector<std::pair<const wchar_t*, const wchar_t*>> extra;
    } cases[] = {
        {"picture.bmp", {}},
        {"picture.tga", {}},
        {"picture.pcx", {}},
        {"picture.ppm", {{L"Binary", L"true"}}},
        {"picture.ppm", {{L"Binary", L"false"}}},
    };
    const Bytes old = {'o', 'l', 'd'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(c.name, old);
        EXPECT_EQ(SaveLimited(raster.get(), c.name, 256 * 1024, c.extra), kErrDiskFull);
        EXPECT_EQ(ReadNative(Native(c.name)), old);
        // Without the limit the same save goes through.
        EXPECT_EQ(Save(raster.get(), c.name, c.extra), kErrNone);
        EXPECT_GT(ReadNative(Native(c.name)).size(), 256u * 1024);
    }
    // A picture big enough for its PCX rows to be coded in bands fails the same way.
    RasterPtr big = MakeRaster(kRasterTypeRGB24, 1501, 1000);
    WriteBytes("big.pcx", old);
    EXPECT_EQ(SaveLimited(big.get(), "big.pcx", 256 * 1024, {}), kErrDiskFull);
    EXPECT_EQ(ReadNative(Native("big.pcx")), old);
}

} // namespace
