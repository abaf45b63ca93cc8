// The camera raw device loaded by the device host beside the JPEG reader, against real
// dcraw and a stand-in: DNG files written by tifffile load with dcraw's own pixels, their
// info says what "dcraw -i -v" says, thumbnails load through a temporary file, and missing,
// hostile or slow programs give codes and leave nothing behind.
#include "pipeDevices/tests/FormatDeviceFixture.h"

#include "pixmill/foundation/vfs/NativeMount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Expected code for the failures that come from running dcraw: no executable, a bad or short PPM,
// no image written, a timeout. They share this one code, so the tests compare the message too in
// order to tell them apart.
constexpr int kErrDcraw = int(kErrUnknownException);

// Fit for traces and for comparing ASCII text only: each character from 128 up becomes a question
// mark, so two different names can come out alike.
std::string DeviceTestNarrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 128 ? char(c) : '?';
    return out;
}

// PATH for the length of a scope.
struct PathFor {
    // The old value is copied in the initializer, before setenv may reuse the storage getenv
    // pointed to. PATH has to be set when this is built, since a std::string cannot be made from a
    // null pointer.
    explicit PathFor(const std::string& value) : saved(std::getenv("PATH")) { setenv("PATH", value.c_str(), 1); }
    ~PathFor() { setenv("PATH", saved.c_str(), 1); }
    std::string saved;
};

// Records its process id and each run's arguments as one line (the arguments separated by
// 0x1f) in the notes folder beside its own, then does what the mode file beside it says.
constexpr const char* kStub = R"sh(#!/bin/sh
dir=$(dirname "$0")
echo $$ >"$dir/../notes/pid"
for a in "$@"; do printf '%s\037' "$a"; done >>"$dir/../notes/runs"
echo >>"$dir/../notes/runs"
case "$(cat "$dir/mode")" in
real) exec /usr/bin/dcraw "$@" ;;
maxval) printf 'P6\n2 1\n65535\n'; head -c 12 /dev/zero ;;
short) printf 'P6\n2 2\n255\n'; head -c 11 /dev/zero ;;
huge) printf 'P6\n100000 100000\n255\n'; head -c 100000 /dev/zero ;;
none) echo "x.dng: Cannot decode file" >&2; exit 1 ;;
slow) printf 'P6\n100 100\n255\n'; while :; do printf x; sleep 0.2; done ;;
flood) printf 'P6\n2 1\n255\n'; head -c 6 /dev/zero; cat /dev/zero ;;
garbage) printf 'GARBAGE, no picture at all' ;;
noisy) yes 'a long error line' | head -c 300000 >&2; exec /usr/bin/dcraw "$@" ;;
esac
)sh";

// Each test loads a made DNG through the engine with Load and compares the result with a reference
// made outside it, by dcraw and Pillow in DcrawRgba. UseStub puts the recording script in dcraw's
// place; Runs then tells which arguments it was given, and StubGroupLeft and TempFilesLeft tell
// what a read left behind.
class SensorgrainTest : public FormatDeviceFixture {
protected:
    void SetUp() override
    {
        // Both devices are needed: a thumbnail comes out of dcraw as a JPEG, which the engine then
        // loads with the other reader.
        StartDevices({"Rasterloom.pdv", "Sensorgrain.pdv"});
        m_temp = m_folder + "/temp";
        std::filesystem::create_directories(m_temp);
        // The temp: scheme gets a folder of this test's own, so TempFilesLeft sees just the files
        // of this test's reads. The folder is created before it is mounted.
        VirtualFileSystem::mountNative(L"temp", DeviceTestWide(m_temp).c_str(), true, false);
        m_made = m_files + "/made";
        std::filesystem::create_directories(m_made);
        // Writes the DNG files the tests name. bayer.dng is 96 x 64 with a 48 x 32 thumbnail;
        // linear.dng has no thumbnail.
        Tool("/usr/bin/python3 " VELUMI_SOURCE_DIR "/pipeDevices/Sensorgrain/tests/make_dng.py " + m_made);
    }

    void TearDown() override
    {
        // The mount and the property are set through global calls, not kept in the fixture, so
        // they are reset here before the base class takes down the rest.
        VirtualFileSystem::mountNative(L"temp", nullptr, true, false);
        SetProperty(L"local.ConfinedProgramsWrite", L"");
        FormatDeviceFixture::TearDown();
    }

    std::string Made(const std::string& name) const { return m_made + "/" + name; }

    // Runs a shell command that must succeed; a failure is recorded with its output but does not
    // stop the test. The added redirection comes last, so for a command ending in "> file" the
    // error text goes into that file as well, and for a pipeline it applies to the last program,
    // whose exit status is also the one checked.
    std::string Tool(const std::string& command)
    {
        int status = 0;
        std::string out = FormatTestShell(command + " 2>&1", &status);
        EXPECT_EQ(status, 0) << command << "\n" << out;
        return out;
    }

    // The stand-in as the devices folder's dcraw, in the mode given.
    void UseStub(const std::string& mode)
    {
        const std::string devices = m_folder + "/devices";
        // The script and the properties are set up on the first call of a test. Later calls change
        // just the mode, which the script reads anew at each start.
        if (!std::filesystem::exists(devices + "/dcraw")) {
            FormatTestWriteFile(devices + "/dcraw", kStub);
            chmod((devices + "/dcraw").c_str(), 0755);
            // Makes the device find the script ahead of the installed dcraw. The script itself
            // calls /usr/bin/dcraw by its full path, so it cannot end up calling itself.
            SetProperty(L"paths.ExternalDevicePath", DeviceTestWide(devices).c_str());
            // The stand-in records its runs in a folder of notes (never beside itself).
            std::filesystem::create_directories(m_folder + "/notes");
            // The program runs confined, so the notes folder has to be named as writable or the
            // script could record neither its process id nor its runs.
            SetProperty(L"local.ConfinedProgramsWrite", DeviceTestWide(m_folder + "/notes").c_str());
        }
        FormatTestWriteFile(devices + "/mode", mode);
        // Drops the runs of the previous mode, so that Runs reports just what happened since this
        // call.
        std::filesystem::remove(m_folder + "/notes/runs");
    }

    // The arguments of the stand-in's runs, one text per run, the path left out.
    std::vector<std::string> Runs()
    {
        std::vector<std::string> runs;
        std::istringstream lines(FormatTestReadFile(m_folder + "/notes/runs"));
        for (std::string line; std::getline(lines, line);) {
            std::string text;
            size_t start = 0;
            // Every argument ends with a separator, so the last one is known by having no further
            // separator behind it, and is left out. A line holding -i, -v and /x/a.dng, each
            // followed by 0x1f, gives "-i -v": after the path's own separator the search finds
            // nothing.
            for (size_t end; (end = line.find('\x1f', start)) != std::string::npos; start = end + 1) {
                const std::string argument = line.substr(start, end - start);
                if (line.find('\x1f', end + 1) != std::string::npos)
                    text += (text.empty() ? "" : " ") + argument;
            }
            runs.push_back(text);
        }
        return runs;
    }

    // The DNG is handed over as bytes under its name, not as a native path. Callers start extra
    // with a blank, as it continues the parameters of the load command.
    std::unique_ptr<PipeObj> Load(const std::string& file, int* code, const std::wstring& extra = L"")
    {
        return LoadBytes(FormatTestReadFile(Made(file)), file, code, extra);
    }

    // RGBA bytes of a picture file, decoded by Pillow.
    std::string PillowRgba(const std::string& path)
    {
        // The bytes go to stdout.buffer, since the text stream would encode them. Converting to
        // RGBA gives an RGB picture an alpha of 255, which makes it comparable with what Rgba
        // returns for a loaded raster.
        return Tool("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                    "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
                    path);
    }

    // dcraw run on the made file with the arguments (the path added last), as RGBA bytes.
    std::string DcrawRgba(const std::string& arguments, const std::string& file)
    {
        // The reference is written beside the DNG and overwritten by the next call for the same
        // file, so it is decoded at once.
        const std::string out = Made(file + ".ref");
        Tool("/usr/bin/dcraw " + arguments + " " + Made(file) + " > " + out);
        return PillowRgba(out);
    }

    // The files of temp: that a read made (its copies of memory files aside).
    std::vector<std::string> TempFilesLeft() const
    {
        std::vector<std::string> left;
        // Files made by a read are told from the copies of memory files by the first letter of
        // their names, T.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_temp))
            if (entry.is_regular_file() && entry.path().filename().string()[0] == 'T')
                left.push_back(entry.path().string());
        return left;
    }

    // What is left of the stand-in's last process group, and children of ours not reaped.
    // Orphans the group's end left as zombies are the system's to reap.
    std::string StubGroupLeft() const
    {
        // The script's process id is used as the number of its process group, which works because
        // it leads a group of its own. If pgrep finds no member, ps gets an empty list and its
        // complaint is thrown away.
        const std::string pid = FormatTestReadFile(m_folder + "/notes/pid");
        // Runs the shell directly instead of through Tool: when nothing is left, the last grep
        // matches no line and exits with 1, which Tool would count as a failure.
        return FormatTestShell("ps -o pid=,stat=,comm= -p \"$(pgrep -d, -g " + pid.substr(0, pid.find('\n')) +
                               ")\" 2>/dev/null | grep -v ' Z '; ps -o pid=,stat=,comm= --ppid " +
                               std::to_string(getpid()) + " | grep ' Z '");
    }

    std::string m_temp;
    std::string m_made;
};

// A missing raster gives a text that no pixel data equals, so a comparison fails with a readable
// reason instead of reading through a null pointer.
std::string Rgba(const std::unique_ptr<PipeObj>& object)
{
    const Raster* raster = FormatTestRaster(object);
    return raster ? FormatTestCanonical(*raster) : "(no raster)";
}

TEST_F(SensorgrainTest, ReadsGiveDcrawsOwnPixelsForEachParameterSet)
{
    const struct {
        const wchar_t* extra;
        const char* arguments; // what dcraw is given before the path
    } cases[] = {
        {L"", "-c +M -w"},
        {L" HalfSize=true", "-c -h +M -w"},
        {L" WhiteBalance=auto", "-c +M -a"},
        {L" WhiteBalance=manual AdjustWhiteBalance=\"2,1,1.5,1\"",
         "-c +M -r 2.00000000 1.00000000 1.50000000 1.00000000"},
        {L" Brighten=false", "-c +M -W -b 1.72000000 -w"},
        {L" InterpolationQuality=0", "-c +M -w -q 0"},
        {L" NoiseThreshold=100", "-c +M -w -n 100"},
        {L" UseEmbeddedMatrix=false", "-c -M -w"},
        {L" PassThrough=\" -H 1  -m 2\"", "-c +M -w -H 1 -m 2"},
    };
    for (const char* file : {"bayer.dng", "linear.dng"}) {
        for (const auto& each : cases) {
            SCOPED_TRACE(std::string(file) + DeviceTestNarrow(each.extra));
            UseStub("real");
            int code = 0;
            // The contrast adjustment of a default read would change the pixels, so it is switched
            // off to allow a comparison byte for byte.
            auto loaded = Load(file, &code, std::wstring(L" FixContrast=false") + each.extra);
            ASSERT_EQ(code, kErrNone) << Message();
            ASSERT_FALSE(Runs().empty());
            // Identifications with -i may run before the read, so the read's own arguments are in
            // the last line.
            EXPECT_EQ(Runs().back(), each.arguments);
            EXPECT_EQ(Rgba(loaded), DcrawRgba(each.arguments, file));
        }
    }
}

TEST_F(SensorgrainTest, OddFileNamesReachDcrawAsOneArgument)
{
    // Made from the plain file name: the odd names below must not change a single pixel.
    const std::string expected = DcrawRgba("-c +M -w", "linear.dng");
    // Loaded from memory files of these names, named in the command between quotes.
    auto load = [this](const std::string& file, const std::wstring& name, const std::wstring& extra, int* code) {
        const std::wstring path = L"mem:/files/" + name;
        EXPECT_EQ(VirtualFileSystem::makeParentDirs(path.c_str()), 0);
        PutVirtual(path, FormatTestReadFile(Made(file)));
        // The path stands between quotes in the command, so quotes and backslashes get a backslash
        // in front: a "b" c.dng is written as a \"b\" c.dng.
        std::wstring quoted;
        for (wchar_t c : path)
            quoted += (c == L'"' || c == L'\\' ? L"\\" : L"") + std::wstring(1, c);
        // Line hands the loaded object back through the raw pointer; the unique_ptr takes
        // ownership right after, also when the code is an error and the pointer is still null.
        PipeObj* object = nullptr;
        *code = Line(&object, L"load(Name=\"" + quoted + L"\"" + extra + L")");
        return std::unique_ptr<PipeObj>(object);
    };
    // One name begins like an option, one holds quotes and blanks, one holds characters a shell
    // would act on, and one has a letter outside ASCII.
    for (const wchar_t* name : {L"-z.dng", L"a \"b\" c.dng", L"semi;colon $(x) `y`.dng", L"\u00fcber.dng"}) {
        SCOPED_TRACE(DeviceTestNarrow(name));
        int code = 0;
        auto loaded = load("linear.dng", name, L" FixContrast=false", &code);
        ASSERT_EQ(code, kErrNone) << Message();
        EXPECT_EQ(Rgba(loaded), expected);
        // The thumbnail is read by a different path, through a temporary file, so the names are
        // tried there too. It needs bayer.dng, as linear.dng has no thumbnail.
        auto thumbnail = load("bayer.dng", name, L" Thumbnail=true", &code);
        ASSERT_EQ(code, kErrNone) << Message();
        EXPECT_EQ(FormatTestRaster(thumbnail)->width, 48);
    }
}

TEST_F(SensorgrainTest, ADefaultReadAdjustsTheContrastOfDcrawsPixels)
{
    int code = 0;
    auto loaded = Load("bayer.dng", &code);
    ASSERT_EQ(code, kErrNone) << Message();
    const Raster* raster = FormatTestRaster(loaded);
    ASSERT_NE(raster, nullptr);
    EXPECT_EQ(raster->rasterType, kRasterTypeRGB24);
    EXPECT_EQ(raster->width, 96);
    EXPECT_EQ(raster->height, 64);
    // dcraw's PPM, loaded by the engine, with the same contrast adjustment.
    Tool("/usr/bin/dcraw -c +M -w " + Made("bayer.dng") + " > " + Made("bayer.ppm"));
    auto reference = LoadBytes(FormatTestReadFile(Made("bayer.ppm")), "reference.ppm", &code);
    ASSERT_EQ(code, kErrNone) << Message();
    // The command works on the object in place and may exchange it, so ownership is given up for
    // the call and whatever pointer comes back is taken over again.
    PipeObj* held = reference.release();
    ASSERT_EQ(Line(&held, L"adjustRgb contrast=20"), kErrNone) << Message();
    reference.reset(held);
    EXPECT_EQ(Rgba(loaded), Rgba(reference));
    // Shows that the adjustment really changes this picture. Without it the equality above would
    // also hold if contrast=20 did nothing on either side.
    EXPECT_NE(Rgba(loaded), PillowRgba(Made("bayer.ppm")));
}

TEST_F(SensorgrainTest, InfoSaysWhatDcrawIdentifies)
{
    FileFormatDescriptor* format = FileFormatRegistry::instance().findById(L"SensorgrainReader");
    ASSERT_NE(format, nullptr);
    ASSERT_NE(format->infoPath, nullptr);
    for (const char* file : {"bayer.dng", "linear.dng"}) {
        SCOPED_TRACE(file);
        const std::string said = Tool("/usr/bin/dcraw -i -v " + Made(file));
        // Finds the value of a line in dcraw's own text. The key must directly follow a line
        // break, so it is not matched in the middle of a line. The start skips that break, the
        // colon and the padding: key.size() + 2 is 11 for "ISO speed", which lands on the blank
        // before 200. A missing key gives "-", the same default get uses, so both sides agree when
        // neither has the key.
        auto value = [&said](const std::string& key) {
            const size_t at = said.find("\n" + key + ":");
            if (at == std::string::npos)
                return std::string("-");
            const size_t start = said.find_first_not_of(' ', at + key.size() + 2);
            return said.substr(start, said.find('\n', start) - start);
        };
        StringDict* out = StringDictNew(1);
        EXPECT_EQ(format->infoPath(nullptr, DeviceTestWide(Made(file)).c_str(), out), kErrNone);
        auto get = [out](const wchar_t* key) { return DeviceTestNarrow(StringDictGet(out, key, L"-")); };
        EXPECT_EQ(get(L"Camera"), value("Camera"));
        EXPECT_EQ(get(L"Timestamp"), value("Timestamp"));
        EXPECT_EQ(get(L"ISO speed"), value("ISO speed"));
        const std::string size = value("Output size");
        // Width and height are those of the developed picture, taken from the "Output size" line
        // and not from the sensor's size.
        EXPECT_EQ(get(L"Width") + " x " + get(L"Height"), size);
        const std::string thumb = value("Thumb size");
        EXPECT_EQ(thumb == "-" ? "-" : get(L"ThumbWidth") + " x " + get(L"ThumbHeight"), thumb);
        EXPECT_EQ(get(L"Format"), "RGB-24");
        EXPECT_EQ(get(L"ResolutionUnits"), "1");
        StringDictFree(out);
    }
    EXPECT_EQ(DeviceTestNarrow(std::wstring(format->extensions)).substr(0, 10), ".dng,.crw,");

    // A file dcraw cannot identify is the wrong type for probe and info alike.
    FormatTestWriteFile(Made("text.dng"), "not a raw file\n");
    int score = 0;
    EXPECT_EQ(format->probePath(nullptr, DeviceTestWide(Made("text.dng")).c_str(), &score), kErrFileTypeWrong);
    StringDict* out = StringDictNew(1);
    EXPECT_EQ(format->infoPath(nullptr, DeviceTestWide(Made("text.dng")).c_str(), out), kErrFileTypeWrong);
    StringDictFree(out);
    // A score of 2 goes with success only. The extension plays no part in the verdict, as text.dng
    // above has the same one.
    EXPECT_EQ(format->probePath(nullptr, DeviceTestWide(Made("bayer.dng")).c_str(), &score), kErrNone);
    EXPECT_EQ(score, 2);
}

TEST_F(SensorgrainTest, AThumbnailLoadsThroughATemporaryFileThatGoesAway)
{
    int code = 0;
    auto loaded = Load("bayer.dng", &code, L" Thumbnail=true");
    ASSERT_EQ(code, kErrNone) << Message();
    const Raster* raster = FormatTestRaster(loaded);
    ASSERT_NE(raster, nullptr);
    EXPECT_EQ(raster->width, 48);
    EXPECT_EQ(raster->height, 32);
    Tool("/usr/bin/dcraw -c -e " + Made("bayer.dng") + " > " + Made("thumb.jpg"));
    EXPECT_EQ(Rgba(loaded), PillowRgba(Made("thumb.jpg")));
    EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{});

    // A file without a thumbnail: dcraw writes nothing, the read says so and leaves nothing.
    Load("linear.dng", &code, L" Thumbnail=true");
    EXPECT_EQ(code, kErrDcraw);
    // Standard error is joined to the pipe before standard output is sent to /dev/null, so head
    // gets the error text alone. The status checked by Tool is head's, so dcraw may fail here.
    const std::string said = Tool("/usr/bin/dcraw -c -e " + Made("linear.dng") + " 2>&1 >/dev/null | head -n 1");
    ASSERT_NE(said.find("linear.dng "), std::string::npos);
    EXPECT_EQ(Message().substr(0, 22), "dcraw wrote no image: ");
    // The engine's copy and the made file lie in different folders, so the messages are compared
    // from the file name on. The -1 leaves out the line break that ends dcraw's line.
    EXPECT_EQ(Message().substr(Message().rfind("linear.dng ")),
              said.substr(said.rfind("linear.dng "), said.size() - said.rfind("linear.dng ") - 1));
    EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{});
}

TEST_F(SensorgrainTest, WithoutDcrawProbeInfoAndReadSayItIsMissingAndOtherFormatsLoad)
{
    Tool("/usr/bin/python3 -c \"import sys; from PIL import Image; Image.new('RGB', (3, 2), (200, 10, "
         "20)).save(sys.argv[1])\" " +
         Made("other.png"));
    const std::string empty = m_folder + "/empty";
    std::filesystem::create_directories(empty);
    SetProperty(L"paths.ExternalDevicePath", DeviceTestWide(empty).c_str());
    // Both places where dcraw is looked for now point to an empty folder. PATH is restored when
    // the test body ends, before TearDown runs.
    PathFor path(empty);
    FileFormatDescriptor* format = FileFormatRegistry::instance().findById(L"SensorgrainReader");
    ASSERT_NE(format, nullptr);
    const std::wstring file = DeviceTestWide(Made("bayer.dng"));
    int score = 0;
    // Emptied so that the text searched below can only come from this probe.
    m_buffer->ClearText();
    EXPECT_EQ(format->probePath(nullptr, file.c_str(), &score), kErrDcraw);
    EXPECT_NE(DeviceTestNarrow(m_buffer->GetText())
                  .find("Failed to determine if type is supported: Could not find DCRaw executable"),
              std::string::npos)
        << DeviceTestNarrow(m_buffer->GetText());
    StringDict* out = StringDictNew(1);
    EXPECT_EQ(format->infoPath(nullptr, file.c_str(), out), kErrDcraw);
    StringDictFree(out);
    int code = 0;
    Load("bayer.dng", &code);
    EXPECT_EQ(code, kErrDcraw);
    EXPECT_EQ(Message(), "Could not find DCRaw executable");
    // A probe that fails with an error must not end the search for a format: the PNG still finds
    // its reader while the raw format cannot run its program.
    auto other = Load("other.png", &code);
    ASSERT_EQ(code, kErrNone) << Message();
    // Six pixels for 3 x 2, each 200, 10, 20 with an alpha of 255.
    EXPECT_EQ(Rgba(other), std::string("\xc8\x0a\x14\xff", 4) + std::string("\xc8\x0a\x14\xff", 4) +
                               std::string("\xc8\x0a\x14\xff", 4) + std::string("\xc8\x0a\x14\xff", 4) +
                               std::string("\xc8\x0a\x14\xff", 4) + std::string("\xc8\x0a\x14\xff", 4));
}

TEST_F(SensorgrainTest, RefusedPassThroughPiecesNeverRunDcraw)
{
    // These pieces are refused for what they are: an option that names a file, an option missing
    // from the allowed ones, or a bare file name behind a valid option. The refusal must come
    // before the read starts, which the recorded runs show.
    for (const wchar_t* refused : {L"-P /etc/passwd", L"-z", L"-q 3 other.dng", L"-K dark.pgm", L"-o /x.icc"}) {
        SCOPED_TRACE(DeviceTestNarrow(refused));
        UseStub("real");
        int code = 0;
        auto loaded = Load("bayer.dng", &code, std::wstring(L" PassThrough=\"") + refused + L"\"");
        EXPECT_EQ(code, int(kErrParameterBad));
        EXPECT_EQ(loaded, nullptr);
        EXPECT_NE(Message().find("is not allowed"), std::string::npos) << Message();
        for (const std::string& run : Runs())
            EXPECT_EQ(run.substr(0, 2), "-i") << run; // only identifications, never a read
    }
    // Numbers past dcraw's ranges: "-m 1000000" alone burns minutes of CPU on a tiny picture.
    for (const wchar_t* refused : {L"-m 1000000", L"-m 11", L"-H 10", L"-q -1", L"-o 7", L"-C 1 9", L"-n 99999"}) {
        SCOPED_TRACE(DeviceTestNarrow(refused));
        UseStub("real");
        int code = 0;
        auto loaded = Load("bayer.dng", &code, std::wstring(L" PassThrough=\"") + refused + L"\"");
        EXPECT_EQ(code, int(kErrParameterBad));
        EXPECT_EQ(loaded, nullptr);
        EXPECT_NE(Message().find("is out of range"), std::string::npos) << Message();
        for (const std::string& run : Runs())
            EXPECT_EQ(run.substr(0, 2), "-i") << run;
    }
}

TEST_F(SensorgrainTest, HostileOutputGivesCodesAndLeavesNothingRunning)
{
    // Ends the slow mode: it writes about five bytes a second, and its 100 x 100 picture needs
    // 30000.
    SetProperty(L"global.MaximumExecutionTime", L"2");
    // Each mode tries one rule of the reader. In short, 2 x 2 pixels need 12 bytes and 11 come. In
    // flood, the 6 bytes of a 2 x 1 picture are followed by endless zeros, so the read has to stop
    // at the last row and end the program itself. In noisy, 300000 bytes of error text are more
    // than a pipe holds by default, so they must be drained while the picture is read, or dcraw
    // would block. In garbage there is no PPM header, so the output goes to a temporary file.
    const struct {
        const char* mode;
        int code;
        const char* message; // null: the code's own
    } cases[] = {
        {"maxval", kErrDcraw, "Bad PPM header"},
        {"short", kErrDcraw, "Ran out of PPM pixels"},
        {"huge", int(kErrRasterPixelLimit), nullptr}, // refused before a pixel is read
        {"none", kErrDcraw, "dcraw wrote no image: x.dng: Cannot decode file"},
        {"slow", kErrDcraw, "dcraw timed out"},
        {"flood", kErrNone, nullptr},
        {"garbage", int(kErrNoFormatFound), nullptr}, // the load of the temporary file fails
        {"noisy", kErrNone, nullptr},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.mode);
        UseStub(each.mode);
        const auto start = std::chrono::steady_clock::now();
        int code = 0;
        auto loaded = Load("bayer.dng", &code, L" Type=Sensorgrain");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(code, each.code) << Message();
        if (each.message) {
            EXPECT_EQ(Message(), each.message);
        }
        EXPECT_EQ(loaded != nullptr, each.code == kErrNone);
        // Well above the limit of 2 seconds, to leave time for starting and ending processes, yet
        // short enough to show a read that hangs.
        EXPECT_LT(seconds, 8);
        EXPECT_EQ(StubGroupLeft(), "");
        EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{});
    }
}

TEST_F(SensorgrainTest, AddedExtensionsFollowTheDefaultListAndOnlyTheRunnerKindRegisters)
{
    // The device decides at load whether to register, so it is unloaded before the application
    // kind changes and loaded again afterwards. A server gets no raw format.
    UnloadDevices();
    OxSDK_SetApplicationName(L"Renderhost", kApplicationServer);
    LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
    EXPECT_EQ(FileFormatRegistry::instance().findById(L"SensorgrainReader"), nullptr);

    UnloadDevices();
    OxSDK_SetApplicationName(L"Scriv", kApplicationScriptRunner);
    // Set before the load, because the extension list is put together then. The value is added
    // after a comma, so .ia is followed by ,.xyz.
    SetProperty(L"local.Sensorgrain.extensions", L".xyz");
    LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
    FileFormatDescriptor* format = FileFormatRegistry::instance().findById(L"SensorgrainReader");
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(std::wstring(format->extensions),
              L".dng,.crw,.dcr,.kdc,.k25,.dc2,.orf,.raf,.raw,.rw2,.nef,.cr2,.mos,.cs1,.arw,.3fr,.erf,.mef,.mrw,.pef,"
              L".sr2,.srf,.x3f,.fff,.red,.iiq,.srw,.sti,.r3d,.ari,.qtk,.rdc,.hdr,.ia,.xyz");
    EXPECT_EQ(std::wstring(format->mimeType), L"image/x-raw");
    EXPECT_EQ(std::wstring(format->name), L"Sensorgrain");
}

} // namespace
