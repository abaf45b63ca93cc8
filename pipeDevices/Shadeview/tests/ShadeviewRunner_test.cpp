// Documents read through the runner, with a gs stand-in that notes its arguments before it
// runs the real one: Ghostscript reads a document under a mount where it is, unless the
// read must change what it reads; a PostScript file that draws far more pages than it
// declares is ended by the pages it renders, never holding the output budget on disk; one
// that hides its memory from a look is ended by the kernel at the memory budget.
#include "pipeDevices/tests/FormatDeviceFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr long long kBudget = 256LL << 20;

class ShadeviewRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char work[] = "/tmp/velumi-shadeview-XXXXXX";
        ASSERT_NE(mkdtemp(work), nullptr);
        m_folder = work;
        // The stand-in's notes lie outside the working folder, which the runner makes a
        // scripts folder (no program is granted a write there).
        char notes[] = "/tmp/velumi-shadeview-notes-XXXXXX";
        ASSERT_NE(mkdtemp(notes), nullptr);
        m_notes = notes;
        const fs::path shipped = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Properties";
        for (const char* folder : {"props", "home", "temp", "bin"})
            fs::create_directories(m_folder + "/" + folder);
        for (const char* name : {"local.properties", "global.properties"})
            fs::copy_file(shipped / name, m_folder + "/props/" + name);
        std::ofstream(m_folder + "/props/local.properties", std::ios::app)
            << "\nExternalDevicePath=" << VELUMI_TEST_DEVICES << "\nTempPath=" << m_folder << "/temp"
            << "\nghostscript.execpath=" << m_folder << "/bin\nConfinedProgramsWrite=" << m_notes
            << "\nProgramOutputBudget=" << kBudget << "\n";
        const std::string gs = m_folder + "/bin/gs";
        FormatTestWriteFile(gs, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + m_notes + "/'$$\nexec /usr/bin/gs \"$@\"\n");
        fs::permissions(gs, fs::perms::owner_all);
    }
    void TearDown() override
    {
        fs::remove_all(m_folder);
        fs::remove_all(m_notes);
    }

    // Loads the document with the runner; the runner's output, with "failed: " and the
    // error when the load fails.
    std::string Load(const std::string& document, const std::string& options = "")
    {
        const std::string script = m_folder + "/load.dct";
        std::ofstream(script) << "var m = new Media();\ntry {\n  m.load({name: '" << document << "'" << options
                              << "});\n  print('loaded ' + m.getWidth() + 'x' + m.getHeight() + '\\n');\n"
                              << "} catch (e) {\n  print('failed: ' + e + '\\n');\n}\n";
        return FormatTestShell("HOME=" + m_folder + "/home " RENDERHOST_PROGRAM " -scriv -propdir " + m_folder +
                               "/props -wd " + m_folder + " " + script + " 2>&1");
    }

    // The arguments of every gs the runs started but the version question, and the notes
    // cleared.
    std::vector<std::vector<std::string>> Runs()
    {
        std::vector<std::vector<std::string>> runs;
        for (const auto& note : fs::directory_iterator(m_notes)) {
            std::ifstream in(note.path());
            std::vector<std::string> words;
            for (std::string word; std::getline(in, word);)
                words.push_back(word);
            if (!words.empty() && words != std::vector<std::string>{"-v"})
                runs.push_back(words);
            fs::remove(note.path());
        }
        return runs;
    }

    // The file arguments of every gs the runs started (the word before "-c quit"), and
    // the notes cleared.
    std::vector<std::string> Inputs()
    {
        std::vector<std::string> inputs;
        for (const std::vector<std::string>& words : Runs()) {
            if (words.size() >= 3 && words[words.size() - 2] == "-c")
                inputs.push_back(words[words.size() - 3]);
            else
                inputs.push_back(words.back()); // the page report ends with its input
        }
        return inputs;
    }

    std::string m_folder;
    std::string m_notes;
};

TEST_F(ShadeviewRunnerTest, GhostscriptReadsADocumentUnderAMountWhereItIsUnlessTheReadChangesIt)
{
    const std::string eps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 30\n0 0 1 setrgbcolor 0 0 20 30 rectfill\n";
    const std::string moved = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 10 20 50 50\n0 0 1 setrgbcolor 10 20 20 30 "
                              "rectfill\n";
    FormatTestWriteFile(m_folder + "/page.eps", eps);
    FormatTestWriteFile(m_folder + "/moved.eps", moved);
    int status = 0;
    const std::string made = FormatTestShell("cd " + m_folder +
                                                 " && /usr/bin/python3 -c \"import PIL.Image\n"
                                                 "PIL.Image.new('RGB',(40,30),'blue').save('page.pdf')\" 2>&1",
                                             &status);
    ASSERT_EQ(status, 0) << made;

    const struct {
        const char* document;
        std::string options;
        const char* loaded;
        bool direct;
    } cases[] = {
        {"page.eps", ", Dpi: 72", "loaded 40x30", true},
        {"page.pdf", ", Dpi: 72", "loaded 40x30", true},
        // A bounding box off the origin is moved by a line in front of a copy.
        {"moved.eps", ", Dpi: 72", "loaded 40x30", false},
        // Clipping off is a changed copy too.
        {"page.eps", ", Dpi: 72, NoClip: true", "loaded 40x30", false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.document) + each.options);
        const std::string out = Load(each.document, each.options);
        EXPECT_NE(out.find(each.loaded), std::string::npos) << out;
        const std::vector<std::string> inputs = Inputs();
        ASSERT_FALSE(inputs.empty()) << out;
        for (const std::string& input : inputs) {
            if (each.direct) {
                EXPECT_EQ(input, m_folder + "/" + each.document);
            } else {
                EXPECT_EQ(input.rfind(m_folder + "/temp/", 0), 0u) << input;
            }
        }
        // Nothing of the read is left in temp: but the kept version answer and the
        // processes' ownership marks.
        for (const auto& entry : fs::directory_iterator(m_folder + "/temp"))
            if (entry.path().filename() != ".owners")
                EXPECT_EQ(entry.path().filename(), "ghostscript-version");
    }
}

// A whole PDF is one Ghostscript run: its pages are counted as they come, with no page
// report asked first; a page list still asks for the count (a page past the end is the last).
TEST_F(ShadeviewRunnerTest, AWholePdfIsOneGhostscriptRunWithoutAPageReport)
{
    int status = 0;
    const std::string made = FormatTestShell("cd " + m_folder +
                                                 " && /usr/bin/python3 -c \"import PIL.Image\n"
                                                 "pages = [PIL.Image.new('RGB', (40 + 10 * n, 30), 'blue') "
                                                 "for n in range(3)]\n"
                                                 "pages[0].save('pages.pdf', save_all=True, "
                                                 "append_images=pages[1:])\" 2>&1",
                                             &status);
    ASSERT_EQ(status, 0) << made;
    const struct {
        std::string options;
        const char* loaded;
        size_t runs;
        bool report;
    } cases[] = {
        {", Dpi: 72", "loaded 40x30", 1, false},
        {", Dpi: 72, Page: 9", "loaded 60x30", 2, true},
    };
    Load("pages.pdf"); // the version is kept from here on
    Runs();
    for (const auto& each : cases) {
        SCOPED_TRACE(each.options);
        const std::string out = Load("pages.pdf", each.options);
        EXPECT_NE(out.find(each.loaded), std::string::npos) << out;
        const std::vector<std::vector<std::string>> runs = Runs();
        bool report = false;
        for (const std::vector<std::string>& words : runs)
            report = report || std::find(words.begin(), words.end(), "-dPDFINFO") != words.end();
        EXPECT_EQ(runs.size(), each.runs);
        EXPECT_EQ(report, each.report);
    }
}

// 325 bytes that declare one page and draw a hundred thousand: the read counts the pages
// Ghostscript renders and ends it past the output budget with 71 and a message, while
// temp: holds no more than the pages Ghostscript renders ahead of the one loading.
TEST_F(ShadeviewRunnerTest, APageFloodEndsAtThePagesRenderedWithoutFillingTheDisk)
{
    std::string flood = "%!PS-Adobe-3.0\n%%Pages: 1\n%%BoundingBox: 0 0 612 792\n%%EndComments\n"
                        "1 1 100000 { pop showpage } for\n";
    flood += std::string(325 - flood.size() - 1, ' ') + "\n";
    ASSERT_EQ(flood.size(), 325u);
    FormatTestWriteFile(m_folder + "/flood.ps", flood);

    std::atomic<bool> done{false};
    std::atomic<unsigned long long> peak{0};
    std::thread watch([&] {
        while (!done) {
            unsigned long long bytes = 0;
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(m_folder + "/temp", error);
                 !error && it != fs::recursive_directory_iterator(); it.increment(error))
                if (it->is_regular_file(error)) {
                    // A page file removed between the listing and this look counts nothing.
                    const auto size = it->file_size(error);
                    if (!error)
                        bytes += size;
                    error.clear();
                }
            peak = std::max<unsigned long long>(peak, bytes);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string out = Load("flood.ps");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    watch.join();
    EXPECT_NE(out.find("failed: Error: 'Ghostscript's output passed local.ProgramOutputBudget; the rendering was "
                       "ended'"),
              std::string::npos)
        << out;
    EXPECT_LT(peak.load(), static_cast<unsigned long long>(kBudget));
    EXPECT_EQ(FormatTestShell("ls " + m_folder + "/temp"), "ghostscript-version\n");
    // A wide bound: a sanitized runner's start and end take seconds on a loaded machine.
    EXPECT_LT(seconds, 30.0);
    std::printf("page flood ended after %.1f s, temp: at most %llu bytes\n", seconds, peak.load());
}

// 165 bytes that allocate strings without end: Ghostscript is refused memory past the
// program memory budget and the read fails with 71 and a message naming the budget;
// Ghostscript's peak (its resident code and libraries on top of what the budget counts)
// stays near the budget.
TEST_F(ShadeviewRunnerTest, APostScriptFileThatAllocatesWithoutEndFailsAtTheMemoryBudget)
{
    constexpr long long kMemory = 128LL << 20;
    std::ofstream(m_folder + "/props/local.properties", std::ios::app) << "\nProgramMemoryBudget=" << kMemory << "\n";
    FormatTestWriteFile(m_folder + "/bin/gs",
                        "#!/bin/sh\nexec /usr/bin/time -f %M -o '" + m_notes + "/peak-'$$ /usr/bin/gs \"$@\"\n");
    std::string strings = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n"
                          "/a [] def { /a [ a 65535 string ] def } loop\n";
    strings += std::string(165 - strings.size() - 1, ' ') + "\n";
    ASSERT_EQ(strings.size(), 165u);
    FormatTestWriteFile(m_folder + "/strings.eps", strings);

    const std::string out = Load("strings.eps", ", Dpi: 72");
    EXPECT_NE(out.find("failed: Error: 'Ghostscript's memory passed local.ProgramMemoryBudget; the rendering was "
                       "ended'"),
              std::string::npos)
        << out;
    unsigned long long peak = 0;
    int runs = 0, ended = 0;
    for (const auto& note : fs::directory_iterator(m_notes)) {
        if (note.path().filename().string().rfind("peak-", 0) != 0)
            continue;
        // The peak in kilobytes is the last line, after any word on the exit status. A note
        // left empty is a time ended with gs when the look at the program's processes found
        // them past the budget: that run's peak was never written.
        std::ifstream in(note.path());
        std::string line, last;
        while (std::getline(in, line))
            last = line;
        if (last.empty() || last.find_first_not_of("0123456789") != std::string::npos) {
            ++ended;
            continue;
        }
        peak = std::max(peak, std::stoull(last) * 1024);
        ++runs;
    }
    ASSERT_GE(runs + ended, 1);
    EXPECT_LT(peak, static_cast<unsigned long long>(kMemory + kMemory / 8));
    std::printf("a string loop ended with Ghostscript's peak at %llu bytes\n", peak);
}

// A Ghostscript that hides its memory from a look at /proc (System V segments made and
// detached in its own IPC namespace) is ended by the kernel at the budget where its cgroup
// is made, and the read fails with the budget's own message, not as a crash.
TEST_F(ShadeviewRunnerTest, AGhostscriptHidingItsMemoryFailsAtTheMemoryBudget)
{
    constexpr long long kMemory = 256LL << 20;
    std::ofstream(m_folder + "/props/local.properties", std::ios::app) << "\nProgramMemoryBudget=" << kMemory << "\n";
    FormatTestWriteFile(m_folder + "/bin/hide.py", "import ctypes, time\n"
                                                   "libc = ctypes.CDLL(None)\n"
                                                   "libc.shmat.restype = ctypes.c_void_p\n"
                                                   "for i in range(8):\n"
                                                   "    at = libc.shmat(libc.shmget(0, 64 << 20, 0o1600), None, 0)\n"
                                                   "    ctypes.memset(at, 1, 64 << 20)\n"
                                                   "    libc.shmdt(ctypes.c_void_p(at))\n"
                                                   "time.sleep(20)\n");
    // The version question goes to the real one.
    FormatTestWriteFile(m_folder + "/bin/gs", "#!/bin/sh\n[ \"$1\" = -v ] && exec /usr/bin/gs \"$@\"\nexec "
                                              "/usr/bin/python3 \"$(dirname \"$0\")/hide.py\"\n");
    FormatTestWriteFile(m_folder + "/square.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n"
                                                  "0 0 10 10 rectfill showpage\n");
    const auto start = std::chrono::steady_clock::now();
    const std::string out = Load("square.eps", ", Dpi: 72");
    EXPECT_NE(out.find("failed: Error: 'Ghostscript's memory passed local.ProgramMemoryBudget; the rendering was "
                       "ended'"),
              std::string::npos)
        << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

} // namespace
