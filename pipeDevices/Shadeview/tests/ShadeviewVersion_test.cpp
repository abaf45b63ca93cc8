// Ghostscript's version is asked once, by the first rendering: loading the device, probing
// and page counts start no gs, and readers on several threads share one question. The gs
// the device runs is a wrapper that writes a line for each `-v` it is given.
#include "pipeDevices/tests/FormatDeviceFixture.h"

#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/vfs/NativeMount.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

const std::string kEps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 30\n1 0 0 setrgbcolor 0 0 20 30 rectfill\n";
const std::string kPdf = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                         "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                         "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 40 30] >> endobj\n"
                         "trailer << /Root 1 0 R >>\n%%EOF\n";

class ShadeviewVersionTest : public FormatDeviceFixture {
protected:
    void SetUp() override
    {
        StartDevices({"Rasterloom.pdv", "Shadeview.pdv"});
        // Ghostscript reads and writes native files: the read's copies and TIFFs go here.
        std::filesystem::create_directories(m_folder + "/temp");
        VirtualFileSystem::mountNative(L"temp", DeviceTestWide(m_folder + "/temp").c_str(), true, false);
    }

    void TearDown() override
    {
        VirtualFileSystem::mountNative(L"temp", nullptr, true, false);
        FormatDeviceFixture::TearDown();
    }

    // From here on the device runs a gs that notes each version question and, unless it
    // answers, fails it; everything else goes to the real one.
    void UseCountingGhostscript(bool answers)
    {
        std::filesystem::create_directories(m_folder + "/bin");
        std::filesystem::create_directories(m_folder + "/notes");
        m_asked = m_folder + "/notes/asked";
        const std::string wrapper = m_folder + "/bin/gs";
        FormatTestWriteFile(wrapper, "#!/bin/sh\nif [ \"$1\" = -v ]; then\n  echo asked >>'" + m_asked + "'\n" +
                                         (answers ? "" : "  exit 1\n") + "fi\nexec /usr/bin/gs \"$@\"\n");
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
        m_wrapper = wrapper;
        SetProperty(L"paths.ghostscript.execpath", DeviceTestWide(wrapper).c_str());
        // The wrapper runs confined like gs itself: its note of each question needs a folder
        // to write, never its own.
        SetProperty(L"local.ConfinedProgramsWrite", DeviceTestWide(m_folder + "/notes").c_str());
    }

    // How many times the version was asked of the wrapper.
    size_t Questions() const
    {
        const std::string lines = FormatTestReadFile(m_asked);
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
    }

    // Each thread's code of reading an EPS page twice (-2 for a wrong page).
    static std::vector<int> ReadOnThreads()
    {
        EXPECT_EQ(VirtualFileSystem::makeParentDirs(L"mem:/files/page.eps"), 0);
        PutVirtual(L"mem:/files/page.eps", kEps);
        std::vector<int> codes(4, -1);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < codes.size(); ++t)
            threads.emplace_back([&codes, t] {
                for (int round = 0; round < 2; ++round) {
                    PipeObj* object = nullptr;
                    std::wstring message;
                    codes[t] = ExecuteCommandLine(&object, L"load(Name=mem:/files/page.eps Dpi=72)", &message);
                    std::unique_ptr<PipeObj> held(object);
                    if (codes[t] == kErrNone && (!FormatTestRaster(held) || FormatTestRaster(held)->width != 40))
                        codes[t] = -2;
                    if (codes[t] != kErrNone)
                        return;
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        return codes;
    }

    static std::wstring Version() { return Props::GetString(nullptr, L"local.ghostscript.version"); }

    // Ghostscript children of this process, running or not yet reaped.
    static std::string GhostscriptChildren() { return FormatTestShell("pgrep -x gs -P " + std::to_string(getpid())); }

    // The device unloaded and loaded again with the version forgotten, as a new process
    // starts it; it keeps running the wrapper.
    void LoadAgain()
    {
        UnloadDevices();
        LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
        SetProperty(L"paths.ghostscript.execpath", DeviceTestWide(m_wrapper).c_str());
        SetProperty(L"local.ghostscript.version", L"");
    }

    std::string m_asked;
    std::string m_wrapper;
};

TEST_F(ShadeviewVersionTest, LoadingProbingAndCountingPagesStartNoGhostscript)
{
    EXPECT_EQ(GhostscriptChildren(), "");
    UseCountingGhostscript(true);
    ASSERT_EQ(VirtualFileSystem::makeParentDirs(L"mem:/files/probed"), 0);
    for (const std::string& document : {kEps, kPdf}) {
        PutVirtual(L"mem:/files/probed", document);
        EXPECT_GE(FileFormatDetect(nullptr, L"mem:/files/probed", -1), 0);
    }
    std::string facts;
    EXPECT_EQ(Info(L"PDFReader", kPdf, &facts), kErrNone);
    EXPECT_EQ(GhostscriptChildren(), "");
    EXPECT_EQ(Questions(), 0u);
    EXPECT_EQ(Version(), L"");
}

// Readers on four threads, twice each: all read their page, and gs -v is asked once
// between them whether it answers or not (a failed question is not asked again).
TEST_F(ShadeviewVersionTest, ReadersOnSeveralThreadsAskOnceBetweenThem)
{
    UseCountingGhostscript(true);
    EXPECT_EQ(ReadOnThreads(), std::vector<int>(4, kErrNone));
    EXPECT_EQ(Questions(), 1u);
    EXPECT_GE(std::wcstod(Version().c_str(), nullptr), 8.5);
}

TEST_F(ShadeviewVersionTest, AnUnansweredQuestionLeavesTheVersionUnknownAndIsNotRepeated)
{
    UseCountingGhostscript(false);
    EXPECT_EQ(ReadOnThreads(), std::vector<int>(4, kErrNone));
    EXPECT_EQ(Questions(), 1u);
    EXPECT_EQ(Version(), L"");
}

// The answer is kept beside the program file's facts: a later load (a new process) takes it
// without asking, until the program file changes.
TEST_F(ShadeviewVersionTest, TheAnswerIsKeptForLaterLoadsUntilTheProgramChanges)
{
    UseCountingGhostscript(true);
    EXPECT_EQ(ReadOnThreads(), std::vector<int>(4, kErrNone));
    ASSERT_EQ(Questions(), 1u);
    const std::wstring asked = Version();
    ASSERT_FALSE(asked.empty());

    LoadAgain();
    EXPECT_EQ(ReadOnThreads(), std::vector<int>(4, kErrNone));
    EXPECT_EQ(Questions(), 1u);
    EXPECT_EQ(Version(), asked);

    // An update of the program in place.
    FormatTestWriteFile(m_wrapper, FormatTestReadFile(m_wrapper) + "# updated\n");
    LoadAgain();
    EXPECT_EQ(ReadOnThreads(), std::vector<int>(4, kErrNone));
    EXPECT_EQ(Questions(), 2u);
    EXPECT_EQ(Version(), asked);
}

} // namespace
