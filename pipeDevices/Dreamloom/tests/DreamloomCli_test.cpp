// The AI device with a local installation: aiGenerate runs a stand-in sd.sh (Python,
// keeping only the command line's contract) and reads back what it wrote. The arguments
// arrive exactly, also texts a shell would act on; the images become the object or a
// track whose pixels are Pillow's; a hanging run is ended with its group; failures give
// their messages and leave no temporary file, folder or process behind.
#include "pipeDevices/tests/FormatDeviceFixture.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/media/model/Track.h"
#include "sdk/net/tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Encodes by code point, which takes a wchar_t of 32 bits as on Linux: é, U+00E9, falls in the
// second range and becomes C3 A9, while the emoji U+1F600 takes the last one and becomes F0 9F 98
// 80.
std::string Utf8(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) {
        const auto u = static_cast<uint32_t>(c);
        if (u < 0x80)
            out += char(u);
        else if (u < 0x800)
            out += {char(0xC0 | (u >> 6)), char(0x80 | (u & 63))};
        else if (u < 0x10000)
            out += {char(0xE0 | (u >> 12)), char(0x80 | ((u >> 6) & 63)), char(0x80 | (u & 63))};
        else
            out += {char(0xF0 | (u >> 18)), char(0x80 | ((u >> 12) & 63)), char(0x80 | ((u >> 6) & 63)),
                    char(0x80 | (u & 63))};
    }
    return out;
}

// A command-line text value: quotes and backslashes escaped.
std::wstring Quoted(const std::wstring& text)
{
    // For example a"b becomes "a\"b", so a prompt cannot close its own value early in the command
    // line.
    std::wstring out = L"\"";
    for (wchar_t c : text) {
        if (c == L'"' || c == L'\\')
            out += L'\\';
        out += c;
    }
    return out + L"\"";
}

// Builds a local installation in the test's folder for each test: sd.sh made from a Python script,
// a mounted temp: and a notes folder. Behave tells the script what to do next, Line runs
// aiGenerate, and Calls, PillowPixels and TempLeft then look at what the script was given, what it
// made and what was left over.
class DreamloomCliTest : public FormatDeviceFixture {
protected:
    void SetUp() override
    {
        StartDevices({"Rasterloom.pdv", "Dreamloom.pdv"});
        m_temp = m_folder + "/temp";
        fs::create_directories(m_temp);
        VirtualFileSystem::mountNative(L"temp", DeviceTestWide(m_temp).c_str(), true, false);
        m_bin = m_folder + "/install/Bin/Pixmill";
        fs::create_directories(m_bin);
        // The first line names the Python to use, so the system can start the script directly. The
        // mode 0755 set below is needed for that and also passes InstallationProgram's check of
        // the write bits.
        FormatTestWriteFile(m_bin + "/sd.sh", "#!" + nettest::SystemPython() + "\n" +
                                                  FormatTestReadFile(VELUMI_TEST_FIXTURES "/sd_cli_standin.py"));
        fs::permissions(m_bin + "/sd.sh", fs::perms(0755));
        SetProperty(L"local.Dreamloom.UseCLI", L"true");
        // The stand-in keeps its notes where confined programs may write, never beside itself.
        m_notes = m_folder + "/notes";
        fs::create_directories(m_notes);
        SetProperty(L"local.ConfinedProgramsWrite", DeviceTestWide(m_notes).c_str());
        SetProperty(L"local.ProgramPath", DeviceTestWide(m_folder + "/install").c_str());
    }

    void TearDown() override
    {
        // The properties and the mount are not members of the fixture and would not go away with
        // it, so they are reset here, before the base class tears down.
        SetProperty(L"local.Dreamloom.UseCLI", L"");
        SetProperty(L"local.ConfinedProgramsWrite", L"");
        SetProperty(L"local.ProgramPath", L"");
        SetProperty(L"paths.ExternalDevicePath", L"");
        VirtualFileSystem::mountNative(L"temp", nullptr, true, false);
        FormatDeviceFixture::TearDown();
    }

    // The file lies beside sd.sh and stays in force for later runs of the same test until it is
    // written again.
    void Behave(const std::string& json) { FormatTestWriteFile(m_bin + "/behaviour.json", json); }

    // The arguments of every run so far, one vector per run.
    std::vector<std::vector<std::string>> Calls() const
    {
        // The notes hold one argument per line as hex pairs, and a blank line closes a run; 2d2d57
        // reads as --W. Hex lets a prompt with a line break stay on one line. Each blank line
        // opens a new vector, so the last one is empty and is dropped at the end.
        std::vector<std::vector<std::string>> calls(1);
        std::istringstream lines(FormatTestReadFile(m_notes + "/calls"));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) {
                calls.emplace_back();
                continue;
            }
            std::string bytes;
            for (size_t i = 0; i + 1 < line.size(); i += 2)
                bytes += char(std::stoi(line.substr(i, 2), nullptr, 16));
            calls.back().push_back(bytes);
        }
        calls.pop_back();
        return calls;
    }

    // What aiGenerate left in temp: besides the generation lock's file.
    std::vector<std::string> TempLeft() const
    {
        // The lock file is passed over because it is never removed. A leftover folder counts as
        // well as a file, since the iterator gives both.
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(m_temp))
            if (entry.path().filename() != "sdlock.fil")
                left.push_back(entry.path().string());
        return left;
    }

    // The kept copies of what the stand-in wrote, as Pillow reads them: RGBA bytes.
    std::string PillowPixels(int index)
    {
        char name[16];
        std::snprintf(name, sizeof name, "/%05d.png", index);
        nettest::WriteFile(m_folder + "/pixels.py", "import PIL.Image,sys\n"
                                                    "open(sys.argv[2],'wb').write("
                                                    "PIL.Image.open(sys.argv[1]).convert('RGBA').tobytes())\n");
        // Pillow runs in a process of its own and writes the bare RGBA bytes to a file; index 1
        // reads kept/00001.png in the notes folder.
        EXPECT_EQ(nettest::RunProgram({nettest::SystemPython(), m_folder + "/pixels.py", m_notes + "/kept" + name,
                                       m_folder + "/pixels"}),
                  0);
        return FormatTestReadFile(m_folder + "/pixels");
    }

    std::string m_temp;
    std::string m_bin;
    std::string m_notes;
};

TEST_F(DreamloomCliTest, ArgumentsArriveExactlyAndNoShellActsOnThem)
{
    // A shell acting on the first prompt would create this file, so its absence at the end shows
    // that $() and backquotes stayed text.
    const std::string marker = m_folder + "/ran";
    struct Case {
        std::wstring prompt;
        std::wstring model;
    };
    const Case cases[] = {
        {L"a \"cat\" \\ $(touch " + DeviceTestWide(marker) + L"); `touch " + DeviceTestWide(marker) + L"` & y", L""},
        {L"first line\nsecond 'line'", L"v1 \"q\" [12ab]"},
        {L"--outdir /", L"x"},
        {L"--outdir=X", L"m--ckpt=y"}, // the prompt is the value of --prompt, no option
        {L"é😀 * ?", L""},
        {L"", L""},
    };
    Behave(R"({"images": 1})");
    for (const Case& c : cases) {
        PipeObj* object = nullptr;
        ASSERT_EQ(Line(&object, L"aiGenerate(Prompt=" + Quoted(c.prompt) + L" Model=" + Quoted(c.model) +
                                    L" Width=64 Height=128 CFGScale=7.5)"),
                  0)
            << Message();
        std::unique_ptr<PipeObj> held(object);
        ASSERT_NE(FormatTestRaster(held), nullptr);
        const auto calls = Calls();
        ASSERT_FALSE(calls.empty());
        const std::vector<std::string>& got = calls.back();
        std::vector<std::string> expected = {"./scripts/txt2img.py",
                                             "--seed",
                                             "-1",
                                             "--ddim_steps",
                                             "20",
                                             "--n_samples",
                                             "1",
                                             "--n_iter",
                                             "1",
                                             "--scale",
                                             "7.500000",
                                             "--skip_grid"};
        if (!c.model.empty())
            expected.push_back("--ckpt=" + Utf8(c.model));
        expected.insert(expected.end(), {"--W", "64", "--H", "128", "--outdir"});
        // Strictly longer, since the folder's name is made at run time and has to be read from the
        // arguments; the index below would otherwise pass the end.
        ASSERT_GT(got.size(), expected.size());
        // The output folder: absolute, inside temp:, gone after the run.
        const std::string outdir = got[expected.size()];
        // rfind with position 0 tests for a prefix: the result is 0 just when outdir begins with
        // the temp folder.
        EXPECT_EQ(outdir.rfind(m_temp + "/", 0), 0u) << outdir;
        EXPECT_FALSE(fs::exists(outdir));
        expected.push_back(outdir);
        if (!c.prompt.empty())
            expected.push_back("--prompt=" + Utf8(c.prompt));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(TempLeft(), std::vector<std::string>());
    }
    EXPECT_FALSE(fs::exists(marker));

    // A model or sampler the installation would read as an option is refused before it runs.
    const size_t runs = Calls().size();
    for (const wchar_t* refused : {L"Model=\"-x\"", L"Model=\"--outdir=/\"", L"SamplerName=\"--from-file=a\""}) {
        PipeObj* object = nullptr;
        EXPECT_EQ(Line(&object, L"aiGenerate(Prompt=\"p\" Width=64 Height=128 " + std::wstring(refused) + L")"), 13)
            << refused;
        std::unique_ptr<PipeObj> held(object);
    }
    // Together with the code 13, the unchanged count of runs shows that the refusal came before
    // sd.sh was started.
    EXPECT_EQ(Calls().size(), runs);
}

TEST_F(DreamloomCliTest, ImagesBecomeATrackWithPillowsPixels)
{
    PipeObj* object = nullptr;
    // 4294967301 is 2^32 + 5, which does not fit 32 bits, so the seed argument, at index 2 after
    // the script and --seed, has to be 5.
    ASSERT_EQ(Line(&object, L"aiGenerate(Prompt=\"three\" BatchSize=3 Width=64 Height=128 Seed=4294967301)"), 0)
        << Message();
    std::unique_ptr<PipeObj> held(object);
    auto* track = dynamic_cast<Track*>(object);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(std::wstring(track->name), L"main");
    ASSERT_EQ(track->frameCount(), 3);
    for (int j = 0; j < 3; ++j) {
        auto* raster = dynamic_cast<Raster*>(track->frameAt(j)->object.get());
        ASSERT_NE(raster, nullptr);
        EXPECT_EQ(raster->width, 64);
        EXPECT_EQ(raster->height, 128);
        // Comparing with Pillow's reading of the kept file checks the decoding and also the order,
        // as frame j must equal file j.
        EXPECT_EQ(FormatTestCanonical(*raster), PillowPixels(j)) << j;
    }
    // The 64-bit seed goes cut to 32 bits.
    EXPECT_EQ(Calls().back()[2], "5");
    EXPECT_EQ(TempLeft(), std::vector<std::string>());
}

TEST_F(DreamloomCliTest, TheCurrentImageGoesAsAnAbsolutePathAndIsRemoved)
{
    PipeObj* object = nullptr;
    ASSERT_EQ(Line(&object, L"aiGenerate(Prompt=\"first\" Width=64 Height=128)"), 0) << Message();
    std::unique_ptr<PipeObj> held(object);
    const std::string before = FormatTestCanonical(*FormatTestRaster(held));
    // The stand-in hands the source back as its first image.
    ASSERT_EQ(Line(&object, L"aiGenerate(Prompt=\"again\" Strength=25%)"), 0) << Message();
    // The second run was handed the first object through the same pointer, so held gives it up
    // without deleting it and then takes what the run left in object.
    held.release();
    held.reset(object);
    ASSERT_NE(FormatTestRaster(held), nullptr);
    EXPECT_EQ(FormatTestCanonical(*FormatTestRaster(held)), before);
    const std::vector<std::string> got = Calls().back();
    // Twelve fixed arguments, four for strength and source, two for the output folder and one for
    // the prompt make 19; no model is named, so no --ckpt shifts the indices below.
    ASSERT_GE(got.size(), 19u);
    EXPECT_EQ(got[0], "./scripts/img2img.py");
    EXPECT_EQ(std::vector<std::string>(got.begin() + 12, got.begin() + 15),
              (std::vector<std::string>{"--strength", "0.250000", "--init-img"}));
    EXPECT_EQ(got[15].rfind(m_temp + "/", 0), 0u) << got[15];
    EXPECT_EQ(got[16], "--outdir");
    EXPECT_EQ(TempLeft(), std::vector<std::string>());
}

TEST_F(DreamloomCliTest, FewerImagesAreDeliveredWithAWarning)
{
    Behave(R"({"images": 2})");
    PipeObj* object = nullptr;
    ASSERT_EQ(Line(&object, L"aiGenerate(Prompt=\"four\" BatchSize=4 Width=64 Height=64)"), 0) << Message();
    std::unique_ptr<PipeObj> held(object);
    auto* track = dynamic_cast<Track*>(object);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->frameCount(), 2);
    EXPECT_NE(m_buffer->GetText().find(L"Warning - AI returned fewer images than requested."), std::wstring::npos);
    EXPECT_EQ(TempLeft(), std::vector<std::string>());
}

TEST_F(DreamloomCliTest, OutputDirKeepsTheSamplesAndTheObject)
{
    PipeObj* object = nullptr;
    ASSERT_EQ(Line(&object, L"aiGenerate(Prompt=\"keep\" BatchSize=2 Width=64 Height=64 UseOutputDir=\"temp:/kept\")"),
              0)
        << Message();
    // With UseOutputDir the files are the result: the pipe, empty before, stays empty.
    EXPECT_EQ(object, nullptr);
    const std::vector<std::string> got = Calls().back();
    // The prompt comes last, so the output folder is the last but one.
    EXPECT_EQ(got[got.size() - 2], m_temp + "/kept");
    EXPECT_EQ(got.back(), "--prompt=keep");
    // A PNG starts with the byte 89 hex and then the letters PNG, which is why the comparison
    // begins at 1.
    for (const char* name : {"/kept/samples/00000.png", "/kept/samples/00001.png"})
        EXPECT_EQ(FormatTestReadFile(m_temp + name).substr(1, 3), "PNG") << name;
}

TEST_F(DreamloomCliTest, FailedRunsGiveTheirMessagesAndLeaveNothing)
{
    struct Case {
        std::string behaviour;
        int code;
        std::string message;
    };
    // An exit code other than 0 wins over images already written, as in the second case. The junk,
    // fifo and linked runs fail when the image is read, while a run without images succeeds
    // without an object.
    const Case cases[] = {
        {R"({"exit": 3})", -1, "AI returned 3 command result - aborting."},
        {R"({"images": 1, "exit": 1})", -1, "AI returned 1 command result - aborting."},
        {R"({"junk": true})", -1, "Couldn't read output AI image from 'temp:/"},
        {R"({"fifo": true})", -1, "Couldn't read output AI image from 'temp:/"},
        {R"({"linked": true})", -1, "Couldn't read output AI image from 'temp:/"},
        {R"({"images": 0})", 0, ""},
    };
    for (const Case& c : cases) {
        Behave(c.behaviour);
        PipeObj* object = nullptr;
        EXPECT_EQ(Line(&object, L"aiGenerate(Prompt=\"x\" BatchSize=2 Width=64 Height=64)"), c.code) << c.behaviour;
        // Compared as a prefix, because the rest of the path in the read messages is made at run
        // time.
        EXPECT_EQ(Message().substr(0, c.message.size()), c.message) << c.behaviour;
        EXPECT_EQ(object, nullptr) << c.behaviour;
        EXPECT_EQ(TempLeft(), std::vector<std::string>()) << c.behaviour;
    }
    // What a link led to stays where it was.
    EXPECT_TRUE(fs::exists(m_notes + "/elsewhere/00000.png"));
}

TEST_F(DreamloomCliTest, AHangingRunIsEndedWithItsGroupAtTheTimeout)
{
    Behave(R"({"hang": true})");
    PipeObj* object = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Line(&object, L"aiGenerate(Prompt=\"x\" Width=64 Height=64 Timeout=2)"), -1);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(Message(), "AI returned 259 command result - aborting.");
    // The bounds leave room around Timeout=2: the lower one shows that the run was given its time,
    // the upper one that it was ended soon after.
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 10);
    std::istringstream pids(FormatTestReadFile(m_notes + "/pids"));
    int standIn = 0, grandchild = 0;
    pids >> standIn >> grandchild;
    // A missing note would leave 0, and kill with 0 addresses the test's own process group, so the
    // checks below need a positive number.
    ASSERT_GT(grandchild, 0);
    // The grandchild, taken in by init, is gone once reaped there.
    for (int tries = 0; tries < 50 && ::kill(grandchild, 0) == 0; ++tries)
        usleep(100000);
    // Signal 0 sends nothing and just asks whether the process exists. One that has ended but is
    // not yet reaped still counts, hence the wait above of up to 50 times 0.1 seconds, 5 in all,
    // for the grandchild.
    EXPECT_NE(::kill(standIn, 0), 0);
    EXPECT_NE(::kill(grandchild, 0), 0);
    EXPECT_EQ(TempLeft(), std::vector<std::string>());
    // The generation lock is free again.
    const int fd = ::open((m_temp + "/sdlock.fil").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A non-blocking flock on a newly opened descriptor succeeds just when no other holder is
    // left, be it in this process or another.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST_F(DreamloomCliTest, OnlyAProgramNobodyElseMayChangeIsRun)
{
    PipeObj* object = nullptr;
    // 0775 adds the group write bit, which is enough for refusal; the missing calls file then
    // shows that the program was not started.
    fs::permissions(m_bin + "/sd.sh", fs::perms(0775));
    EXPECT_EQ(Line(&object, L"aiGenerate(Prompt=\"x\" Width=64 Height=64)"), -1);
    EXPECT_EQ(Message(), "The AI command line program '" + m_bin + "/sd.sh' may be changed by others; it is not run.");
    EXPECT_FALSE(fs::exists(m_notes + "/calls"));
    // Without local.ProgramPath the devices folders are searched; not on PATH.
    fs::permissions(m_bin + "/sd.sh", fs::perms(0755));
    SetProperty(L"local.ProgramPath", L"");
    // The first folder holds no program, so the search has to go on to the second.
    SetProperty(L"paths.ExternalDevicePath", DeviceTestWide(m_folder + "/nothing;" + m_bin).c_str());
    EXPECT_EQ(Line(&object, L"aiGenerate(Prompt=\"x\" Width=64 Height=64)"), 0) << Message();
    std::unique_ptr<PipeObj> held(object);
    EXPECT_EQ(Calls().size(), 1u);
    SetProperty(L"paths.ExternalDevicePath", DeviceTestWide(m_folder + "/nothing").c_str());
    // held owns the last result, so the pointer is cleared instead of handing that object to the
    // next line.
    object = nullptr;
    EXPECT_EQ(Line(&object, L"aiGenerate(Prompt=\"x\" Width=64 Height=64)"), -1);
    EXPECT_EQ(Message(), "The AI command line program sd.sh was not found.");
    EXPECT_EQ(TempLeft(), std::vector<std::string>());
}

} // namespace
