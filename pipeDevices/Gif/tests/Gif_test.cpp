// The GIF device loaded by the device host: every frame equals the Python model of the
// reader's canvas (and ImageMagick's coalesce where the two agree), the writer's files are
// read back by gifsicle and ImageMagick, and damaged or oversized files give codes.
#include "pipeDevices/tests/FormatDeviceFixture.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/media/model/Track.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The model's files, made once for the whole program in a folder of its own.
struct ModelFiles {
    std::string folder, manifest;
    int status = -1;

    // When mkdtemp fails, the constructor leaves status at -1 and folder empty. SetUp then fails
    // every test on the status, and the destructor has nothing to remove.
    ModelFiles()
    {
        // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/velumi-gif-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        folder = pattern;
        // With 2>&1 the script's error output lands in manifest too, so SetUp can print it when
        // the script fails. On success the same string is the list that the first test parses, so
        // the script must print nothing else.
        manifest = FormatTestShell("/usr/bin/python3 " VELUMI_SOURCE_DIR "/pipeDevices/Gif/tests/gif_model.py make " +
                                       folder + " 2>&1",
                                   &status);
    }
    ~ModelFiles()
    {
        // An empty folder means none was made, and remove_all must not run on an empty path.
        if (!folder.empty())
            std::filesystem::remove_all(folder);
    }
};

const ModelFiles& Files()
{
    // The static is built by the first call and destroyed at program exit, so the script runs once
    // however many tests ask, and a run that never calls this makes no folder.
    static ModelFiles files;
    return files;
}

class GifTest : public FormatDeviceFixture {
protected:
    void SetUp() override
    {
        StartDevice("Gif.pdv");
        // A fatal failure in SetUp keeps the test body from running, so without the model's files
        // each test reports the script's output instead of a row of missing files.
        ASSERT_EQ(Files().status, 0) << Files().manifest;
    }

    static std::string Model(const std::string& name) { return Files().folder + "/" + name; }

    // The extra text holds load parameters such as ", Frame=2". The callers here start it with a
    // comma, as they do for the save parameters.
    std::unique_ptr<PipeObj> Load(const std::string& name, int* code, const std::wstring& extra = L"")
    {
        return LoadBytes(FormatTestReadFile(Model(name)), name, code, extra);
    }
};

// The pointers are borrowed from the object, so it must outlive the vector. A null object gives an
// empty vector because dynamic_cast of null is null, and a child that is not a raster would appear
// as a null entry.
std::vector<Raster*> FramesOf(PipeObj* object)
{
    std::vector<Raster*> frames;
    if (auto* track = dynamic_cast<Track*>(object)) {
        for (int i = 0; i < track->getChildCount(); ++i)
            frames.push_back(dynamic_cast<Raster*>(track->getChild(i)));
    } else if (auto* raster = dynamic_cast<Raster*>(object)) {
        frames.push_back(raster);
    }
    return frames;
}

// The frames as the model writes them: a line of facts, the palette, the indexes; a
// true-colour frame has no palette (count and back 0, transparent when RGBA-32) and its
// pixels' four bytes.
std::string Canonical(PipeObj* object)
{
    auto* track = dynamic_cast<Track*>(object);
    std::vector<Raster*> frames = FramesOf(object);
    std::string out;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Raster& r = *frames[i];
        // The palette is read only behind this flag, since only a Pal-8 frame is expected to have
        // one. Transparency comes from the object's flag for Pal-8 but from the raster type itself
        // for true colour.
        const bool indexed = r.rasterType == kRasterTypePal8;
        const bool transparent = indexed ? (r.flags & kPipeObjTransparentBack) != 0 : r.rasterType == kRasterTypeRGBA32;
        // A lone raster or a track of one frame is written with delay 0, so the reference files
        // must use 0 there too, whatever duration the track holds.
        const int delay = track && frames.size() > 1 ? track->frameDuration(int(i)) : 0;
        std::ostringstream line;
        line << r.width << ' ' << r.height << ' ' << (indexed ? r.palette->count : 0) << ' '
             << (indexed ? r.backColor & 0xFF : 0) << ' ' << (transparent ? 1 : 0) << ' ' << delay << '\n';
        out += line.str();
        if (indexed)
            out.append(reinterpret_cast<const char*>(r.palette->entries), size_t(3 * r.palette->count));
        // Rows are copied one at a time through pixelAddress, so any padding between rows stays
        // out of the comparison.
        for (int y = 0; y < r.height; ++y)
            out.append(reinterpret_cast<const char*>(r.pixelAddress(0, y)), size_t(r.width * (indexed ? 1 : 4)));
    }
    return out;
}

// Only the first 400 bytes are shown, which is 800 digits. This is for failure messages; the
// comparison itself is made on the whole strings.
std::string Hex(const std::string& s)
{
    std::string out;
    char b[4];
    // The loop variable is unsigned so that a byte such as 0xFF prints as "ff". A signed char
    // would be widened to a negative int and print more digits than the buffer holds.
    for (unsigned char c : s.substr(0, 400)) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// Red, green, blue, alpha; a pixel of the transparent back index is 0, 0, 0, 0.
std::string Rgba(const Raster& r)
{
    std::string out = FormatTestCanonical(r);
    if (r.rasterType != kRasterTypePal8 || !(r.flags & kPipeObjTransparentBack))
        return out;
    const uint8_t back = uint8_t(r.backColor & 0xFF);
    // The offset is four bytes a pixel in row order: in a frame 8 wide, the pixel at x 3, y 2
    // starts at byte 4 * (2 * 8 + 3) = 76.
    for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x)
            if (*r.pixelAddress(x, y) == back)
                out.replace(size_t(4 * (y * r.width + x)), 4, std::string(4, '\0'));
    return out;
}

// ImageMagick's count of differing pixels between two RGBA files of the size.
std::string ImageMagickDifference(int width, int height, const std::string& a, const std::string& b)
{
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::string out = FormatTestShell("/usr/bin/compare -metric AE -size " + size + " -depth 8 rgba:" + a +
                                      " rgba:" + b + " null: 2>&1");
    return out.substr(0, out.find_first_of("\r\n"));
}

// ImageMagick's coalesced frames of a GIF file, each as RGBA with transparent pixels 0.
std::vector<std::string> Coalesced(const std::string& gif, size_t frames)
{
    FormatTestShell("/usr/bin/convert " + gif + " -coalesce -depth 8 +adjoin " + gif + ".c.%d.rgba");
    std::vector<std::string> out;
    for (size_t i = 0; i < frames; ++i) {
        std::string bytes = FormatTestReadFile(gif + ".c." + std::to_string(i) + ".rgba");
        // Pixels with alpha 0 lose their colour as in Rgba, so both sides of a comparison treat
        // hidden colours alike. The p + 3 bound keeps an empty or cut file from being read past
        // its end.
        for (size_t p = 0; p + 3 < bytes.size(); p += 4)
            if (bytes[p + 3] == 0)
                bytes.replace(p, 4, std::string(4, '\0'));
        out.push_back(bytes);
    }
    return out;
}

TEST_F(GifTest, FramesEqualTheModelAndImageMagickWhereTheyAgree)
{
    std::istringstream lines(Files().manifest);
    int checked = 0, compared = 0;
    // Each manifest line is a file name, the expected code, the frame count and a flag saying
    // whether ImageMagick agrees with the model. All four are read before any check, so a file
    // expected to fail still uses up its whole line.
    for (std::string name; lines >> name;) {
        int expected = 0, frames = 0, agree = 0;
        lines >> expected >> frames >> agree;
        SCOPED_TRACE(name);
        int code = 0;
        auto loaded = Load(name, &code);
        ASSERT_EQ(code, expected) << Message();
        ++checked;
        if (expected != kErrNone)
            continue;
        ASSERT_EQ(FramesOf(loaded.get()).size(), size_t(frames));
        const std::string mine = Canonical(loaded.get());
        // EXPECT_TRUE on the comparison keeps gtest from printing two whole binary strings; the
        // hex of the start of each is printed instead.
        EXPECT_TRUE(mine == FormatTestReadFile(Model(name) + ".ref")) << Hex(mine) << "\n"
                                                                      << Hex(FormatTestReadFile(Model(name) + ".ref"));
        if (!agree)
            continue;
        std::vector<Raster*> ours = FramesOf(loaded.get());
        for (size_t i = 0; i < ours.size(); ++i) {
            const std::string mine = Path(name) + ".ours." + std::to_string(i) + ".rgba";
            FormatTestWriteFile(mine, Rgba(*ours[i]));
            EXPECT_EQ(ImageMagickDifference(ours[i]->width, ours[i]->height, mine,
                                            Model(name) + ".im." + std::to_string(i) + ".rgba"),
                      "0")
                << "frame " << i;
            ++compared;
        }
    }
    // These totals catch a manifest that is empty or cut short, for which the loop would pass
    // without checking anything. A file added to or removed from the model changes the first
    // number.
    EXPECT_EQ(checked, 26);
    EXPECT_GE(compared, 45);
}

// Frames stay Pal-8 while the colours on the screen at once fit in one palette; from the
// frame that brings more, each is RGB-24, or RGBA-32 while a pixel is clear (their pixels
// are checked against ImageMagick above). A frame picked alone is composed the same way.
TEST_F(GifTest, ColoursPast256OnTheScreenTurnTheLaterFramesToTrueColour)
{
    constexpr int P = kRasterTypePal8, C = kRasterTypeRGB24, A = kRasterTypeRGBA32;
    // One expected raster type for each frame, in order. In these files, once a frame is true
    // colour the later ones are too.
    const struct {
        const char* name;
        std::vector<int> types;
    } cases[] = {
        {"over_256.gif", {P, C, C, C, C}},
        {"over_256_transparent.gif", {P, A, A, A, A}},
        {"im_over_256.gif", {P, C, C, C}},
        {"many_tables.gif", {P, P, C, C, C}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int code = 0;
        auto loaded = Load(c.name, &code);
        ASSERT_EQ(code, kErrNone) << Message();
        std::vector<int> types;
        for (const Raster* frame : FramesOf(loaded.get()))
            types.push_back(frame->rasterType);
        EXPECT_EQ(types, c.types);
        // Frame numbers in parameters start at 1, so the number of frames is also the number of
        // the last one: five types give ", Frame=5".
        const std::wstring last = L", Frame=" + std::to_wstring(c.types.size());
        auto alone = Load(c.name, &code, last);
        ASSERT_EQ(code, kErrNone) << Message();
        // The last frame depends on those drawn before it, so equality here shows that picking it
        // alone still composes the earlier frames and ends in the same colours.
        EXPECT_TRUE(FormatTestCanonical(*FormatTestRaster(alone)) ==
                    FormatTestCanonical(*FramesOf(loaded.get()).back()));
    }
}

TEST_F(GifTest, FrameListsPickFramesAndRefuseNumbersOutsideTheFile)
{
    int code = 0;
    auto all = Load("disposals.gif", &code);
    ASSERT_EQ(code, kErrNone) << Message();
    std::vector<Raster*> every = FramesOf(all.get());
    ASSERT_EQ(every.size(), 6u);

    // Frame=2 is the second frame, index 1 in the full load.
    auto one = Load("disposals.gif", &code, L", Frame=2");
    ASSERT_EQ(code, kErrNone) << Message();
    ASSERT_NE(FormatTestRaster(one), nullptr);
    EXPECT_EQ(Rgba(*FormatTestRaster(one)), Rgba(*every[1]));

    // With both parameters given, the list decides: frames 2 and 5 come back and Frame=1 has no
    // effect.
    auto two = Load("disposals.gif", &code, L", Frames=\"2,5\", Frame=1");
    ASSERT_EQ(code, kErrNone) << Message();
    std::vector<Raster*> picked = FramesOf(two.get());
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(Rgba(*picked[0]), Rgba(*every[1]));
    EXPECT_EQ(Rgba(*picked[1]), Rgba(*every[4]));

    // A list is followed as written, neither sorted nor stripped of repeats: "5,2,5" gives three
    // frames, with the fifth both first and last.
    auto reversed = Load("disposals.gif", &code, L", Frames=\"5,2,5\"");
    ASSERT_EQ(code, kErrNone) << Message();
    std::vector<Raster*> inOrder = FramesOf(reversed.get());
    ASSERT_EQ(inOrder.size(), 3u);
    EXPECT_EQ(Rgba(*inOrder[0]), Rgba(*every[4]));
    EXPECT_EQ(Rgba(*inOrder[1]), Rgba(*every[1]));
    EXPECT_EQ(Rgba(*inOrder[2]), Rgba(*every[4]));
    EXPECT_EQ(dynamic_cast<Track*>(reversed.get())->frameDuration(0), 5);

    // The file has one frame, so 3 is past the end and 0 is below the first number. Both must be
    // refused rather than clamped to the nearest frame.
    for (const wchar_t* list : {L", Frame=3", L", Frame=0"}) {
        auto none = Load("aspect.gif", &code, list);
        EXPECT_EQ(code, kErrParameterBad);
        EXPECT_NE(Message().find("which has 1 frame"), std::string::npos) << Message();
        EXPECT_EQ(none, nullptr);
    }
}

TEST_F(GifTest, InfoNamesTheScreenTheFramesAndTheResolution)
{
    const wchar_t* path = L"mem:/files/info.gif";
    ASSERT_EQ(VirtualFileSystem::makeParentDirs(path), 0);
    const struct {
        const char* file;
        const wchar_t* expected;
    } cases[] = {
        {"aspect.gif", L"3,2,Pal-8,1,144,72,144,72,1"},
        {"disposals.gif", L"8,6,Pal-8,6,72,72,72,72,1"},
        {"no_trailer.gif", L"3,2,Pal-8,2,72,72,72,72,1"},
    };
    FileFormatDescriptor* format = FileFormatRegistry::instance().findById(L"GIF");
    ASSERT_NE(format, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        PutVirtual(path, FormatTestReadFile(Model(c.file)));
        PiffHandle* file = nullptr;
        ASSERT_EQ(VirtualFileSystem::open(&file, path, L"rb"), kErrNone);
        StringDict* out = StringDictNew(1);
        int score = -1;
        // The probe and the info call share one handle with no seek between them here, so the info
        // call has to cope with wherever the probe leaves the position.
        EXPECT_EQ(format->probe(nullptr, file, &score), kErrNone);
        EXPECT_EQ(score, 2);
        EXPECT_EQ(FileFormatInfoOf(*format)(nullptr, file, out), kErrNone);
        VirtualFileSystem::close(file);
        std::wstring text;
        // The order of the keys is the order of the fields in the expected strings. A key the
        // device did not set shows as "-", so it fails visibly in its place.
        for (const wchar_t* key : {L"Width", L"Height", L"Format", L"Frames", L"XDpi", L"YDpi", L"XResolution",
                                   L"YResolution", L"ResolutionUnits"}) {
            std::wstring value = StringDictGet(out, key, L"-");
            // Everything from the decimal point on is dropped, so a resolution given as a fraction
            // is compared by its whole part only.
            text += (text.empty() ? L"" : L",") + value.substr(0, value.find(L'.'));
        }
        StringDictFree(out);
        EXPECT_EQ(text, c.expected);
    }
}

// Makes the signature, the seven-byte screen description and the global colour table, 25 bytes
// with the default table. The flag byte 0x81 announces a table of 2^(1+1) = 4 colours, which the
// 12 default bytes fill; a table of another length would shift all that follows. Sizes go low byte
// first: 2000 is 0xD0, 0x07.
std::string Header(int width, int height, const std::string& table = std::string(12, '\x40'))
{
    std::string bytes = "GIF89a";
    bytes += {char(width), char(width >> 8), char(height), char(height >> 8), char(0x81), 0, 0};
    return bytes + table;
}

// Makes an image descriptor at the top left corner with no local colour table, followed by the LZW
// minimum code size. The flags are byte 9, which the clipping test overwrites to ask for
// interlacing. Image data must come next.
std::string Descriptor(int width, int height, int minimum)
{
    return std::string{',',          0, 0, 0, 0, char(width), char(width >> 8), char(height), char(height >> 8), 0,
                       char(minimum)};
}

TEST_F(GifTest, HeadersAndDataOutsideWhatItReadsGiveCodes)
{
    // One whole frame of one pixel. Codes start 3 bits wide for minimum size 2, lowest bits first,
    // so the bytes 04 01 begin with code 4 (clear) and then colour 0. The length 5 is passed
    // because the data contains a zero byte, at which a plain C string would end.
    const std::string one = Descriptor(1, 1, 2) + std::string("\x02\x04\x01\x00;", 5);
    // The codes separate two kinds of damage: a file that ends inside its header, colour table or
    // frame is too short, while impossible contents are mangled. An extension cut off before any
    // frame counts as mangled, since no frame was found. GIF allows minimum code sizes 2 to 8, so
    // 1 and 9 lie just outside.
    const struct {
        const char* what;
        std::string bytes;
        int expected;
    } cases[] = {
        {"not GIF", "PNG89a" + Header(1, 1).substr(6) + one, kErrFileTypeWrong},
        {"header cut", "GIF89a\x01", kErrFileTooShort},
        {"colour table cut", Header(1, 1).substr(0, 15), kErrFileTooShort},
        {"no frame", Header(1, 1) + ";", kErrFileMangled},
        {"code size 9", Header(1, 1) + Descriptor(1, 1, 9) + std::string("\x01\x00\x00;", 4), kErrFileMangled},
        {"code size 1", Header(1, 1) + Descriptor(1, 1, 1) + std::string("\x01\x00\x00;", 4), kErrFileMangled},
        {"first code above clear", Header(1, 1) + Descriptor(1, 1, 2) + std::string("\x01\x05\x00;", 4),
         kErrFileMangled},
        {"frame cut", Header(1, 1) + one.substr(0, 6), kErrFileTooShort},
        {"extension cut before any frame", Header(1, 1) + "!\xF9\x04\x01", kErrFileMangled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int code = -1;
        auto loaded = LoadBytes(c.bytes, "case.gif", &code);
        EXPECT_EQ(code, c.expected) << Message();
        EXPECT_EQ(loaded, nullptr);
    }
    int code = -1;
    // The same header and frame without damage must load, which shows that the cases above fail
    // for their one change and not for the parts they share.
    EXPECT_NE(LoadBytes(Header(1, 1) + one, "good.gif", &code), nullptr);
    EXPECT_EQ(code, kErrNone) << Message();
}

TEST_F(GifTest, ScreensAndFramesOverTheRasterLimitsAreRefusedWithTheLimitsCodes)
{
    const std::string data = std::string("\x02\x04\x01\x00;", 5);
    // A screen of 65535 x 65535 has 4,294,836,225 pixels, more than a signed 32-bit int can hold,
    // so these cases also need the size check to work in a wider type. In the last case the pixel
    // limit is 0 and the 4,000,000 pixels must be refused by the memory limit, not by the pixel
    // limit.
    const struct {
        const char* what;
        const wchar_t* pixels;
        const wchar_t* memory;
        std::string bytes;
        int expected;
    } cases[] = {
        {"huge screen, shipped limits", L"", L"", Header(65535, 65535) + Descriptor(1, 1, 2) + data,
         kErrRasterPixelLimit},
        {"huge screen", L"10000", L"", Header(65535, 65535) + Descriptor(1, 1, 2) + data, kErrRasterPixelLimit},
        {"huge frame on a screen of no size", L"10000", L"", Header(0, 0) + Descriptor(65535, 65535, 2) + data,
         kErrRasterPixelLimit},
        {"screen over the memory limit", L"0", L"1000000", Header(2000, 2000) + Descriptor(1, 1, 2) + data,
         kErrRasterMemoryLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetProperty(L"global.MaxRasterPixels", c.pixels);
        SetProperty(L"local.MaxRasterMemory", c.memory);
        int code = -1;
        auto loaded = LoadBytes(c.bytes, "big.gif", &code);
        EXPECT_EQ(code, c.expected) << Message();
        EXPECT_EQ(loaded, nullptr);
    }
    // Both limits go back to the empty value that the first case uses for the shipped limits;
    // otherwise the last case's 1,000,000 would stay set.
    SetProperty(L"global.MaxRasterPixels", L"");
    SetProperty(L"local.MaxRasterMemory", L"");
}

// A frame declared far larger than its screen is clipped before its buffer is made: it
// loads at the screen's size, with the part on the screen decoded.
TEST_F(GifTest, FramesLargerThanTheScreenAreClippedBeforeTheyAreAllocated)
{
    // The declared frame has 65310 * 65535 = 4,280,090,850 pixels, far over this limit, while the
    // 30 x 20 screen needs 600. The load can succeed only if the size is cut down before memory is
    // asked for.
    SetProperty(L"local.MaxRasterMemory", L"1000000");
    for (bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
        std::string frame = Descriptor(65310, 65535, 2);
        // Bit 0x40 of the descriptor's flags marks an interlaced frame.
        frame[9] = interlaced ? char(0x40) : char(0);
        // Codes 4 (clear), 1, 6, 7, 8, 9, 10, 5 (end): 21 pixels of colour 1, then nothing.
        const std::string bytes = Header(30, 20) + frame + std::string("\x04\x8C\x8F\xA9\x05\x00;", 7);
        int code = -1;
        auto loaded = LoadBytes(bytes, "wide.gif", &code);
        ASSERT_EQ(code, kErrNone) << Message();
        const Raster* raster = FormatTestRaster(loaded);
        ASSERT_NE(raster, nullptr);
        EXPECT_EQ(raster->width, 30);
        EXPECT_EQ(raster->height, 20);
        // The 21 pixels fill x 0 to 20 of the first row, which is the first row stored in both the
        // progressive and the interlaced order, so the same positions hold for both. Pixel 21 and
        // the far corner were never coded and must read 0.
        EXPECT_EQ(*raster->pixelAddress(20, 0), 1);
        EXPECT_EQ(*raster->pixelAddress(21, 0), 0);
        EXPECT_EQ(*raster->pixelAddress(29, 19), 0);
    }
    SetProperty(L"local.MaxRasterMemory", L"");
}

// Many one-pixel frames on a large screen (scattered_gif.py): an animation whose frames the
// raster memory cannot hold is refused after the pre-scan with a message naming them, not
// after seconds of decoding; a frame list asks only for its frames, and with room the
// file loads.
TEST_F(GifTest, AnimationsTheRasterMemoryCannotHoldAreRefusedBeforeTheirFrames)
{
    for (const char* kind : {"scattered", "local", "clustered"}) {
        SCOPED_TRACE(kind);
        const std::string path = Files().folder + "/" + kind + ".gif";
        int status = -1;
        const std::string made =
            FormatTestShell("/usr/bin/python3 " VELUMI_SOURCE_DIR "/pipeDevices/Gif/tests/scattered_gif.py " + path +
                                " " + kind + " 200 1000 2>&1",
                            &status);
        ASSERT_EQ(status, 0) << made;
        const std::string bytes = FormatTestReadFile(path);
        // At one byte a pixel the 200 frames take about 200 MB, twice this limit, while the two
        // picked below take about 2 MB.
        SetProperty(L"local.MaxRasterMemory", L"100000000");
        int code = -1;
        auto refused = LoadBytes(bytes, "many.gif", &code);
        EXPECT_EQ(code, kErrRasterMemoryLimit);
        EXPECT_EQ(refused, nullptr);
        EXPECT_NE(Message().find("200 frames of 1000x1000 need 202 MB"), std::string::npos) << Message();
        // Frame 200 is composed over those before it, yet only the delivered frames may count
        // against the limit, or this load would be refused as well.
        auto picked = LoadBytes(bytes, "many.gif", &code, L", Frames=\"1,200\"");
        ASSERT_EQ(code, kErrNone) << Message();
        EXPECT_EQ(FramesOf(picked.get()).size(), 2u);
        // The picked frames are freed before the full load, so the two animations are not in
        // memory together.
        picked.reset();
        SetProperty(L"local.MaxRasterMemory", L"");
        auto all = LoadBytes(bytes, "many.gif", &code);
        ASSERT_EQ(code, kErrNone) << Message();
        EXPECT_EQ(FramesOf(all.get()).size(), 200u);
    }
    SetProperty(L"local.MaxRasterMemory", L"");
}

// A limit reached part-way, a frame cut short or a frame without colours fails the load;
// the frames before it are not delivered as a shorter animation.
TEST_F(GifTest, AFailurePartWayFailsTheWholeLoad)
{
    // The bytes 4C 01 hold three 3-bit codes, lowest bits first: 4 (clear), 1 (colour 1) and 5
    // (end).
    const std::string one = Descriptor(1, 1, 2) + std::string("\x02\x4C\x01\x00", 4);
    const std::string frames = Header(1000, 1000) + one + one + one;
    // Three frames of 1000 x 1000 take 3,000,000 bytes as bare indexes, which is below the
    // 3,200,000 allowed, so the first case sits close to the limit. The cut case loses the last
    // data byte and the block's closing zero, so a block that says 2 bytes has 1. A missing
    // trailer after whole frames is accepted.
    const struct {
        const char* what;
        const wchar_t* memory;
        std::string bytes;
        int expected;
    } cases[] = {
        {"memory limit reached at the second frame", L"3200000", frames + ";", kErrRasterMemoryLimit},
        {"data cut by the end of the file", L"", frames.substr(0, frames.size() - 2), kErrFileTooShort},
        {"descriptor cut", L"", frames + ",\x00", kErrFileTooShort},
        {"whole frames without a trailer", L"", frames, kErrNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetProperty(L"local.MaxRasterMemory", c.memory);
        int code = -1;
        auto loaded = LoadBytes(c.bytes, "part.gif", &code);
        EXPECT_EQ(code, c.expected) << Message();
        // An object must come back exactly when the code is kErrNone: never with an error, and
        // never missing without one.
        EXPECT_EQ(loaded == nullptr, c.expected != kErrNone);
    }
    SetProperty(L"local.MaxRasterMemory", L"");
}

TEST_F(GifTest, DamagedFilesGiveCodesNotCrashes)
{
    // The fixed seed makes the same damage on every run, so a failure can be repeated.
    std::mt19937 random(48);
    for (const char* name :
         {"disposals.gif", "im_optimized.gif", "equal_local.gif", "full_table.gif", "over_256_transparent.gif"}) {
        SCOPED_TRACE(name);
        const std::string good = FormatTestReadFile(Model(name));
        int code = 0;
        // Cuts start at 0, so an empty file is tried too. The codes are not compared in this loop
        // or the next, because damage may leave a file that still loads; what is tested is that
        // each call returns.
        for (size_t cut = 0; cut < good.size(); cut += 7)
            LoadBytes(good.substr(0, cut), "cut.gif", &code);
        for (int round = 0; round < 300; ++round) {
            std::string damaged = good;
            for (int flips = 0; flips < 3; ++flips)
                damaged[13 + random() % (good.size() - 13)] = char(random());
            LoadBytes(damaged, "flip.gif", &code);
        }
    }
    // An LZW bomb: each code is the previous string and one more byte, so 4 KB of codes
    // ask for millions of pixels.
    std::string codes;
    uint32_t bits = 0;
    int count = 0, size = 3;
    // Packs codes lowest bit first, as GIF does. Fewer than 8 bits stay behind after each call, so
    // adding a 12-bit code fits easily in 32. For example, codes 4, 0 and 6 at 3 bits make 0x184:
    // the byte 0x84 is written and one bit, 1, waits.
    auto put = [&](unsigned code) {
        bits |= code << count;
        for (count += size; count >= 8; count -= 8, bits >>= 8)
            codes += char(bits);
    };
    put(4);
    put(0);
    // Codes 4 and 5 are clear and end, so 6 is the first new entry. Each code sent is the one the
    // decoder is just about to define, so code n stands for n - 4 pixels: 6 is 2 pixels and 4095
    // is 4091. With the first pixel that makes 8,370,186, about twice what the 2000 x 2000 frame
    // holds.
    for (unsigned next = 6; next < 4096; ++next) {
        put(next);
        // The width has to grow at the same code as in the decoder: after 7 codes take 4 bits,
        // after 15 they take 5, and from 12 bits on the width stays.
        if (next + 1 == (1u << size) && size < 12)
            ++size;
    }
    // Writes the bits still waiting; without this the last code would be cut.
    codes += char(bits);
    std::string bomb = Header(2000, 2000) + Descriptor(2000, 2000, 2);
    // Image data travels in blocks of at most 255 bytes, each after its length byte; a block of
    // length 0 then ends the data.
    for (size_t at = 0; at < codes.size(); at += 255)
        bomb += char(std::min<size_t>(255, codes.size() - at)) + codes.substr(at, 255);
    bomb += std::string("\0;", 2);
    int code = -1;
    auto loaded = LoadBytes(bomb, "bomb.gif", &code);
    // The pixels past the end of the frame must be dropped without an error and without being
    // written anywhere.
    EXPECT_EQ(code, kErrNone) << Message();
}

// A track of clones of the raster, one a duration, in the time base.
std::unique_ptr<PipeObj> TrackOf(const std::vector<const Raster*>& frames, const std::vector<int>& durations,
                                 int timeBase)
{
    auto track = std::make_unique<Track>(kPipeObjRaster, L"main");
    track->timeBase = timeBase;
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(track->addFrame(frames[i]->clone(0), -1, durations[i]), 0);
    return track;
}

std::string GifsicleInfo(const std::string& path) { return FormatTestShell("/usr/bin/gifsicle --info " + path); }

// The search moves on by one character, so overlapping matches are counted separately.
size_t Count(const std::string& text, const std::string& piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// Each file is loaded, saved with the given options and read back twice, and both readings must
// equal the frames first loaded, not the model's files. Frames are compared as visible RGBA, so
// the writer is free to choose other palettes, indexes, frame rectangles and disposals. Delays are
// not checked here.
TEST_F(GifTest, SavedAnimationsReadBackToTheirFramesInImageMagickAndOurReader)
{
    const struct {
        const char* file;
        const wchar_t* params;
    } cases[] = {
        {"im_previous.gif", L""},
        {"im_previous.gif", L", DisposalMethod=ManualLeave"},
        {"im_previous.gif", L", DisposalMethod=ManualUsePrev, Interlaced=true"},
        {"im_optimized.gif", L", Interlaced=true"},
        {"gs_previous.gif", L", Optimal=true"},
        {"gs_interlaced.gif", L", DisposalMethod=Compatible"},
        {"gs_transparent_previous.gif", L""},
        {"gs_transparent_previous.gif", L", DisposalMethod=Compatible"},
        {"gs_transparent_previous.gif", L", Optimal=true, LoopCount=1"},
        {"disposals.gif", L""},
        {"disposals.gif", L", DisposalMethod=Compatible, Interlaced=true"},
        {"first_transparent.gif", L""},
        {"first_transparent.gif", L", DisposalMethod=Compatible"},
        {"equal_local.gif", L""},
        {"im_local_previous.gif", L""},
        {"im_local_background.gif", L""},
        {"im_local_background.gif", L", DisposalMethod=Compatible"},
        {"im_local_parts.gif", L", Optimal=true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + std::string(c.params, c.params + std::wcslen(c.params)));
        int code = 0;
        auto input = Load(c.file, &code);
        ASSERT_EQ(code, kErrNone) << Message();
        std::string bytes;
        ASSERT_EQ(SaveBytes(input.get(), "out.gif", &bytes, c.params), kErrNone) << Message();
        FormatTestWriteFile(Path("out.gif"), bytes);
        // These pointers belong to input, which therefore has to live to the end of the loop body.
        std::vector<Raster*> frames = FramesOf(input.get());
        std::vector<std::string> coalesced = Coalesced(Path("out.gif"), frames.size());
        int backCode = 0;
        auto back = LoadBytes(bytes, "out.gif", &backCode);
        ASSERT_EQ(backCode, kErrNone) << Message();
        std::vector<Raster*> ours = FramesOf(back.get());
        // Both lists are indexed together below, so a different count must stop the test here.
        ASSERT_EQ(ours.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_TRUE(Rgba(*ours[i]) == Rgba(*frames[i])) << "our reader, frame " << i;
            const std::string ours = Path("in.rgba");
            FormatTestWriteFile(ours, Rgba(*frames[i]));
            // The two raw files are overwritten for each frame, so the comparison has to run
            // before the next turn of the loop.
            FormatTestWriteFile(Path("back.rgba"), coalesced[i]);
            EXPECT_EQ(ImageMagickDifference(frames[i]->width, frames[i]->height, ours, Path("back.rgba")), "0")
                << "frame " << i;
        }
    }
}

TEST_F(GifTest, GifsicleSeesTheVersionLoopCountDelaysAndComment)
{
    int code = 0;
    auto input = Load("im_previous.gif", &code);
    ASSERT_EQ(code, kErrNone) << Message();
    // LoopCount counts all the plays while the file stores the repeats after the first: 5 is
    // written as 4, and 1 needs no loop entry, so a null loop means the word must not appear at
    // all. Without the parameter the animation repeats for ever. Delay is in hundredths of a
    // second and replaces the delay of all four frames.
    const struct {
        const wchar_t* params;
        const char* loop;
        const char* delay;
    } cases[] = {
        {L"", "loop forever", "delay 0.15s"},
        {L", LoopCount=5", "loop count 4", "delay 0.15s"},
        {L", LoopCount=1, Delay=7", nullptr, "delay 0.07s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.params, c.params + std::wcslen(c.params)));
        std::string bytes;
        ASSERT_EQ(SaveBytes(input.get(), "out.gif", &bytes, c.params), kErrNone) << Message();
        EXPECT_EQ(bytes.substr(0, 6), "GIF89a");
        FormatTestWriteFile(Path("out.gif"), bytes);
        const std::string info = GifsicleInfo(Path("out.gif"));
        EXPECT_EQ(Count(info, "+ image #"), 4u) << info;
        EXPECT_EQ(Count(info, c.delay), 4u) << info;
        EXPECT_EQ(Count(info, "comment Created with Ostrand Velumi"), 1u) << info;
        if (c.loop)
            EXPECT_EQ(Count(info, c.loop), 1u) << info;
        else
            EXPECT_EQ(Count(info, "loop"), 0u) << info;
    }
}

TEST_F(GifTest, StillImagesAreGif87aUnlessTheirBackIsTransparent)
{
    int code = 0;
    auto still = Load("aspect.gif", &code);
    ASSERT_EQ(code, kErrNone) << Message();
    std::string bytes;
    ASSERT_EQ(SaveBytes(still.get(), "still.gif", &bytes), kErrNone) << Message();
    const std::string comment = std::string("\x21\xFE\x1B", 3) + "Created with Ostrand Velumi" + std::string(1, '\0');
    // Signature, screen (aspect 128 for 144 x 72 dpi), a global table of 4, the comment.
    EXPECT_EQ(bytes.substr(0, 6), "GIF87a");
    // Low bytes first: width 3, height 2, then the flags 0xF1, whose low three bits are 1 and so
    // give 2^(1+1) = 4 colours, then the background index 0 and the aspect byte.
    EXPECT_EQ(bytes.substr(6, 7), std::string("\x03\x00\x02\x00\xF1\x00\x80", 7));
    // The comment must follow straight after the 13 header bytes and the 4 * 3 = 12 bytes of the
    // table.
    EXPECT_EQ(bytes.substr(13 + 12, comment.size()), comment);
    // The graphic control extension belongs to GIF89a, so a file signed GIF87a must not contain
    // one.
    EXPECT_EQ(bytes.find("\x21\xF9"), std::string::npos);
    EXPECT_EQ(bytes.back(), ';');
    auto back = LoadBytes(bytes, "back.gif", &code);
    ASSERT_EQ(code, kErrNone) << Message();
    // Canonical is stricter than Rgba: the palette, the indexes and the back colour must survive
    // as well as the picture.
    EXPECT_EQ(Canonical(back.get()), Canonical(still.get()));

    auto transparent = Load("first_transparent.gif", &code, L", Frame=1");
    ASSERT_EQ(code, kErrNone) << Message();
    ASSERT_EQ(SaveBytes(transparent.get(), "clear.gif", &bytes), kErrNone) << Message();
    EXPECT_EQ(bytes.substr(0, 6), "GIF89a");
    const size_t control = bytes.find("\x21\xF9\x04");
    ASSERT_NE(control, std::string::npos);
    // Offset 4 skips the three bytes searched for and the flags; the next two are the delay, low
    // byte first, and the third is the transparent index.
    EXPECT_EQ(bytes.substr(control + 4, 3), std::string("\x64\x00\x03", 3)) << "delay 100, transparent index 3";
}

TEST_F(GifTest, RemoveDuplicatesMergesEqualFramesAndAddsTheirDelays)
{
    int code = 0;
    auto still = Load("aspect.gif", &code);
    ASSERT_EQ(code, kErrNone) << Message();
    const Raster* frame = FormatTestRaster(still);
    // The durations add up to 1500 of 1000 a second, which is the 1.50 s expected of the one
    // merged frame.
    auto track = TrackOf({frame, frame, frame}, {250, 500, 750}, 1000);
    std::string bytes;
    ASSERT_EQ(SaveBytes(track.get(), "merged.gif", &bytes, L", RemoveDuplicates=true"), kErrNone) << Message();
    FormatTestWriteFile(Path("merged.gif"), bytes);
    std::string info = GifsicleInfo(Path("merged.gif"));
    EXPECT_EQ(Count(info, "+ image #"), 1u) << info;
    EXPECT_EQ(Count(info, "delay 1.50s"), 1u) << info;

    // Merging happens only on request: without the parameter the three frames stay and the first
    // keeps its own 250/1000 = 0.25 s.
    ASSERT_EQ(SaveBytes(track.get(), "kept.gif", &bytes), kErrNone) << Message();
    FormatTestWriteFile(Path("kept.gif"), bytes);
    info = GifsicleInfo(Path("kept.gif"));
    EXPECT_EQ(Count(info, "+ image #"), 3u) << info;
    EXPECT_EQ(Count(info, "delay 0.25s"), 1u) << info;
    // gifsicle numbers images from 0, so #1 is the second frame.
    EXPECT_EQ(Count(info, "image #1 1x1"), 1u) << "a frame that changes nothing is one pixel: " << info;
}

TEST_F(GifTest, FramesMustBe8BitAndTheFirstFramesSize)
{
    int code = 0;
    auto still = Load("aspect.gif", &code);
    ASSERT_EQ(code, kErrNone) << Message();
    const Raster* frame = FormatTestRaster(still);
    const std::string message =
        "The GIF file format supports only 8-bit images. You should call reduce() before saving.";
    // The same picture in 24 bits, so the raster type is the only thing the writer can object to.
    // It is tried as the second frame of a track and as a still, since both ways must give the
    // same message.
    std::unique_ptr<Raster> rgb(new Raster(*frame, 0, kRasterTypeRGB24));
    std::string bytes;
    EXPECT_EQ(SaveBytes(TrackOf({frame, rgb.get()}, {1, 1}, 100).get(), "rgb.gif", &bytes), kErrUnsupportedFeatures);
    EXPECT_EQ(Message(), message);
    EXPECT_EQ(SaveBytes(rgb.get(), "rgb.gif", &bytes), kErrUnsupportedFeatures);
    EXPECT_EQ(Message(), message);

    // This frame is 8 x 6 and the other 3 x 2; both are 8-bit, so only the size can be refused.
    auto other = Load("disposals.gif", &code, L", Frame=1");
    ASSERT_EQ(code, kErrNone) << Message();
    EXPECT_EQ(SaveBytes(TrackOf({frame, FormatTestRaster(other)}, {1, 1}, 100).get(), "sizes.gif", &bytes),
              kErrFramesDifferentSize);

    // Noise fills the code table many times over: the encoder's clear codes and 12-bit
    // codes are read back by ImageMagick and by the reader.
    Raster gray(300, 200, kRasterTypeGray8);
    std::mt19937 random(7);
    for (int y = 0; y < gray.height; ++y)
        for (int x = 0; x < gray.width; ++x)
            *gray.pixelAddress(x, y) = uint8_t(x < 100 ? random() : x + y);
    ASSERT_EQ(SaveBytes(&gray, "gray.gif", &bytes), kErrNone) << Message();
    FormatTestWriteFile(Path("gray.gif"), bytes);
    FormatTestWriteFile(Path("gray.rgba"), FormatTestCanonical(gray));
    FormatTestShell("/usr/bin/convert " + Path("gray.gif") + " -depth 8 rgba:" + Path("magick.rgba"));
    EXPECT_EQ(ImageMagickDifference(300, 200, Path("gray.rgba"), Path("magick.rgba")), "0");
    auto back = LoadBytes(bytes, "gray.gif", &code);
    ASSERT_EQ(code, kErrNone) << Message();
    EXPECT_TRUE(Rgba(*FormatTestRaster(back)) == FormatTestCanonical(gray));
}

// Runs of one index walked in one step by the encoder, across the resets of a full code
// table: runs that grow by one up to thousands of pixels, short runs between noise, and
// runs that end exactly where the longest known run does.
TEST_F(GifTest, RunsOfOneIndexAcrossTableResetsReadBackInImageMagick)
{
    constexpr size_t kWidth = 640, kHeight = 400;
    std::mt19937 random(11);
    std::vector<uint8_t> growing;
    // The lengths 1, 2, 3 and so on reach the 256,000 pixels in run 716, and the few hundred
    // pixels beyond are not read. The values go 200, 13, 7 in turn, so neighbouring runs always
    // differ and never join into one.
    for (size_t n = 1; growing.size() < kWidth * kHeight; ++n)
        growing.insert(growing.end(), n, uint8_t(n % 3 == 0 ? 7 : n % 3 == 1 ? 200 : 13));
    // Each function takes the pixel's position in row order, so runs go on over the ends of rows:
    // in "repeated", 4000 equal pixels cover more than six rows of 640, followed by 1000 that
    // alternate between 0 and 1. "short" puts 40 random pixels before 57 made of runs of about
    // three.
    const struct {
        const char* name;
        std::function<uint8_t(size_t)> pixel;
    } cases[] = {
        {"growing", [&growing](size_t p) { return growing[p]; }},
        {"short", [&random](size_t p) { return uint8_t(p % 97 < 40 ? random() : (p / 3) % 5); }},
        {"repeated", [](size_t p) { return uint8_t((p % 5000) < 4000 ? 9 : p % 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raster gray(int32_t(kWidth), int32_t(kHeight), kRasterTypeGray8);
        for (int y = 0; y < gray.height; ++y)
            for (int x = 0; x < gray.width; ++x)
                *gray.pixelAddress(x, y) = c.pixel(size_t(y) * kWidth + size_t(x));
        std::string bytes;
        ASSERT_EQ(SaveBytes(&gray, "runs.gif", &bytes), kErrNone) << Message();
        FormatTestWriteFile(Path("runs.gif"), bytes);
        FormatTestWriteFile(Path("runs.rgba"), FormatTestCanonical(gray));
        FormatTestShell("/usr/bin/convert " + Path("runs.gif") + " -depth 8 rgba:" + Path("magick.rgba"));
        EXPECT_EQ(ImageMagickDifference(int(kWidth), int(kHeight), Path("runs.rgba"), Path("magick.rgba")), "0");
        int code = 0;
        auto back = LoadBytes(bytes, "runs.gif", &code);
        ASSERT_EQ(code, kErrNone) << Message();
        EXPECT_TRUE(Rgba(*FormatTestRaster(back)) == FormatTestCanonical(gray));
    }
}

} // namespace
