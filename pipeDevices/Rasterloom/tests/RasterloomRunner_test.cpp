// JPEG files, and TIFF pages of JPEG strips (new-style and old-style), whose scans ask for far
// more work than their bytes hold, loaded by the runner under /usr/bin/time: each is refused
// as too short for what it declares, before it is decoded, and the runner stays small and
// quick while it refuses it.
#include "pipeDevices/tests/FormatDeviceFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;

class RasterloomRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char work[] = "/tmp/velumi-rasterloom-XXXXXX";
        ASSERT_NE(mkdtemp(work), nullptr);
        m_folder = work;
        const fs::path shipped = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Properties";
        for (const char* folder : {"props", "home", "temp", "files"})
            fs::create_directories(m_folder + "/" + folder);
        for (const char* name : {"local.properties", "global.properties"})
            fs::copy_file(shipped / name, m_folder + "/props/" + name);
        std::ofstream(m_folder + "/props/local.properties", std::ios::app)
            << "\nExternalDevicePath=" << VELUMI_TEST_DEVICES << "\nTempPath=" << m_folder << "/temp\n";
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // Loads the file with the runner under /usr/bin/time: the runner's output, its peak
    // resident memory in KiB (-1 when time reported none) and the processor seconds it took.
    std::string Load(const std::string& file, long* peakKib, double* seconds = nullptr)
    {
        const std::string script = m_folder + "/load.dct";
        std::ofstream(script) << "var m = new Media();\ntry {\n  m.load({name: '" << file
                              << "'});\n  print('loaded ' + m.getWidth() + 'x' + m.getHeight() + '\\n');\n"
                              << "} catch (e) {\n  print('failed: ' + e + '\\n');\n}\n";
        const std::string out = FormatTestShell("HOME=" + m_folder + "/home /usr/bin/time -f 'cpu %U %S peak-kib %M' " +
                                                RENDERHOST_PROGRAM " -scriv -propdir " + m_folder + "/props -wd " +
                                                m_folder + " " + script + " 2>&1");
        const size_t at = out.rfind("peak-kib ");
        *peakKib = at == std::string::npos ? -1 : std::atol(out.c_str() + at + 9);
        const size_t cpu = out.rfind("cpu ");
        double user = 0, system = 0;
        if (seconds && cpu != std::string::npos && std::sscanf(out.c_str() + cpu, "cpu %lf %lf", &user, &system) == 2)
            *seconds = user + system;
        return out;
    }

    std::string m_folder;
};

TEST_F(RasterloomRunnerTest, ScansTheBytesCannotFillAreRefusedBeforeTheyAreDecoded)
{
    int status = 0;
    const std::string made =
        FormatTestShell("/usr/bin/python3 " VELUMI_SOURCE_DIR "/pipeDevices/Rasterloom/tests/make_scan_floods.py " +
                            m_folder + "/files 2>&1",
                        &status);
    ASSERT_EQ(status, 0) << made;
    const std::string oldStyle =
        FormatTestShell("/usr/bin/python3 " VELUMI_SOURCE_DIR "/pipeDevices/Rasterloom/tests/make_old_jpeg_tiffs.py " +
                            m_folder + "/files 2>&1",
                        &status);
    ASSERT_EQ(status, 0) << oldStyle;
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        // Arithmetic coding is held to a bit a block like Huffman coding.
        {"flood-progressive.jpg", "cannot hold the 16000x16000 picture"},
        {"flood-sequential.jpg", "cannot hold the 16000x16000 picture"},
        // Long enough for their blocks, too short for a thousand passes over them.
        {"many-scans.jpg", "cannot hold the 1000 scans of the 2048x2048 picture"},
        {"padded-scans.jpg", "cannot hold the 1000 scans of the 6000x6000 picture"},
        // The same bounds hold a TIFF's JPEG strips: 99 scans over 16000 x 16000 in a strip of
        // a 1.3 KB file, which libtiff alone decodes in seconds and 750 MB.
        {"flood-strip.tif", "cannot hold the 16000x16000 picture"},
        // Old-style JPEG pages of 16000 x 16000 in about 300 bytes, which libtiff alone
        // decodes in seconds and gigabytes: behind a JPEG header, and with tables in tags.
        {"flood-old-jpeg.tif", "cannot hold the 16000x16000 picture"},
        {"flood-old-jpeg-tables.tif", "cannot hold the 16000x16000 picture"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.file);
        long peakKib = 0;
        double seconds = -1;
        const std::string out = Load("files/" + std::string(each.file), &peakKib, &seconds);
        EXPECT_NE(out.find("failed: "), std::string::npos) << out;
        EXPECT_NE(out.find(each.message), std::string::npos) << out;
        ASSERT_GT(peakKib, 0) << out;
        EXPECT_LT(peakKib, 300L << 10) << out;
        // Processor time, which a loaded machine does not stretch as it does wall time.
        EXPECT_GE(seconds, 0) << out;
        EXPECT_LT(seconds, 2) << out;
    }
    // Real files load in the same runner: a progressive photo, old-style JPEG pages.
    for (const char* file : {"arithmetic-progressive.jpg", "old-jpeg.tif", "old-jpeg-tables.tif"}) {
        SCOPED_TRACE(file);
        long peakKib = 0;
        const std::string out = Load("files/" + std::string(file), &peakKib);
        EXPECT_NE(out.find("loaded 320x240"), std::string::npos) << out;
    }
}

} // namespace
