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
#include <set>
#include <sstream>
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
        // A document handed over as a descriptor is noted as the file it names.
        FormatTestWriteFile(gs, "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in /proc/self/fd/*) readlink "
                                "\"/proc/$$/fd/${a#/proc/self/fd/}\";; *) printf '%s\\n' \"$a\";; esac; done > '" +
                                    m_notes + "/'$$\nexec /usr/bin/gs \"$@\"\n");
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

    // The file arguments of every gs the runs started (the word before "-c quit"; a
    // descriptor as the file it names), and the notes cleared.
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

// The runner's output for a script of its own.
std::string RunScript(const std::string& folder, const std::string& text)
{
    const std::string script = folder + "/run.dct";
    std::ofstream(script) << text;
    return FormatTestShell("HOME=" + folder + "/home " RENDERHOST_PROGRAM " -scriv -propdir " + folder + "/props -wd " +
                           folder + " " + script + " 2>&1");
}

// The -dFirstPage and -dLastPage of a gs run's arguments (0 for none).
std::pair<int, int> RunPages(const std::vector<std::string>& words)
{
    std::pair<int, int> pages{0, 0};
    for (const std::string& word : words) {
        if (word.rfind("-dFirstPage=", 0) == 0)
            pages.first = std::stoi(word.substr(12));
        if (word.rfind("-dLastPage=", 0) == 0)
            pages.second = std::stoi(word.substr(11));
    }
    return pages;
}

// A long document of 120 Letter pages, a line of text each, read as PostScript and as PDF:
// a read renders only the pages it asks for, and a read of more pages than the output
// budget holds at once renders them in runs, each within the budget. Each page has the size
// Ghostscript gives it and its text where Ghostscript puts it (the line moves down the
// page from one page to the next, so a wrong page shows).
TEST_F(ShadeviewRunnerTest, ALongDocumentRendersOnlyThePagesAskedInRunsWithinTheBudget)
{
    int status = 0;
    const std::string made =
        FormatTestShell("cd " + m_folder +
                            " && /usr/bin/python3 -c \"lines = ['%!PS-Adobe-3.0', '%%Pages: 120', '%%EndComments', "
                            "'/Times-Roman findfont 14 scalefont setfont']\n"
                            "for n in range(1, 121):\n"
                            "    lines += ['%%Page: %d %d' % (n, n), '72 %d moveto (Page %d of the long document.) "
                            "show showpage' % (740 - 5 * n, n)]\n"
                            "open('long.ps', 'w').write('\\n'.join(lines + ['%%EOF']) + '\\n')\" && "
                            "/usr/bin/gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile=long.pdf "
                            "long.ps 2>&1",
                        &status);
    ASSERT_EQ(status, 0) << made;
    Load("long.ps"); // the version is kept from here on
    Runs();

    const struct {
        const char* document;
        int dpi;
        const char* pages; // "" for the read's own choice
        int frames;
        std::vector<int> checked; // the pages compared with Ghostscript's
    } cases[] = {
        {"long.ps", 72, "1", 1, {1}},
        {"long.ps", 300, "120", 1, {120}},
        {"long.ps", 150, "1-120", 120, {1, 43, 120}},
        {"long.pdf", 150, "", 120, {1, 43, 120}},
    };
    for (const auto& each : cases) {
        const std::string what =
            std::string(each.document) + " at " + std::to_string(each.dpi) + " pages " + each.pages;
        SCOPED_TRACE(what);
        const std::string dpi = std::to_string(each.dpi);
        std::string script = "var m = new Media();\nm.load({name: '" + std::string(each.document) + "', Dpi: " + dpi +
                             (*each.pages ? ", Pages: '" + std::string(each.pages) + "'" : std::string()) +
                             "});\nprint('frames ' + m.getFrameCount() + '\\n');\n";
        for (size_t i = 0; i < each.checked.size(); ++i) {
            const int frame = each.frames == 1 ? 1 : each.checked[i];
            script += "m.getFrame(" + std::to_string(frame) + ").save({name: 'own-" + std::to_string(i) + ".png'});\n";
        }
        // Which page files the read's temp: ever held.
        std::atomic<bool> done{false};
        std::set<std::string> seen;
        std::thread watch([&] {
            while (!done) {
                std::error_code error;
                for (auto it = fs::recursive_directory_iterator(m_folder + "/temp", error);
                     !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
                    const std::string name = it->path().filename().string();
                    if (name.size() > 4 && name.substr(name.size() - 4) == ".ppm")
                        seen.insert(name);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        const std::string out = RunScript(m_folder, script);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        done = true;
        watch.join();
        ASSERT_NE(out.find("frames " + std::to_string(each.frames) + "\n"), std::string::npos) << out;

        // Every run within the budget, the runs together the pages asked, each page once.
        const long long pageBytes = (612LL * each.dpi + 36) / 72 * ((792LL * each.dpi + 36) / 72) * 3;
        std::vector<std::pair<int, int>> ranges;
        for (const std::vector<std::string>& words : Runs())
            if (std::find(words.begin(), words.end(), "-dPDFINFO") == words.end())
                ranges.push_back(RunPages(words));
        std::sort(ranges.begin(), ranges.end());
        ASSERT_FALSE(ranges.empty());
        int covered = each.frames == 1 ? each.checked[0] - 1 : 0; // the last page rendered so far
        for (const auto& [first, last] : ranges) {
            const int from = std::max(first, 1), to = last > 0 ? last : 120;
            EXPECT_LE(from, covered + 1) << "a page left out before " << from;
            if (std::string(each.document) == "long.ps") {
                EXPECT_EQ(from, covered + 1) << "a page rendered twice";
                EXPECT_LE((to - from + 1) * pageBytes, kBudget) << from << "-" << to;
            }
            covered = to;
        }
        if (each.frames > 1) {
            EXPECT_GT(ranges.size(), 1u) << "120 pages at 150 dpi do not fit one run";
            EXPECT_EQ(covered, 120);
        } else {
            // A one-page read: Ghostscript is asked for the page and writes it alone.
            ASSERT_EQ(ranges.size(), 1u);
            EXPECT_EQ(ranges[0], std::make_pair(each.checked[0], each.checked[0]));
            EXPECT_EQ(seen, std::set<std::string>{"1p1.ppm"});
        }

        // Sizes and the text's place beside Ghostscript's own rendering of the page.
        std::string files;
        for (size_t i = 0; i < each.checked.size(); ++i) {
            const std::string page = std::to_string(each.checked[i]);
            const std::string reference = m_folder + "/gs-" + std::to_string(i) + ".png";
            int rendered = 0;
            const std::string gs =
                FormatTestShell("/usr/bin/gs -q -dSAFER -dBATCH -dNOPAUSE -sPAPERSIZE=letter -dTextAlphaBits=4 "
                                "-dGraphicsAlphaBits=4 -sDEVICE=png16m -r" +
                                    dpi + " -dFirstPage=" + page + " -dLastPage=" + page +
                                    " -sOutputFile=" + reference + " " + m_folder + "/" + each.document + " 2>&1",
                                &rendered);
            ASSERT_EQ(rendered, 0) << gs;
            files += " " + m_folder + "/own-" + std::to_string(i) + ".png " + reference;
        }
        const std::string boxes = FormatTestShell(
            "/usr/bin/python3 -c \"import sys; from PIL import Image\n"
            "for f in sys.argv[1:]:\n"
            "    a = Image.open(f).convert('L')\n"
            "    print(*a.size, *(a.point(lambda v: 255 * (v < 128)).getbbox() or (-1, -1, -1, -1)))\"" +
                files + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << boxes;
        std::istringstream lines(boxes);
        for (size_t i = 0; i < each.checked.size(); ++i) {
            int our[6] = {}, their[6] = {};
            for (int& value : our)
                lines >> value;
            for (int& value : their)
                lines >> value;
            SCOPED_TRACE("page " + std::to_string(each.checked[i]));
            EXPECT_EQ(our[0], their[0]);
            EXPECT_EQ(our[1], their[1]);
            EXPECT_GE(their[2], 0) << "Ghostscript shows no text";
            for (int side = 2; side < 6; ++side)
                EXPECT_NEAR(our[side], their[side], 2) << boxes;
        }
        std::printf("%s: %.1f s in %zu runs\n", what.c_str(), seconds, ranges.size());
    }
}

// A whole PDF of 130 A4 pages at 72 dpi, each page 1,502,985 bytes as Ghostscript writes it,
// with an output budget just over one page: Ghostscript is ended for the budget while it
// writes a page after a whole one, again and again, and each of ten reads at once (a loaded
// machine) keeps every page a run completed, in order (page n carries a bar 4n points
// long), and leaves nothing in temp:.
TEST_F(ShadeviewRunnerTest, AWholePdfReadInRunsEndedForTheBudgetKeepsEveryPageAndNoCopy)
{
    const std::string properties = m_folder + "/props/local.properties";
    std::string text = FormatTestReadFile(properties);
    const std::string budget = "ProgramOutputBudget=" + std::to_string(kBudget);
    ASSERT_NE(text.find(budget), std::string::npos);
    text.replace(text.find(budget), budget.size(), "ProgramOutputBudget=1600000");
    FormatTestWriteFile(properties, text);
    // A stand-in that only notes that it ran: the reads start Ghostscript 130 times each.
    FormatTestWriteFile(m_folder + "/bin/gs",
                        "#!/bin/sh\necho \"$1\" > '" + m_notes + "/'$$\nexec /usr/bin/gs \"$@\"\n");
    FormatTestWriteFile(m_folder + "/bars.ps", "%!PS\n1 1 130 { /n exch def << /PageSize [595 842] >> "
                                               "setpagedevice 0 832 n 4 mul 10 rectfill showpage } for\n");
    int status = 0;
    const std::string made = FormatTestShell("cd " + m_folder +
                                                 " && /usr/bin/gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite "
                                                 "-sOutputFile=bars.pdf bars.ps 2>&1 && rm bars.ps",
                                             &status);
    ASSERT_EQ(status, 0) << made;
    ASSERT_LT(fs::file_size(m_folder + "/bars.pdf"), 100000u);
    Load("bars.pdf", ", Dpi: 72, Page: 1"); // the version is kept from here on
    Runs();

    constexpr int kReads = 10;
    std::vector<std::string> outs(kReads);
    std::vector<std::thread> reads;
    for (int read = 0; read < kReads; ++read)
        reads.emplace_back([this, read, &outs] {
            const std::string script = m_folder + "/read-" + std::to_string(read) + ".dct";
            std::ofstream(script) << "var m = new Media();\n"
                                     "m.load({name: 'bars.pdf', Dpi: 72});\n"
                                     "var wrong = '';\n"
                                     "for (var n = 1; n <= m.getFrameCount(); n++) {\n"
                                     "  var page = m.getFrame(n);\n"
                                     "  if (page.getWidth() != 595 || page.getHeight() != 842 ||\n"
                                     "      (page.getPixel(X: 4 * n - 2, Y: 5) & 0xff) > 64 ||\n"
                                     "      (page.getPixel(X: 4 * n + 2, Y: 5) & 0xff) < 192)\n"
                                     "    wrong += ' ' + n;\n"
                                     "}\n"
                                     "print('frames ' + m.getFrameCount() + ', pages not in place:' + wrong + "
                                     "'\\n');\n";
            outs[size_t(read)] = FormatTestShell("HOME=" + m_folder + "/home " RENDERHOST_PROGRAM " -scriv -propdir " +
                                                 m_folder + "/props -wd " + m_folder + " " + script + " 2>&1");
        });
    for (std::thread& read : reads)
        read.join();
    int whole = 0;
    for (int read = 0; read < kReads; ++read) {
        const bool all = outs[size_t(read)].find("frames 130, pages not in place:\n") != std::string::npos;
        EXPECT_TRUE(all) << "read " << read + 1 << ": " << outs[size_t(read)];
        whole += all ? 1 : 0;
    }
    const size_t runs = Runs().size();
    EXPECT_GT(runs, size_t(2 * kReads)) << "130 pages of 1.5 MB do not fit one run of 1.6 MB";
    // Nothing of the reads is left in temp: but the kept version answer and the processes'
    // ownership marks.
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(m_folder + "/temp"))
        if (entry.path().filename() != ".owners" && entry.path().filename() != "ghostscript-version")
            left.push_back(entry.path().string());
    EXPECT_EQ(left, std::vector<std::string>{});
    std::printf("%d of %d reads loaded 130 pages in %zu runs of Ghostscript\n", whole, kReads, runs);
}

// 223 bytes whose page 1 is 100 x 100 points and whose next 200 pages enlarge themselves
// with setpagedevice: page 1 loads at its size, and Ghostscript is ended after it instead
// of rendering the pages that grow.
TEST_F(ShadeviewRunnerTest, APageLoadsWithoutTheLaterPagesThatEnlargeThemselves)
{
    std::string grow = "%!PS\n%%Pages: 201\n%%EndComments\n<</PageSize [100 100]>> setpagedevice 0 0 1 setrgbcolor "
                       "0 0 50 50 rectfill showpage\n1 1 200 { 100 mul 100 add dup 2 array astore "
                       "<</PageSize 3 -1 roll>> setpagedevice showpage } for\n";
    grow += std::string(223 - grow.size() - 1, ' ') + "\n";
    ASSERT_EQ(grow.size(), 223u);
    FormatTestWriteFile(m_folder + "/grow.ps", grow);
    const auto start = std::chrono::steady_clock::now();
    const std::string out = Load("grow.ps", ", Dpi: 72");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(out.find("loaded 100x100"), std::string::npos) << out;
    std::vector<std::pair<int, int>> ranges;
    for (const std::vector<std::string>& words : Runs())
        ranges.push_back(RunPages(words));
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{1, 1}}));
    std::printf("page 1 of the growing pages loaded in %.1f s\n", seconds);
}

// 325 bytes that declare one page and draw a hundred thousand: the read asks Ghostscript
// for page 1 alone and ends it once the page is whole, so the pages drawn after it cost
// nothing and temp: never holds more than that page. A page that alone passes the output
// budget still ends the rendering with 71 and a message.
TEST_F(ShadeviewRunnerTest, APageFloodCostsOnlyThePageAskedAndAPagePastTheBudgetEndsTheRendering)
{
    std::string flood = "%!PS-Adobe-3.0\n%%Pages: 1\n%%BoundingBox: 0 0 612 792\n%%EndComments\n"
                        "1 1 100000 { pop showpage } for\n";
    flood += std::string(325 - flood.size() - 1, ' ') + "\n";
    ASSERT_EQ(flood.size(), 325u);
    FormatTestWriteFile(m_folder + "/flood.ps", flood);
    // 10000 x 10000 points at 72 dpi: 300 MB of pixels, past the budget of 256 MiB.
    FormatTestWriteFile(m_folder + "/huge.ps", "%!PS\n<< /PageSize [10000 10000] >> setpagedevice showpage\n");

    const struct {
        const char* document;
        const char* out;
        unsigned long long peak; // the most temp: may hold
    } cases[] = {
        {"flood.ps", "loaded 612x792", 612ULL * 792 * 3 + 4096},
        {"huge.ps", "failed: Error: 'Ghostscript's output passed local.ProgramOutputBudget; the rendering was ended'",
         2ULL * static_cast<unsigned long long>(kBudget)},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.document);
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
        const std::string out = Load(each.document, ", Dpi: 72");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        done = true;
        watch.join();
        EXPECT_NE(out.find(each.out), std::string::npos) << out;
        EXPECT_LE(peak.load(), each.peak);
        EXPECT_EQ(FormatTestShell("ls " + m_folder + "/temp"), "ghostscript-version\n");
        // A wide bound: a sanitized runner's start and end take seconds on a loaded machine.
        EXPECT_LT(seconds, 30.0);
        std::printf("%s ended after %.1f s, temp: at most %llu bytes\n", each.document, seconds, peak.load());
    }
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

// A hot folder configured inside the folder every program may write takes that folder from
// the programs: the runner's log says so, and a Ghostscript that would overwrite the hot
// folder's script (which its next batch runs unconfined) fails to, while the page loads.
TEST_F(ShadeviewRunnerTest, AFolderHoldingAHotFolderIsNotGrantedToGhostscript)
{
    const std::string hot = m_notes + "/incoming/hot", script = hot + "/^thumbnails.dct";
    fs::create_directories(hot);
    FormatTestWriteFile(script, "// the next batch runs this\n");
    std::ofstream(m_folder + "/props/local.properties", std::ios::app) << "HotFolder.Thumbs.path=" << hot << "\n";
    FormatTestWriteFile(m_folder + "/bin/gs",
                        "#!/bin/sh\nprintf planted > '" + script + "'\nexec /usr/bin/gs \"$@\"\n");
    FormatTestWriteFile(m_folder + "/page.eps",
                        "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 30\n0 0 1 setrgbcolor 0 0 20 30 rectfill\n");
    const std::string out = Load("page.eps", ", Dpi: 72");
    EXPECT_NE(out.find("loaded 40x30"), std::string::npos) << out;
    EXPECT_NE(out.find("local.ConfinedProgramsWrite: " + m_notes + " is not granted to "), std::string::npos) << out;
    EXPECT_EQ(FormatTestReadFile(script), "// the next batch runs this\n");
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
