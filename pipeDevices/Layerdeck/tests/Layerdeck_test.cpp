// The Layerdeck device loaded by the device host: merged images of files ImageMagick
// writes equal ImageMagick's and psd-tools' decoding, what the tools do not write comes
// from psd_files.py with known pixels, info keys equal exiftool's, reductions equal the
// box filter's model, and damaged, hostile or oversized files give codes.
#include "pipeDevices/tests/FormatDeviceFixture.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/formats/MetadataLoaderRegistry.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/Raster.h"
#include "sdk/OxSDK_HuekeeperSuite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Made by the build from psd_files.py.
std::string Model(const std::string& name) { return LAYERDECK_TEST_FILES "/" + name; }
// Several tests use this as a switch: a reference file that is absent skips its comparison rather
// than failing it. A case that must have a reference therefore needs its own check, as the count
// of references in the merged image test.
bool Exists(const std::string& name) { return std::filesystem::exists(Model(name)); }

// ---- A stand-in for the colour management device's suite ----------------------------------

// Profiles are their bytes; the name is the ICC description ("desc" of version 2 profiles,
// the first record of "mluc" in version 4).
struct FakeProfile {
    std::vector<uint8_t> bytes;
};
// Opens minus releases. It goes back to 0 only when each profile FakeOpen made has passed through
// FakeRelease, which is how the tests see a leaked handle.
int g_openProfiles = 0;
// Only ever counts up, across tests too, so a test that checks it sets it to 0 first.
int g_attached = 0;

// Big-endian, the byte order of both ICC profiles and PSD files, so one helper serves the two: 00
// 00 01 2C gives 300. The casts to uint32_t keep a first byte of 0x80 or more from being shifted
// into the sign bit of an int.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void* FakeOpen(const void* data, uint32_t size)
{
    // 132 bytes are the 128-byte ICC header and the tag count after it, which Description reads at
    // offset 128 without a check of its own. "acsp" at offset 36 is the signature ICC headers
    // carry.
    if (size < 132 || std::memcmp(static_cast<const uint8_t*>(data) + 36, "acsp", 4) != 0)
        return nullptr;
    // Counted only once the bytes are accepted, so a refused profile, for which the caller gets
    // null, leaves the balance alone.
    ++g_openProfiles;
    auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes are copied, so the profile does not depend on the caller's buffer after this
    // returns.
    return new FakeProfile{std::vector<uint8_t>(bytes, bytes + size)};
}

void FakeRelease(void* profile)
{
    // A null handle does not lower the count: the caller may pass on the null of a failed open
    // without upsetting the balance. Deleting null below does nothing.
    if (profile)
        --g_openProfiles;
    delete static_cast<FakeProfile*>(profile);
}

// Counts the call and keeps neither pointer. The profile still belongs to the caller, who has to
// release it afterwards for g_openProfiles to come back to 0.
int FakeAttach(PipeObj* object, void* profile)
{
    if (!object || !profile)
        return kErrNoMedia;
    ++g_attached;
    return kErrNone;
}

// Walks the ICC tag table: a count at 128, then entries of 12 bytes from 132, each a signature, an
// offset from the start of the profile and a size. The first "desc" entry that passes the checks
// decides the result; with none the name is empty.
std::wstring Description(const std::vector<uint8_t>& b)
{
    const uint32_t count = Be32(&b[128]);
    // Bounded by the bytes as well as by the declared count: entry i ends at 132 + 12 * (i + 1),
    // so a count larger than the table cannot lead past the buffer.
    for (uint32_t i = 0; i < count && 132 + 12 * (i + 1) <= b.size(); ++i) {
        const uint8_t* tag = &b[132 + 12 * i];
        const uint32_t at = Be32(tag + 4), size = Be32(tag + 8);
        // A tag is passed over when it is not "desc", when it ends behind the profile, or when it
        // is too short for the 12 bytes in front of a version 2 text.
        if (std::memcmp(tag, "desc", 4) != 0 || at + size > b.size() || size < 12)
            continue;
        const uint8_t* data = &b[at];
        std::wstring text;
        // The tag's signature in the table is "desc" in both versions; the type at the start of
        // its data tells the two layouts apart.
        if (std::memcmp(data, "desc", 4) == 0) {
            // The version 2 count includes the terminating zero, so the loop stops one short: a
            // count of 5 for "sRGB" and its zero takes k from 0 to 3. The second condition keeps
            // it inside the tag.
            for (uint32_t k = 0; k + 1 < Be32(data + 8) && 12 + k < size; ++k)
                text += wchar_t(data[12 + k]);
        } else if (std::memcmp(data, "mluc", 4) == 0) {
            // The first record's length in bytes and the offset of its text, counted from the
            // start of the tag's data and not of the profile.
            const uint32_t length = Be32(data + 20), offset = Be32(data + 24);
            // The text is UTF-16, high byte first, so k moves by two: a length of 8 gives four
            // characters, and an odd byte left at the end is ignored.
            for (uint32_t k = 0; k + 1 < length && offset + k + 1 < size; k += 2)
                text += wchar_t(data[offset + k] << 8 | data[offset + k + 1]);
        }
        // Returns from inside the loop even when the text is empty or of another type, so a second
        // "desc" entry is not looked at.
        return text;
    }
    return L"";
}

int FakeName(void* profile, wchar_t** name, wchar_t** error)
{
    (void)error;
    // The text is computed first because its length sizes the block: one wchar_t more than the
    // characters, for the terminator wcscpy writes. The block comes from the host heap, and this
    // function keeps no pointer to it.
    std::wstring text = Description(static_cast<FakeProfile*>(profile)->bytes);
    *name = static_cast<wchar_t*>(HostHeapMalloc((text.size() + 1) * sizeof(wchar_t)));
    std::wcscpy(*name, text.c_str());
    return 0;
}

// The profile the writer finds on any object, and which colour models embed by default.
FakeProfile* g_objectProfile = nullptr;
// The colour model number FakeShouldEmbed says yes to. In the writer's test 1 goes with an RGB
// raster and 2 with a CMYK one.
int g_embedModel = 1;

uint32_t FakeSize(void* profile) { return uint32_t(static_cast<FakeProfile*>(profile)->bytes.size()); }

int FakeData(void* profile, uint8_t* buffer, uint32_t size)
{
    const auto& bytes = static_cast<FakeProfile*>(profile)->bytes;
    // The buffer has to be exactly the size FakeSize gives; a larger one is refused as well, and
    // then nothing is written to it.
    if (size != bytes.size())
        return 1;
    std::memcpy(buffer, bytes.data(), size);
    return 0;
}

// Answers the same profile for whatever object is asked about, and null while no test has set one.
// It is lent and not counted as open: a release would lower g_openProfiles and delete a profile
// the test owns.
void* FakePeek(PipeObj*) { return g_objectProfile; }
int FakeShouldEmbed(int model) { return model == g_embedModel; }

// The header comes first and the function pointers follow as plain slots, so the address of the
// header can be registered as the suite. The object has to outlive its registration: tests remove
// the suite before the local goes out of scope.
struct FakeHuekeeper {
    SuiteHeader header{3, {0, 0, 0}, OXSDK_HUEKEEPER_SUITE_NAME};
    void* slots[21] = {};
    FakeHuekeeper()
    {
        // The index is the function's position behind the header, so it has to follow the order of
        // the suite's declaration. Slots not assigned here stay null, and a call through one of
        // them would crash.
        slots[1] = reinterpret_cast<void*>(FakeSize);
        slots[2] = reinterpret_cast<void*>(FakeData);
        slots[11] = reinterpret_cast<void*>(FakePeek);
        slots[20] = reinterpret_cast<void*>(FakeShouldEmbed);
        slots[3] = reinterpret_cast<void*>(FakeOpen);
        slots[4] = reinterpret_cast<void*>(FakeRelease);
        slots[5] = reinterpret_cast<void*>(FakeAttach);
        slots[19] = reinterpret_cast<void*>(FakeName);
    }
};

// ---- Pixels ------------------------------------------------------------------------------

// Our merged image as the references hold it: ink bytes C, M, Y, K for CMYK rasters, else
// red, green, blue, alpha.
std::string Canonical(const Raster& raster)
{
    // Only the two CMYK types need an order of their own; everything else goes through the
    // fixture's conversion, which gives four bytes a pixel.
    if (raster.rasterType != kRasterTypeCMYK32 && raster.rasterType != kRasterTypeCMYKA40)
        return FormatTestCanonical(raster);
    std::string out;
    for (int y = 0; y < raster.height; ++y) {
        const uint8_t* p = raster.pixelAddress(0, y);
        // The raster keeps its inks in the order K, Y, M, C, so they are taken backwards: 7b 53 2b
        // 03 comes out as 03 2b 53 7b. Stepping by bytesPerPixel passes over the fifth byte, the
        // alpha, of kRasterTypeCMYKA40.
        for (int x = 0; x < raster.width; ++x, p += raster.bytesPerPixel)
            out += {char(p[3]), char(p[2]), char(p[1]), char(p[0])};
    }
    return out;
}

// Meant for failure messages: only the first 96 bytes are turned into digits. Two long strings may
// differ later and still give the same text, so whole images are compared directly and only short
// pieces through this.
std::string Hex(const std::string& s)
{
    std::string out;
    char b[4];
    // The unsigned type matters: a plain char of 0xff may be negative and would be formatted as
    // ffffffff, which the buffer of four cannot hold.
    for (unsigned char c : s.substr(0, 96)) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// Takes each fourth byte of the red, green, blue, alpha form, starting at index 3, so the result
// has one byte a pixel in row order.
std::string Alphas(const Raster& raster)
{
    const std::string rgba = FormatTestCanonical(raster);
    std::string out;
    for (size_t i = 3; i < rgba.size(); i += 4)
        out += rgba[i];
    return out;
}

class LayerdeckTest : public FormatDeviceFixture {
protected:
    void SetUp() override
    {
        StartDevice("Layerdeck.pdv");
        // "made" marks a finished run of the generator. The fatal form is used in SetUp so that
        // the test body does not run on a half-made set of files, where missing references would
        // be skipped without a word.
        ASSERT_TRUE(Exists("made")) << "psd_files.py make did not finish";
    }

    std::unique_ptr<PipeObj> Load(const std::string& name, int* code, const std::wstring& extra = L"")
    {
        // The parameters are one comma-separated text, so extra has to bring its own leading ", ".
        // Type names the format outright, so the choice does not rest on the file's name.
        return LoadBytes(FormatTestReadFile(Model(name)), name, code, extra + L", Type=Layerdeck");
    }

    // The raster a load answers 0 with; null (and a failure) otherwise. The object stays in *held.
    Raster* Read(const std::string& name, std::unique_ptr<PipeObj>* held, const std::wstring& extra = L"")
    {
        int code = 0;
        *held = Load(name, &code, extra);
        // A non-fatal check, since ASSERT macros cannot be used in a function that returns a
        // value. The test stops at its own ASSERT_NE on the null this gives back.
        EXPECT_EQ(code, kErrNone) << Message();
        return code == kErrNone ? FormatTestRaster(*held) : nullptr;
    }

    // The format's info on the bytes, as "key=value" lines in the order written.
    static std::string InfoOf(const std::string& bytes)
    {
        // The same virtual path on each call, so the bytes of the call before are replaced and
        // only one such file is kept.
        const wchar_t* path = L"mem:/files/info";
        EXPECT_EQ(VirtualFileSystem::makeParentDirs(path), 0);
        PutVirtual(path, bytes);
        FileFormatDescriptor* format = FileFormatRegistry::instance().findById(L"Layerdeck");
        if (!format)
            return "<no format>";
        PiffHandle* file = nullptr;
        EXPECT_EQ(VirtualFileSystem::open(&file, path, L"rb"), kErrNone);
        StringDict* out = StringDictNew(1);
        // Success is expected for damaged input as well: the tests also pass a file with a wrong
        // signature and files with overwritten bytes. What such a file lacks shows as missing keys
        // and not as a code.
        EXPECT_EQ(FileFormatInfoOf(*format)(nullptr, file, out), kErrNone);
        VirtualFileSystem::close(file);
        std::string text;
        // The lines follow this list and not the order of the dictionary. Tests compare the start
        // of the text, so Layers, Width and Height have to stay in front, in this order.
        for (const wchar_t* key : {L"Layers", L"Width", L"Height", L"Format", L"XDpi", L"YDpi", L"ResolutionUnits",
                                   L"XResolution", L"Profile"}) {
            // Null as the fallback tells a key that was not set, which gives no line, from one set
            // to an empty text.
            const wchar_t* value = StringDictGet(out, key, nullptr);
            if (value)
                text += std::string(key, key + std::wcslen(key)) + "=" +
                        std::string(value, value + std::wcslen(value)) + "\n";
        }
        // The values point to text got from the dictionary, so it is freed only after they have
        // been copied into the result.
        StringDictFree(out);
        return text;
    }
};

// ---- Merged images ------------------------------------------------------------------------

TEST_F(LayerdeckTest, MergedImagesEqualImageMagickAndPsdTools)
{
    struct Case {
        const char* name;
        RasterType type;
    };
    // Rasters have 8 bits a channel whatever the file has: the 16-bit files are expected with the
    // same types as their 8-bit counterparts, and a bitmap becomes a palette image of one byte a
    // pixel.
    const Case cases[] = {
        {"rgb8.psd", kRasterTypeRGB24},       {"rgb8raw.psd", kRasterTypeRGB24}, {"rgba8.psd", kRasterTypeRGBA32},
        {"rgba8raw.psd", kRasterTypeRGBA32},  {"cmyk8.psd", kRasterTypeCMYK32},  {"gray8.psd", kRasterTypeGray8},
        {"bitmap.psd", kRasterTypePal8},      {"indexed.psd", kRasterTypePal8},  {"rgb16.psd", kRasterTypeRGB24},
        {"rgba16raw.psd", kRasterTypeRGBA32}, {"gray16.psd", kRasterTypeGray8},  {"rgb8.psb", kRasterTypeRGB24},
        {"rgba8raw.psb", kRasterTypeRGBA32},  {"wide.psd", kRasterTypeRGB24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PipeObj> loaded;
        Raster* raster = Read(c.name, &loaded);
        ASSERT_NE(raster, nullptr);
        ASSERT_NE(raster, nullptr);
        EXPECT_EQ(raster->rasterType, c.type);
        const std::string ours = Canonical(*raster);
        // Files with alpha hold straight colours (those ImageMagick was given); both tools
        // take partly transparent colours as matted with white and undo that, each its own
        // way, so their colours are compared where the alpha is full.
        const bool alpha = Exists(std::string(c.name) + ".src");
        // The source bytes are compared in full, with the colours of partly transparent pixels
        // included. This is the strict check; the comparison with the tools below is looser.
        if (alpha)
            EXPECT_TRUE(ours == FormatTestReadFile(Model(std::string(c.name) + ".src")));
        int references = 0;
        for (const char* tool : {".im", ".pt"}) {
            const std::string name = std::string(c.name) + tool;
            if (!Exists(name))
                continue;
            ++references;
            // Both sides are copies because the loop below changes them, and ours is needed
            // untouched for the next tool.
            std::string theirs = FormatTestReadFile(Model(name)), mine = ours;
            // Does nothing for a file without alpha, since alpha is part of the condition.
            // Elsewhere a pixel whose alpha is not 255 gets its three colour bytes set to zero on
            // both sides: 10 20 30 80 becomes 00 00 00 80, so its alpha is still compared.
            for (size_t i = 0; alpha && i + 3 < theirs.size() && i + 3 < mine.size(); i += 4)
                if (uint8_t(mine[i + 3]) != 255)
                    theirs.replace(i, 3, 3, '\0'), mine.replace(i, 3, 3, '\0');
            EXPECT_TRUE(mine == theirs) << tool << "\n" << Hex(mine) << "\n" << Hex(theirs);
        }
        // Missing references are skipped above, so without this a case for which no tool left an
        // output would pass without having compared anything.
        EXPECT_GE(references, 1);
    }
}

TEST_F(LayerdeckTest, BitmapsArePaletteWhiteAndBlackWithBitsMostSignificantFirst)
{
    for (const char* name : {"bitmap10-0.psd", "bitmap10-1.psd"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<PipeObj> loaded;
        Raster* raster = Read(name, &loaded);
        ASSERT_NE(raster, nullptr);
        ASSERT_EQ(raster->rasterType, kRasterTypePal8);
        ASSERT_EQ(raster->palette->count, 2);
        // Entry 0 is white and entry 1 black, since a set bit in a bitmap means black. The lengths
        // are given because the expected bytes contain zeros, at which a string made from a plain
        // literal would end.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(raster->palette->entries), 6),
                  std::string("\xff\xff\xff\0\0\0", 6));
        // Ten pixels take two bytes: A0, which is 10100000, gives the first eight indices, and the
        // second byte begins with the bits 01. The order within a byte and the step to the next
        // one are thus both checked.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(raster->pixelAddress(0, 0)), 10),
                  std::string("\1\0\1\0\0\0\0\0\0\1", 10));
    }
}

// 32-bit samples through the table's fixed rows (NaN, infinities, negatives included), and
// PSB files with their eight-byte lengths and four-byte row counts, raw and packed.
TEST_F(LayerdeckTest, FloatSamplesAndPsbFilesGiveTheirKnownPixels)
{
    for (const char* name : {"float32-0.psd", "float32-1.psd", "large-0.psb", "large-1.psb"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<PipeObj> loaded;
        Raster* raster = Read(name, &loaded);
        ASSERT_NE(raster, nullptr);
        const std::string ours = FormatTestCanonical(*raster), known = FormatTestReadFile(Model(name) + ".ref");
        EXPECT_TRUE(ours == known) << Hex(ours) << "\n" << Hex(known);
    }
    // Nine characters are exactly "Layers=3" and its line end, so a count such as 30 would not
    // pass.
    EXPECT_EQ(InfoOf(FormatTestReadFile(Model("large-1.psb"))).substr(0, 9), "Layers=3\n");
}

TEST_F(LayerdeckTest, ExtraChannelsBecomeAlphaAsTheFileOrPreviewAlphaSays)
{
    struct Case {
        const char* name;
        const wchar_t* extra;
        RasterType type;
        int alpha;        // the alpha of every pixel, -1 for none
        bool transparent; // the document says it carries transparency
    };
    // The two extra channels of rgb5.psd hold 0x11 and 0x22. By default the first is taken, 2 asks
    // for the second, 3 gives the first again and 0 gives none. Without layers nothing marks an
    // extra channel as transparency, so it is used only when asked for. The transparent flag can
    // stay set with PreviewAlpha=0, where the raster itself has no alpha.
    const Case cases[] = {
        {"rgb5.psd", L"", kRasterTypeRGBA32, 0x11, true},
        {"rgb5.psd", L", PreviewAlpha=2", kRasterTypeRGBA32, 0x22, true},
        {"rgb5.psd", L", PreviewAlpha=3", kRasterTypeRGBA32, 0x11, true},
        {"rgb5.psd", L", PreviewAlpha=0", kRasterTypeRGB24, -1, true},
        {"rgb5-nolayers.psd", L"", kRasterTypeRGB24, -1, false},
        {"rgb5-nolayers.psd", L", PreviewAlpha=2", kRasterTypeRGBA32, 0x22, true},
        {"rgb5-opaque.psd", L"", kRasterTypeRGB24, -1, false},
        {"cmyka.psd", L"", kRasterTypeCMYKA40, -1, true},
        {"indexed-extra.psd", L"", kRasterTypePal8, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + std::string(c.extra, c.extra + std::wcslen(c.extra)));
        std::unique_ptr<PipeObj> loaded;
        Raster* raster = Read(c.name, &loaded, c.extra);
        ASSERT_NE(raster, nullptr);
        ASSERT_EQ(raster->rasterType, c.type);
        // The case cmyka.psd has -1 too, although its raster carries alpha: its bytes are checked
        // one by one after the loop.
        if (c.alpha >= 0)
            EXPECT_EQ(Alphas(*raster), std::string(size_t(raster->width * raster->height), char(c.alpha)));
        EXPECT_EQ((raster->flags & kPipeObjFlattenAlpha) != 0, c.transparent);
        if (c.type == kRasterTypeRGBA32 || c.type == kRasterTypeRGB24) {
            // Six digits are the first three bytes: 0, 10 and 20.
            EXPECT_EQ(Hex(FormatTestCanonical(*raster)).substr(0, 6), "000a14")
                << "red, green, blue of the first pixel";
        }
    }
    // CMYK samples are stored inverted: the raster holds ink, the alpha its own byte.
    int code = 0;
    auto cmyk = Load("cmyka.psd", &code);
    Raster* raster = FormatTestRaster(cmyk);
    ASSERT_NE(raster, nullptr);
    const uint8_t* p = raster->pixelAddress(1, 1);
    // The pixel in raster order: K 7b, Y 53, M 2b, C 03, then the alpha 10. The inks differ from
    // one another, so a swapped pair would show.
    EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(p), 5)), Hex(std::string("\x7b\x53\x2b\x03\x10", 5)));
    // The extra channel of an indexed file never reaches the index byte.
    auto indexed = Load("indexed-extra.psd", &code);
    raster = FormatTestRaster(indexed);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(raster->pixelAddress(0, 0)), 3)), "010203");
    // Entries are three bytes each, so 3 * 2 + 1 is the green of entry 2.
    EXPECT_EQ(raster->palette->entries[3 * 2 + 1], 253);
}

TEST_F(LayerdeckTest, GreyDocumentsShowTheirFirstChannel)
{
    std::unique_ptr<PipeObj> loaded;
    Raster* raster = Read("gray-extra.psd", &loaded);
    ASSERT_NE(raster, nullptr);
    ASSERT_EQ(raster->rasterType, kRasterTypeGray8);
    // Two pixels from each of the first two rows. Each row's address is asked for separately, so
    // the test does not assume that one row directly follows the other in memory.
    EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(raster->pixelAddress(0, 0)), 2) +
                  std::string(reinterpret_cast<const char*>(raster->pixelAddress(0, 1)), 2)),
              "10203040");
}

// ---- Size limits -----------------------------------------------------------------------------

TEST_F(LayerdeckTest, SizeLimitsReduceWithTheBoxFilter)
{
    struct Case {
        const char* name;
        const wchar_t* extra;
        int width, height;
    };
    // The picture keeps its proportions and the tighter limit decides: 400 x 200 under 100 x 100
    // becomes 100 x 50. A limit above the size never enlarges, and a height limit of 0 means none.
    // Fractions of a row are dropped: 37 x 23 at a width of 10 gives 230 / 37, so 6 rows.
    const Case cases[] = {
        {"wide.psd", L", MaxWidth=100, MaxHeight=100", 100, 50},
        {"wide.psd", L", MaxHeight=100", 200, 100},
        {"wide.psd", L", MaxWidth=1000", 400, 200},
        {"wide.psd", L", MaxWidth=300", 300, 150},
        {"wide.psd", L", MaxWidth=10, MaxHeight=0", 10, 5},
        {"rgb8.psd", L", MaxWidth=10", 10, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + std::string(c.extra, c.extra + std::wcslen(c.extra)));
        std::unique_ptr<PipeObj> loaded;
        Raster* raster = Read(c.name, &loaded, c.extra);
        ASSERT_NE(raster, nullptr);
        ASSERT_EQ(raster->width, c.width);
        ASSERT_EQ(raster->height, c.height);
        const std::string box =
            std::string(c.name) + ".box." + std::to_string(c.width) + "x" + std::to_string(c.height);
        // For sizes without a stored model only the dimensions are checked.
        if (!Exists(box))
            continue;
        const std::string model = FormatTestReadFile(Model(box));
        std::string ours;
        const std::string rgba = FormatTestCanonical(*raster);
        // The model holds three bytes a pixel, so the alpha is left out of ours before they are
        // compared.
        for (size_t i = 0; i < rgba.size(); i += 4)
            ours += rgba.substr(i, 3);
        EXPECT_TRUE(ours == model) << Hex(ours) << "\n" << Hex(model);
    }
}

// Indices cannot be averaged as colours can: the mean of indices 2 and 8 is 5, an entry that may
// have nothing to do with either. A reduced palette image therefore copies one source pixel for
// each of its own.
TEST_F(LayerdeckTest, ReducedPaletteImagesTakeThePixelAtEachCentre)
{
    for (const char* name : {"indexed.psd", "bitmap.psd"}) {
        SCOPED_TRACE(name);
        int code = 0;
        auto whole = Load(name, &code);
        ASSERT_EQ(code, kErrNone) << Message();
        auto reduced = Load(name, &code, L", MaxWidth=10");
        ASSERT_EQ(code, kErrNone) << Message();
        const Raster& from = *FormatTestRaster(whole);
        const Raster& to = *FormatTestRaster(reduced);
        ASSERT_EQ(to.rasterType, kRasterTypePal8);
        ASSERT_EQ(to.width, 10);
        ASSERT_EQ(to.height, 6);
        for (int r = 0; r < to.height; ++r)
            for (int j = 0; j < to.width; ++j) {
                // The source pixel under the centre of the target pixel, in integers. From 40
                // columns to 10, j = 0 gives 20 / 10 = 2 and j = 9 gives 380 / 10 = 38, so the
                // result always stays inside the source.
                const int x = (j * from.width + from.width / 2) / to.width;
                const int y = (r * from.height + from.height / 2) / to.height;
                EXPECT_EQ(*to.pixelAddress(j, r), *from.pixelAddress(x, y)) << j << "," << r;
            }
    }
}

TEST_F(LayerdeckTest, PropertiesLimitACollapsedReadWithoutMaxWidthOrMaxHeight)
{
    int code = 0;
    SetProperty(L"global.MediaLoadMaxWidth", L"200");
    auto media = Load("wide.psd", &code);
    ASSERT_EQ(code, kErrNone) << Message();
    EXPECT_EQ(FormatTestRaster(media)->width, 200);
    // The format's own property is set beside the general one, which still says 200, and wins over
    // it.
    SetProperty(L"global.LayerdeckLoadMaxWidth", L"100");
    auto own = Load("wide.psd", &code);
    EXPECT_EQ(FormatTestRaster(own)->width, 100);
    EXPECT_EQ(FormatTestRaster(own)->height, 50);
    // A given limit wins over the properties; 0 everywhere is no limit.
    auto given = Load("wide.psd", &code, L", MaxWidth=300");
    EXPECT_EQ(FormatTestRaster(given)->width, 300);
    // The general width is still 200 here, so a result of 400 shows that a 0 in the format's own
    // property counts as "no limit" and does not fall back to the general one.
    SetProperty(L"global.LayerdeckLoadMaxWidth", L"0");
    SetProperty(L"global.MediaLoadMaxHeight", L"0");
    auto none = Load("wide.psd", &code);
    EXPECT_EQ(FormatTestRaster(none)->width, 400);
    // Without properties the default is 8192 on each side.
    Root().entries.clear();
    auto big = Load("default-limit.psd", &code);
    ASSERT_EQ(code, kErrNone) << Message();
    EXPECT_EQ(FormatTestRaster(big)->width, 8192);
    EXPECT_EQ(FormatTestRaster(big)->height, 4096);
    // The last pixel of the last row, so a reduction that stopped early or came out a column short
    // would show.
    EXPECT_EQ(*FormatTestRaster(big)->pixelAddress(8191, 4095), 0x80);
}

TEST_F(LayerdeckTest, ParameterClashesAnswer34WithTheirMessage)
{
    int code = 0;
    // No layer selection is given, so this is a collapsed read, for which VisibleOnly has no
    // meaning.
    Load("rgb8.psd", &code, L", VisibleOnly=true");
    EXPECT_EQ(code, kErrParametersClash);
    EXPECT_NE(Message().find("VisibleOnly may only be specified when loading layers"), std::string::npos) << Message();
    // Naming a layer is enough to switch to layers mode: Collapsed is not given, and the size
    // limit still clashes.
    Load("rgb8.psd", &code, L", Layers=1, MaxWidth=10");
    EXPECT_EQ(code, kErrParametersClash);
    EXPECT_NE(Message().find("MaxWidth and/or MaxHeight may not be specified when loading layers"), std::string::npos)
        << Message();
    // A limit of 0 is no limit and so does not clash. The file has no layers, yet layers mode
    // still yields a raster, of the picture's width of 4.
    auto loaded = Load("rgb5-nolayers.psd", &code, L", Collapsed=false, MaxWidth=0");
    EXPECT_EQ(code, kErrNone) << Message();
    ASSERT_NE(FormatTestRaster(loaded), nullptr);
    EXPECT_EQ(FormatTestRaster(loaded)->width, 4);
}

// ---- Info -------------------------------------------------------------------------------------

TEST_F(LayerdeckTest, InfoKeysEqualExiftoolWithoutReadingPixels)
{
    // The Profile key holds the profile's name, which FakeName works out here, so the suite has to
    // be in place before the infos are read.
    FakeHuekeeper suite;
    AddSuite(&suite.header);
    for (const char* name : {"rgba8.psd", "res300cm.psd", "res72half.psd", "profile.psd", "large-1.psb", "cmyk8.psd",
                             "gray16.psd", "bitmap.psd", "res-others.psd"}) {
        SCOPED_TRACE(name);
        // The -n option makes exiftool print plain numbers rather than descriptions, and -j gives
        // JSON, from which the two searches below cut their values.
        const std::string json = FormatTestShell("/usr/bin/exiftool -j -n " + Model(name) + " 2>&1");
        auto number = [&](const std::string& key) {
            const size_t at = json.find("\"" + key + "\": ");
            // The key's text in the JSON is longer than the key by 4: two quotes, a colon and a
            // space. The value ends at the next comma or line end, and "-" stands for a key that
            // is absent.
            return at == std::string::npos
                       ? std::string("-")
                       : json.substr(at + key.size() + 4, json.find_first_of(",\n", at) - at - key.size() - 4);
        };
        std::string expected;
        // A Layers line is expected only when exiftool reports a count. As the text is compared
        // from its start, a Layers key for a file without layers fails too.
        if (number("LayerCount") != "-")
            expected += "Layers=" + number("LayerCount") + "\n";
        expected += "Width=" + number("ImageWidth") + "\nHeight=" + number("ImageHeight") + "\n";
        const std::string info = InfoOf(FormatTestReadFile(Model(name)));
        ASSERT_EQ(info.substr(0, expected.size()), expected) << json;
        auto ours = [&](const std::string& key) {
            const size_t at = info.find(key + "=");
            return at == std::string::npos
                       ? std::string("-")
                       : info.substr(at + key.size() + 1, info.find('\n', at) - at - key.size() - 1);
        };
        const std::string x = number("XResolution");
        // Without a resolution in the file the info still answers one, of 72, with the unit 0.
        if (x != "-") {
            EXPECT_NEAR(std::stod(ours("XDpi")), std::stod(x), 1e-6);
            EXPECT_NEAR(std::stod(ours("YDpi")), std::stod(number("YResolution")), 1e-6);
            EXPECT_EQ(ours("ResolutionUnits"), number("DisplayedUnitsX"));
        } else {
            EXPECT_EQ(ours("XDpi"), "72");
            EXPECT_EQ(ours("ResolutionUnits"), "0");
        }
        const size_t description = json.find("\"ProfileDescription\": \"");
        // 23 is the length of the searched text, from its first quote to the one that opens the
        // value. Both sides use "-" for no profile, so an unexpected Profile key is found as well.
        EXPECT_EQ(ours("Profile"),
                  description == std::string::npos
                      ? std::string("-")
                      : json.substr(description + 23, json.find('"', description + 23) - description - 23));
    }
    const std::string cm = InfoOf(FormatTestReadFile(Model("res300cm.psd")));
    EXPECT_NE(cm.find("Format=RGB-24"), std::string::npos) << cm;
    const size_t at = cm.find("XResolution=");
    // XDpi stays per inch whatever unit the file shows, while XResolution is in the file's unit:
    // 300 an inch is 300 / 2.54, about 118.11 a centimetre.
    EXPECT_NEAR(std::stod(cm.substr(at + 12)), 300 / 2.54, 1e-3);
    EXPECT_NE(InfoOf(FormatTestReadFile(Model("res72half.psd"))).find("XDpi=72.5"), std::string::npos);
    // A file cut right after its layer section still answers every key; a wrong signature
    // answers none.
    const std::string whole = FormatTestReadFile(Model("rgba8.psd"));
    const std::string before = InfoOf(whole);
    // Only bytes at the end are missing, where the merged image lies, and the answers have to be
    // the same to the letter.
    EXPECT_EQ(InfoOf(whole.substr(0, whole.size() - 1900)), before);
    // The load of this same file gives kRasterTypeRGBA32. The info names the type of the colour
    // channels alone.
    EXPECT_NE(before.find("Format=RGB-24"), std::string::npos) << "the type before any alpha decision";
    EXPECT_EQ(InfoOf(FormatTestReadFile(Model("bad-sig.psd"))), "");
    EXPECT_EQ(g_openProfiles, 0) << "every profile opened is released";
    // The suite is a local, so its registration has to end before this function does.
    OxSDK_PipeRemoveSuite(&suite.header);
}

TEST_F(LayerdeckTest, EmbeddedProfilesTravelAsAttachmentsAndThroughTheColourSuite)
{
    const std::string icc = FormatTestReadFile(Model("profile.icc"));
    int code = 0;
    {
        auto loaded = Load("profile.psd", &code);
        ASSERT_EQ(code, kErrNone) << Message();
        // Read while no colour suite is registered: the attachment does not depend on that device.
        auto* block = static_cast<const uint8_t*>(PipeObjGetAttachmentItem(loaded->attachments, L"iccprofile", 0));
        ASSERT_NE(block, nullptr);
        uint32_t size = 0;
        // The block starts with the size as a native 32-bit number and the profile follows. The
        // copy avoids reading a number from an address that may not be aligned for it.
        std::memcpy(&size, block, 4);
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(block + 4), size) == icc);
    }
    FakeHuekeeper suite;
    AddSuite(&suite.header);
    g_attached = 0;
    auto loaded = Load("profile.psd", &code);
    EXPECT_EQ(code, kErrNone) << Message();
    // One attach for one load, and below it no profile left open: the loader has to release its
    // handle after attaching it.
    EXPECT_EQ(g_attached, 1);
    EXPECT_EQ(g_openProfiles, 0);
    EXPECT_NE(InfoOf(FormatTestReadFile(Model("profile.psd"))).find("Profile=sRGB built-in"), std::string::npos);
    OxSDK_PipeRemoveSuite(&suite.header);
}

// ---- Damaged and hostile files ----------------------------------------------------------------

TEST_F(LayerdeckTest, HostileHeadersAndSectionsGiveCodes)
{
    struct Case {
        const char* name;
        int code;
    };
    // The codes keep the kinds of failure apart: kErrFileTooShort where the bytes end before what
    // was declared, kErrFileMangled where values contradict the format, and
    // kErrUnsupportedFeatures for depths, modes or versions that are not read. Callers can tell a
    // cut file from a foreign one by them.
    const Case cases[] = {
        {"bad-sig.psd", kErrFileTypeWrong},
        {"bad-short.psd", kErrFileTooShort},
        {"bad-version3.psd", kErrUnsupportedFeatures},
        {"bad-width0.psd", kErrFileMangled},
        {"bad-tall.psd", kErrFileMangled},
        {"bad-depth7.psd", kErrUnsupportedFeatures},
        {"bad-depth1rgb.psd", kErrUnsupportedFeatures},
        {"bad-bitmap8.psd", kErrUnsupportedFeatures},
        {"bad-channels0.psd", kErrFileMangled},
        {"bad-channels57.psd", kErrFileMangled},
        {"bad-rgb2channels.psd", kErrFileMangled},
        {"bad-lab.psd", kErrUnsupportedFeatures},
        {"bad-mode5.psd", kErrUnsupportedFeatures},
        {"bad-cmd-long.psd", kErrFileTooShort},
        {"bad-resources-long.psd", kErrFileTooShort},
        {"bad-resource-block-long.psd", kErrFileTooShort},
        {"bad-layers-long.psd", kErrFileTooShort},
        {"bad-layerinfo-long.psd", kErrFileTooShort},
        {"bad-raw-short.psd", kErrFileTooShort},
        {"bad-counts-short.psd", kErrFileTooShort},
        {"bad-rle-short.psd", kErrFileTooShort},
        {"bad-rle-count.psd", kErrFileMangled},
        {"bad-rle-past-row.psd", kErrFileMangled},
        {"bad-rle-over-count.psd", kErrFileMangled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int code = 0;
        auto loaded = Load(c.name, &code);
        EXPECT_EQ(code, c.code) << Message();
    }
    // The probe claims files by their signature only, and leaves the stream where it was.
    std::string facts;
    // Asking for the info of a foreign file is not an error; the three facts just stay empty.
    EXPECT_EQ(Info(L"Layerdeck", FormatTestReadFile(Model("bad-sig.psd")), &facts), kErrNone);
    EXPECT_EQ(facts, "-,-,-");
    FileFormatDescriptor* format = FileFormatRegistry::instance().findById(L"Layerdeck");
    ASSERT_NE(format, nullptr);
    // The file bad-lab.psd passes the probe although its load is refused with
    // kErrUnsupportedFeatures: the probe decides whose file it is, and the load whether it can be
    // read.
    const std::pair<const char*, int> probes[] = {
        {"bad-sig.psd", kErrFileTypeWrong}, {"bad-short.psd", kErrFileTypeWrong}, {"bad-lab.psd", 0}, {"rgb8.psd", 0}};
    for (const auto& [name, expected] : probes) {
        PutVirtual(L"mem:/files/probe", FormatTestReadFile(Model(name)));
        PiffHandle* file = nullptr;
        ASSERT_EQ(VirtualFileSystem::open(&file, L"mem:/files/probe", L"rb"), kErrNone);
        // Starts at a value the probe does not give, so that a score left unset would be noticed.
        // The check below wants kFileFormatScoreCertain's counterpart in each case, also where the
        // probe refuses the file.
        int score = -1;
        EXPECT_EQ(format->probe(nullptr, file, &score), expected) << name;
        EXPECT_EQ(score, FileFormatScoreCertain);
        char first[2] = {};
        // Two bytes read right after the probe have to be the first two of the file, which shows
        // that the probe put the position back.
        EXPECT_EQ(file->kind->read(first, 1, 2, file), 2u);
        EXPECT_EQ(std::string(first, 2), FormatTestReadFile(Model(name)).substr(0, 2)) << "read from where it was";
        VirtualFileSystem::close(file);
    }
}

TEST_F(LayerdeckTest, SmallFilesDeclaringHugePicturesAreRefusedBeforeTheirRasters)
{
    // 4194304 is 2048 x 2048. The limit is set low so that the refusal can be tested without a
    // machine that could hold a larger raster.
    SetProperty(L"global.MaxRasterPixels", L"4194304");
    int code = 0;
    Load("huge.psd", &code);
    EXPECT_EQ(code, kErrRasterPixelLimit) << Message();
    Load("huge.psb", &code);
    EXPECT_EQ(code, kErrRasterPixelLimit) << Message();
    // A thin picture keeps one row across when it is reduced.
    auto thin = Load("wide-thin.psd", &code);
    ASSERT_EQ(code, kErrNone) << Message();
    EXPECT_EQ(FormatTestRaster(thin)->width, 8192);
    // Scaling the height in proportion would give less than one row; a raster of no rows would
    // have nothing to show, so one is kept.
    EXPECT_EQ(FormatTestRaster(thin)->height, 1);
    EXPECT_EQ(Hex(FormatTestCanonical(*FormatTestRaster(thin)).substr(0, 4)), "555555ff");
}

TEST_F(LayerdeckTest, DamagedFilesGiveCodesNotCrashes)
{
    // A fixed seed gives the same damage in each run, so a failure can be repeated.
    std::mt19937 random(68);
    for (const char* name : {"rgba8.psd", "cmyk8.psd", "rgb16.psd", "rgba8raw.psb", "bitmap.psd", "profile.psd"}) {
        SCOPED_TRACE(name);
        const std::string good = FormatTestReadFile(Model(name));
        int code = 0;
        // Cuts at each eleventh length, from an empty file on. All of them have to fail, because
        // the merged image lies at the end of the file and is needed in full.
        for (size_t cut = 0; cut < good.size(); cut += 11) {
            LoadBytes(good.substr(0, cut), "cut.psd", &code, L", Type=Layerdeck");
            EXPECT_NE(code, kErrNone);
        }
        for (int round = 0; round < 200; ++round) {
            std::string damaged = good;
            for (int flips = 0; flips < 3; ++flips)
                damaged[random() % good.size()] = char(random());
            // A damaged file may still load, so no code is checked; getting back here is the test.
            // The width limit runs from 1 to 40, so the reduction also meets damaged data, at many
            // ratios.
            LoadBytes(damaged, "flip.psd", &code, L", Type=Layerdeck, MaxWidth=" + std::to_wstring(1 + round % 40));
            InfoOf(damaged);
        }
    }
}

// ---- Layers ----------------------------------------------------------------------------------

std::string HexOf(const std::string& bytes)
{
    // Unlike Hex this takes the whole text, as its result is compared and not just shown.
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    // An empty name still has to fill its place, since the fields of a reference line are
    // separated by spaces.
    return out.empty() ? "-" : out;
}

// Writes UTF-8 in one, two or three bytes, which reaches U+FFFF. U+00E9 takes the second branch:
// E9 >> 6 is 3, giving C3, and E9 & 3F is 29, giving A9.
std::string Narrow(const wchar_t* text)
{
    std::string out;
    for (; *text; ++text) {
        const uint32_t c = uint32_t(*text);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6), out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | c >> 12), out += char(0x80 | (c >> 6 & 0x3F)), out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// One layer as the reference lines give it: "name left top width height blend opacity hidden".
std::string LayerLine(const Raster& layer)
{
    // The name goes in as hex digits, so spaces and accents in it cannot disturb the fields. The
    // opacity is turned into an int because a byte would be printed as a character.
    std::ostringstream line;
    line << HexOf(Narrow(layer.name)) << ' ' << layer.left << ' ' << layer.top << ' ' << layer.width << ' '
         << layer.height << ' ' << Narrow(layer.blend) << ' ' << int(layer.opacity) << ' '
         << int((layer.flags & kPipeObjHidden) != 0);
    return line.str();
}

class LayerdeckLayersTest : public LayerdeckTest {
protected:
    // The media a layers-mode load gives, and its layers.
    std::vector<Raster*> Layers(const std::string& name, std::unique_ptr<PipeObj>* held, const std::wstring& extra,
                                int* code)
    {
        *held = Load(name, code, L", Collapsed=false" + extra);
        // The pointers belong to the object in *held and are good only until it is replaced or
        // destroyed. After a failed load, or when the object is not a Media, the list is empty and
        // the caller has *code to go by.
        std::vector<Raster*> out;
        auto* media = dynamic_cast<Media*>(held->get());
        if (*code != kErrNone || !media)
            return out;
        // Index 0 is the bottom layer. A layer that is not a raster becomes a null entry and keeps
        // its place, so indices still match the file's.
        for (int i = 0; i < media->layerCount(); ++i)
            out.push_back(dynamic_cast<Raster*>(media->layer(i)));
        return out;
    }
};

// Names, positions, blends, opacity and the hidden state equal psd-tools' records (the
// group rule modelled on them), and pixels psd-tools' channels with the mask model applied.
TEST_F(LayerdeckLayersTest, LayersEqualPsdToolsRecordsAndPixels)
{
    for (const char* name : {"layers.psd", "layers.psb", "blends.psd", "bg.psd", "sets.psd", "im-layers.psd",
                             "im-layers.psb", "many-channels.psd", "mask-far.psd", "docalpha.psd"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<PipeObj> held;
        int code = 0;
        const std::vector<Raster*> layers = Layers(name, &held, L"", &code);
        ASSERT_EQ(code, kErrNone) << Message();
        std::istringstream expected(FormatTestReadFile(Model(std::string(name) + ".layers")));
        std::string line;
        size_t index = 0;
        while (std::getline(expected, line)) {
            // Fatal, because the next lines use the index: with more reference lines than layers
            // they would read past the vector. The opposite case, more layers than lines, is
            // caught by the count after the loop.
            ASSERT_LT(index, layers.size()) << line;
            ASSERT_NE(layers[index], nullptr);
            EXPECT_EQ(LayerLine(*layers[index]), line) << "layer " << index;
            const std::string pixels = std::string(name) + "." + std::to_string(index) + ".rgba";
            // Pixels are compared only for layers with a stored reference; the record line is
            // compared for all of them.
            if (Exists(pixels)) {
                const std::string ours = FormatTestCanonical(*layers[index]),
                                  theirs = FormatTestReadFile(Model(pixels));
                EXPECT_TRUE(ours == theirs) << "layer " << index << "\n" << Hex(ours) << "\n" << Hex(theirs);
            }
            ++index;
        }
        EXPECT_EQ(index, layers.size());
    }
}

TEST_F(LayerdeckLayersTest, VisibleOnlyAndSelectionsPickLayers)
{
    struct Case {
        const wchar_t* extra;
        std::vector<std::string> names;
    };
    // A selection keeps the order it was written in: 2-1 counts down and puts layer 2 first. The
    // quotes keep a comma inside the list from ending the parameter. VisibleOnly filters the
    // selection afterwards, so of "2,1" only layer 1 is left, layer 2 being hidden.
    const Case cases[] = {
        {L", VisibleOnly=true",
         {"Background", "red half", "</Layer group>", "above", "mask zero", "mask white inverted", "mask disabled",
          "mask unplaced", "", "\xc3\xa9t\xc3\xa9"}},
        {L", Layers=2-1", {"hidden one", "red half"}},
        {L", Layers=\"1,1\"", {"red half", "red half"}},
        {L", Layers=above", {"above"}},
        {L", Tracks=0", {"Background"}},
        {L", Layers=\"2,1\", VisibleOnly=true", {"red half"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.extra, c.extra + std::wcslen(c.extra)));
        std::unique_ptr<PipeObj> held;
        int code = 0;
        const std::vector<Raster*> layers = Layers("layers.psd", &held, c.extra, &code);
        ASSERT_EQ(code, kErrNone) << Message();
        std::vector<std::string> names;
        for (Raster* layer : layers)
            names.push_back(Narrow(layer->name));
        EXPECT_EQ(names, c.names);
    }
    // A copy for a layer named twice, with its own pixels.
    std::unique_ptr<PipeObj> held;
    int code = 0;
    const std::vector<Raster*> twice = Layers("layers.psd", &held, L", Layers=\"1,1\"", &code);
    ASSERT_EQ(twice.size(), 2u);
    // Two separate objects and not one listed twice, so a change to one layer, or freeing it, does
    // not reach the other.
    EXPECT_NE(twice[0], twice[1]);
    EXPECT_TRUE(FormatTestCanonical(*twice[0]) == FormatTestCanonical(*twice[1]));
    EXPECT_EQ(LayerLine(*twice[1]), LayerLine(*twice[0]));
}

// The bottom layer says whether the document is transparent; PreviewAlpha=1 gives the first
// layer the merged image's extra channel, at the document's size.
TEST_F(LayerdeckLayersTest, BackgroundAndDocumentAlphaMarkTheMedia)
{
    // Only the first file counts as opaque. A bottom layer that is renamed, hidden or has alpha no
    // longer serves as a solid background, and the media is then marked for its transparency.
    for (const auto& [name, transparent] : std::vector<std::pair<const char*, bool>>{
             {"bg.psd", false}, {"bg-renamed.psd", true}, {"bg-hidden.psd", true}, {"bg-alpha.psd", true}}) {
        SCOPED_TRACE(name);
        std::unique_ptr<PipeObj> held;
        int code = 0;
        Layers(name, &held, L"", &code);
        ASSERT_EQ(code, kErrNone) << Message();
        EXPECT_EQ((held->flags & kPipeObjFlattenAlpha) != 0, transparent);
    }
    std::unique_ptr<PipeObj> held;
    int code = 0;
    // The result has to be the same with and without a selection, so the document's alpha goes to
    // the first layer loaded in both ways.
    for (const wchar_t* extra : {L", PreviewAlpha=1", L", PreviewAlpha=1, Layers=\"0,1\""}) {
        const std::vector<Raster*> layers = Layers("docalpha.psd", &held, extra, &code);
        ASSERT_EQ(code, kErrNone) << Message();
        ASSERT_EQ(layers.size(), 2u);
        EXPECT_TRUE(held->flags & kPipeObjKeepAlpha);
        const Raster& first = *layers[0];
        // The layer itself is smaller than the document. To carry the document's alpha it is
        // enlarged to the full 24 x 16 and moved to the origin.
        ASSERT_EQ(first.width, 24);
        ASSERT_EQ(first.height, 16);
        EXPECT_EQ(first.left, 0);
        const std::string rgba = FormatTestCanonical(first);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 24; ++x) {
                const size_t at = 4 * size_t(y * 24 + x);
                // The alpha pattern tells columns and rows apart: x = 2, y = 3 gives 23. The
                // largest value, at 23 and 15, is 245, so it does not wrap within this picture.
                ASSERT_EQ(uint8_t(rgba[at + 3]), uint8_t((x * 10 + y) % 256)) << x << "," << y;
                // The layer's own pixels lie at x 3 to 8 and y 2 to 7. What was added around them
                // is white, under whatever alpha the document has there.
                if (x < 3 || y < 2 || x >= 9 || y >= 8) {
                    ASSERT_EQ(Hex(rgba.substr(at, 3)), "ffffff") << x << "," << y;
                }
            }
        EXPECT_EQ(layers[1]->width, 4) << "no other layer is touched";
    }
    // The same file without PreviewAlpha: the flag comes from the request and not from the file.
    Layers("docalpha.psd", &held, L"", &code);
    EXPECT_FALSE(held->flags & kPipeObjKeepAlpha);
}

TEST_F(LayerdeckLayersTest, HostileLayerRecordsGiveCodes)
{
    struct Case {
        const char* name;
        int code;
    };
    const Case cases[] = {
        {"badlayer-rect.psd", kErrFileMangled},
        {"badlayer-maskrect.psd", kErrFileMangled},
        {"badlayer-channel-long.psd", kErrFileTooShort},
        {"badlayer-maskcounts.psd", kErrFileTooShort},
        {"badlayer-maskhuge.psd", kErrRasterPixelLimit},
        {"badlayer-zip.psd", kErrUnsupportedFeatures},
        {"badlayer-nogreen.psd", kErrUnsupportedFeatures},
        {"badlayer-unbalanced.psd", kErrAdjustmentLayer},
        {"badlayer-count.psd", kErrFileTooShort},
    };
    for (const Case& c : cases) {
        // The code has to be the same whether all layers are loaded or only the first, so a
        // selection does not hide the damage.
        for (const wchar_t* extra : {L"", L", Layers=0"}) {
            SCOPED_TRACE(std::string(c.name) + std::string(extra, extra + std::wcslen(extra)));
            std::unique_ptr<PipeObj> held;
            int code = 0;
            Layers(c.name, &held, extra, &code);
            EXPECT_EQ(code, c.code) << Message();
        }
    }
    std::unique_ptr<PipeObj> held;
    int code = 0;
    Layers("badlayer-zip.psd", &held, L"", &code);
    // The code kErrUnsupportedFeatures covers several causes, so the message has to name the one
    // at hand.
    EXPECT_NE(Message().find("ZIP"), std::string::npos) << Message();
    // The collapsed read of the same files takes the merged image and never the records.
    for (const Case& c : cases) {
        auto collapsed = Load(c.name, &code);
        EXPECT_EQ(code, kErrNone) << c.name << " " << Message();
    }
    std::mt19937 random(69);
    for (const char* name : {"layers.psd", "layers.psb", "docalpha.psd"}) {
        SCOPED_TRACE(name);
        const std::string good = FormatTestReadFile(Model(name));
        // No code is checked here, unlike for the cuts of the collapsed read: the loads just have
        // to come back.
        for (size_t cut = 0; cut < good.size(); cut += 7)
            LoadBytes(good.substr(0, cut), "cut.psd", &code, L", Type=Layerdeck, Collapsed=false");
        for (int round = 0; round < 300; ++round) {
            std::string damaged = good;
            for (int flips = 0; flips < 3; ++flips)
                damaged[random() % good.size()] = char(random());
            // Odd rounds take a selection with the document's alpha and even rounds load
            // everything, so damaged data goes through both ways of building layers.
            LoadBytes(damaged, "flip.psd", &code,
                      round % 2 ? L", Type=Layerdeck, Layers=0-4, PreviewAlpha=1"
                                : L", Type=Layerdeck, Collapsed=false");
        }
    }
}

// ---- Writing ---------------------------------------------------------------------------------

// The "iccprofile" attachment as loads carry it: a native u32 size, then the bytes.
void AttachProfileForTest(PipeObj* object, const std::string& icc)
{
    // Allocated from the host heap because HostHeapFree is handed over below as the function that
    // frees it. The two have to stay a pair.
    auto* block = static_cast<uint8_t*>(HostHeapMalloc(icc.size() + 4));
    const uint32_t size = uint32_t(icc.size());
    std::memcpy(block, &size, 4);
    std::memcpy(block + 4, icc.data(), icc.size());
    // From here on the block is the object's and is freed with the attachment, not by this
    // function.
    ASSERT_EQ(PipeObjSetAttachment(&object->attachments, L"iccprofile", block, nullptr, HostHeapFree), kErrNone);
}

// Makes a raster whose bytes follow a fixed pattern, so that moved, swapped or repeated pixels
// change the comparison. The caller owns it: the tests put it into a unique_ptr or append it to a
// Media.
Raster* Picture(int w, int h, RasterType type, int seed, const wchar_t* name = L"")
{
    Raster* raster = nullptr;
    EXPECT_EQ(RasterCreate(&raster, w, h, type), kErrNone);
    for (int y = 0; y < h; ++y) {
        // The address is taken anew for each row, so bytes that may lie between rows are neither
        // written nor counted as pixels.
        uint8_t* p = raster->pixelAddress(0, y);
        for (int x = 0; x < w; ++x)
            for (int b = 0; b < raster->bytesPerPixel; ++b)
                *p++ = uint8_t((x * 7 + y * 3 + seed * 29 + b * 50) % 251);
    }
    // The pattern is taken modulo 251, so the indices run to 250 at most and each has an entry
    // among the 256. Without a palette the indices would have no colours to stand for.
    if (type == kRasterTypePal8) {
        ImagePalCreate(&raster->palette, 256);
        for (int i = 0; i < 256 * 3; ++i)
            raster->palette->entries[i] = uint8_t(i * 7);
    }
    raster->setName(name);
    return raster;
}

// The outside tools need a file with a path, so the saved bytes go to a temporary one that lives
// as long as this object.
struct Saved {
    std::string path;
    explicit Saved(const std::string& bytes)
    {
        char pattern[] = "/tmp/velumi-psdsave-XXXXXX.psd";
        // Replaces the six X in the array itself, which therefore cannot be a constant string. The
        // 4 is the length of the ".psd" that has to stay behind them.
        const int fd = mkstemps(pattern, 4);
        // Only the unique name is needed; the bytes are written through the path afterwards.
        close(fd);
        path = pattern;
        FormatTestWriteFile(path, bytes);
    }
    ~Saved() { std::remove(path.c_str()); }
};

std::string PsdToolsRecords(const std::string& path)
{
    // Error output is joined to the result, so a script that fails gives a readable difference in
    // the comparison instead of an empty text.
    return FormatTestShell("/usr/bin/python3 " LAYERDECK_TEST_SCRIPTS "/psd_layers.py records " + path + " 2>&1");
}

std::string ExifList(const std::string& path, const char* tag)
{
    // The -s3 option prints the bare value without the tag's name. Trailing line ends are removed
    // so the text can be compared directly.
    std::string out = FormatTestShell(std::string("/usr/bin/exiftool -s3 -") + tag + " " + path + " 2>&1");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Files the writer makes open in psd-tools, ImageMagick and exiftool with the layers written,
// their merged image equals ImageMagick's, and they read back in layers mode unchanged.
TEST_F(LayerdeckTest, WrittenFilesOpenElsewhereWithTheirLayers)
{
    struct Case {
        const char* what;
        std::function<PipeObj*()> make;
        std::string records; // psd-tools: "layers N" and "name key opacity visible top left bottom right"
        std::string blends, opacities;
    };
    const Case cases[] = {
        {"one RGB raster", [] { return static_cast<PipeObj*>(Picture(37, 23, kRasterTypeRGB24, 1)); }, "layers 0\n", "",
         ""},
        {"an RGBA media",
         [] {
             auto* media = new Media(30, 20);
             media->appendLayer(Picture(30, 20, kRasterTypeRGBA32, 2, L"only"));
             // With this flag the expected record is "layers -1". A negative count is the format's
             // way of saying that the first extra channel of the merged image is its transparency;
             // the next case has RGBA layers but no flag, and its count is positive.
             media->flags |= kPipeObjFlattenAlpha;
             return static_cast<PipeObj*>(media);
         },
         "layers -1\nonly norm 255 1 0 0 20 30\n", "Normal", "100%"},
        {"two layers, Multiply and hidden",
         [] {
             auto* media = new Media(40, 30);
             media->appendLayer(Picture(40, 30, kRasterTypeRGB24, 3, L"Background"));
             Raster* top = Picture(10, 8, kRasterTypeRGBA32, 4, L"multiplied");
             // Left 5 and top 6 with a size of 10 x 8 become 6 5 14 15 in the record: top, left,
             // bottom, right, the last two exclusive.
             top->left = 5, top->top = 6;
             // The key in the file is "mul " with a space to make four characters, hence the two
             // spaces in the expected line.
             std::wcscpy(top->blend, L"Multiply");
             top->opacity = 128;
             top->flags |= kPipeObjHidden;
             media->appendLayer(top);
             Raster* third = Picture(4, 4, kRasterTypeRGBA32, 5, L"soft");
             std::wcscpy(third->blend, L"SoftLight");
             media->appendLayer(third);
             return static_cast<PipeObj*>(media);
         },
         "layers 3\nBackground norm 255 1 0 0 30 40\nmultiplied mul  128 0 6 5 14 15\nsoft sLit 255 1 0 0 4 4\n",
         "Normal, Multiply, Soft Light", "100%, 50%, 100%"},
        {"opacity 128",
         [] {
             auto* media = new Media(12, 10);
             Raster* only = Picture(12, 10, kRasterTypeRGB24, 6, L"half");
             // An only layer that is not fully opaque is kept as a layer, with 128 in its record.
             // Exiftool shows it as 50%, from 128 / 255.
             only->opacity = 128;
             media->appendLayer(only);
             return static_cast<PipeObj*>(media);
         },
         "layers 1\nhalf norm 128 1 0 0 10 12\n", "Normal", "50%"},
        {"Pal-8", [] { return static_cast<PipeObj*>(Picture(17, 9, kRasterTypePal8, 7)); }, "layers 0\n", "", ""},
        {"grey", [] { return static_cast<PipeObj*>(Picture(17, 9, kRasterTypeGray8, 8)); }, "layers 0\n", "", ""},
        {"CMYK", [] { return static_cast<PipeObj*>(Picture(17, 9, kRasterTypeCMYK32, 9)); }, "layers 0\n", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<PipeObj> object(c.make());
        std::string bytes;
        ASSERT_EQ(SaveBytes(object.get(), "out.psd", &bytes, L", Type=Layerdeck"), kErrNone) << Message();
        Saved file(bytes);
        EXPECT_EQ(PsdToolsRecords(file.path), c.records);
        const std::string identify = FormatTestShell("/usr/bin/identify " + file.path + " 2>&1");
        // Skips the seven characters of "layers " to read the number, which may be negative; that
        // is why its absolute value is used below.
        const int layers = std::atoi(c.records.c_str() + 7);
        // Identify prints a line for each image, the merged one first and then the layers: three
        // layers give four lines.
        EXPECT_EQ(std::count(identify.begin(), identify.end(), '\n'), 1 + std::abs(layers)) << identify;
        if (layers != 0) {
            EXPECT_EQ(ExifList(file.path, "LayerBlendModes"), c.blends);
            EXPECT_EQ(ExifList(file.path, "LayerOpacities"), c.opacities);
            std::string names;
            // Starts behind the "layers" line and takes each line up to its first space, joined as
            // exiftool joins lists. This works because none of the names used here contains a
            // space.
            for (size_t at = c.records.find('\n') + 1; at < c.records.size(); at = c.records.find('\n', at) + 1)
                names += (names.empty() ? "" : ", ") + c.records.substr(at, c.records.find(' ', at) - at);
            EXPECT_EQ(ExifList(file.path, "LayerNames"), names);
        }
        // The merged image: ImageMagick's [0] (psd-tools' for indexed files, which ImageMagick
        // does not read) equals our collapsed read of the file.
        int code = 0;
        // PreviewAlpha=0 leaves the extra channel out, so that the colours alone are compared
        // here. The alpha has a test of its own below.
        auto collapsed = LoadBytes(bytes, "back.psd", &code, L", Type=Layerdeck, PreviewAlpha=0");
        ASSERT_EQ(code, kErrNone) << Message();
        Raster* merged = FormatTestRaster(collapsed);
        ASSERT_NE(merged, nullptr);
        const bool cmyk = merged->rasterType == kRasterTypeCMYK32;
        std::string theirs =
            merged->rasterType == kRasterTypePal8
                ? FormatTestShell("/usr/bin/python3 " LAYERDECK_TEST_SCRIPTS "/psd_layers.py merged " + file.path)
                : FormatTestShell("/usr/bin/convert " + file.path + "[0] -depth 8 " + (cmyk ? "cmyk:-" : "rgba:-") +
                                  " 2>/dev/null");
        std::string ours = Canonical(*merged);
        // Our alpha is copied over theirs, so only the colours count. The size check covers
        // outputs of different lengths, which then fail in the comparison below. CMYK has no
        // alpha, and its fourth byte is black and has to be compared.
        if (!cmyk)
            for (size_t i = 3; i < theirs.size(); i += 4)
                theirs[i] = ours.size() > i ? ours[i] : theirs[i]; // ImageMagick's alpha of an opaque read
        EXPECT_TRUE(ours == theirs) << Hex(ours) << "\n" << Hex(theirs);
        if (layers == 0)
            continue;
        // Layers mode gives back names, blends, opacity, positions and the hidden state.
        auto back = LoadBytes(bytes, "back.psd", &code, L", Type=Layerdeck, Collapsed=false");
        ASSERT_EQ(code, kErrNone) << Message();
        auto* media = dynamic_cast<Media*>(back.get());
        auto* source = dynamic_cast<Media*>(object.get());
        ASSERT_TRUE(media && source);
        // Fatal because the loop below takes a layer from both sides by the same index.
        ASSERT_EQ(media->layerCount(), source->layerCount());
        for (int i = 0; i < media->layerCount(); ++i) {
            auto* was = dynamic_cast<Raster*>(source->layer(i));
            auto* is = dynamic_cast<Raster*>(media->layer(i));
            std::string expected = LayerLine(*was);
            // The reader spells this mode "Softlight", so the name set in the source is respelled
            // before the lines are compared.
            if (std::wstring(was->blend) == L"SoftLight" || !*was->blend)
                expected = expected.replace(expected.find(Narrow(was->blend)), std::wcslen(was->blend),
                                            *was->blend ? "Softlight" : "Normal");
            EXPECT_EQ(LayerLine(*is), expected);
            EXPECT_TRUE(FormatTestCanonical(*is) == FormatTestCanonical(*was)) << "pixels of layer " << i;
        }
    }
}

// The image resource blocks of a file: id to data.
std::map<int, std::string> Resources(const std::string& psd)
{
    std::map<int, std::string> blocks;
    // The header takes 26 bytes. Behind it come the colour mode data and then the resources, each
    // led by a four-byte length, so the first section is skipped by its length to reach the
    // second.
    size_t at = 26;
    at += 4 + Be32(reinterpret_cast<const uint8_t*>(psd.data() + at));
    const size_t end = at + 4 + Be32(reinterpret_cast<const uint8_t*>(psd.data() + at));
    // The first step passes the section's own length. A block needs at least 12 bytes: four of
    // signature, two of id, two of empty name and four of size.
    for (at += 4; at + 12 <= end;) {
        const auto* p = reinterpret_cast<const uint8_t*>(psd.data() + at);
        EXPECT_EQ(std::string(psd, at, 4), "8BIM");
        const int id = p[4] << 8 | p[5];
        EXPECT_EQ(p[6], 0) << "empty name";
        const uint32_t size = Be32(p + 8);
        blocks[id] = psd.substr(at + 12, size);
        // Data of odd size is followed by a pad byte that the size does not count: 1001 bytes move
        // the position by 12 + 1001 + 1 = 1014. Without it the next signature would be read one
        // byte too early.
        at += 12 + size + (size & 1);
    }
    EXPECT_EQ(at, end) << "blocks fill the section, odd sizes padded";
    return blocks;
}

// A stand-in for the metadata device's "Layerdeck" loader records.
std::wstring g_encoded;
// A copy of what the encoder was given, so the test can look at it after the save is over.
ExifImageInfo g_facts{};
bool g_factsGiven = false;
int g_freed = 0;

int EncodeIptc(const wchar_t* text, const ExifImageInfo* facts, void** block, int* size, wchar_t** error)
{
    (void)facts, (void)error;
    // Shows that the attachment's text arrives here unchanged; the block returned does not depend
    // on it.
    g_encoded = text;
    // Seven bytes, with the length given because there are zeros among them. The block comes from
    // malloc to match the free in FreeBlock.
    const std::string bytes("\x1c\x02\x00\x00\x02\x00\x04", 7);
    *block = std::malloc(bytes.size());
    std::memcpy(*block, bytes.data(), bytes.size());
    *size = int(bytes.size());
    return 0;
}

int EncodeExif(const wchar_t* text, const ExifImageInfo* facts, void** block, int* size, wchar_t** error)
{
    (void)block, (void)size;
    // The flag keeps "no facts given" apart from facts that happen to be zero.
    g_factsGiven = facts != nullptr;
    if (facts)
        g_facts = *facts;
    // A chosen text that makes the encoder fail, so the test can see both its code and its message
    // come out of the save. The message is allocated from the host heap, unlike the data blocks.
    if (std::wstring(text) == L"bad") {
        *error = static_cast<wchar_t*>(HostHeapMalloc(32 * sizeof(wchar_t)));
        std::wcscpy(*error, L"no Exif in that");
        return kErrFileMangled;
    }
    // The smallest Exif block that is well formed: a big-endian TIFF header of 8 bytes pointing to
    // offset 8, a directory of no entries in two bytes and four zero bytes for "no next
    // directory", 14 in all.
    const std::string bytes("MM\0*\0\0\0\x08\0\0\0\0\0\0", 14);
    *block = std::malloc(bytes.size());
    std::memcpy(*block, bytes.data(), bytes.size());
    *size = int(bytes.size());
    return 0;
}

int FreeBlock(void* block)
{
    // Counted so the test can see that the writer hands each block back through the record it came
    // from.
    ++g_freed;
    std::free(block);
    return 0;
}

// A picture with alpha keeps it through our file: our read and ImageMagick's take the
// merged image's extra channel for the transparency, every clear pixel clear.
TEST_F(LayerdeckTest, APictureWithAlphaReloadsWithItsAlpha)
{
    for (RasterType type : {kRasterTypeRGBA32, kRasterTypeCMYKA40}) {
        SCOPED_TRACE(int(type));
        std::unique_ptr<Raster> picture(Picture(60, 40, type, 12));
        // Clear at the left, opaque at the right, partly clear between.
        for (int y = 0; y < picture->height; ++y) {
            uint8_t* p = picture->pixelAddress(0, y);
            for (int x = 0; x < picture->width; ++x, p += picture->bytesPerPixel)
                if (x < 20 || x >= 40)
                    std::memset(p, x < 20 ? 0 : 255, size_t(picture->bytesPerPixel));
        }
        std::string bytes;
        ASSERT_EQ(SaveBytes(picture.get(), "alpha.psd", &bytes, L", Type=Layerdeck"), kErrNone) << Message();
        int code = 0;
        auto reloaded = LoadBytes(bytes, "alpha.psd", &code, L", Type=Layerdeck");
        ASSERT_EQ(code, kErrNone) << Message();
        Raster* back = FormatTestRaster(reloaded);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->rasterType, type);
        if (type != kRasterTypeRGBA32)
            continue; // the alpha of CMYK pictures is not compared byte by byte below
        const std::string alphas = Alphas(*picture);
        // Checks the source itself: the first row is clear up to column 19 and not at column 20.
        // If it were clear or solid throughout, the comparisons below would prove little.
        EXPECT_EQ(alphas.find_first_not_of('\0'), 20u);
        EXPECT_TRUE(Alphas(*back) == alphas) << Hex(Alphas(*back));
        Saved file(bytes);
        // ImageMagick writes the transparency alone as one grey byte a pixel, the same form as
        // Alphas gives.
        const std::string theirs =
            FormatTestShell("/usr/bin/convert " + file.path + "[0] -alpha extract -depth 8 gray:- 2>/dev/null");
        EXPECT_TRUE(theirs == alphas) << Hex(theirs);
    }
}

TEST_F(LayerdeckTest, WriterResourcesCarryResolutionProfileAndMetadata)
{
    std::unique_ptr<PipeObj> raster(Picture(8, 6, kRasterTypeRGB24, 1));
    // A value with a fraction, so that a resolution rounded to whole numbers would show. The
    // vertical one is left as created.
    static_cast<Raster*>(raster.get())->xDpi = 300.5f;
    std::string bytes;
    // Saving under a large-document name still writes version 1.
    ASSERT_EQ(SaveBytes(raster.get(), "plain.psb", &bytes, L", Type=Layerdeck"), kErrNone) << Message();
    EXPECT_EQ(bytes.substr(0, 6), std::string("8BPS\0\1", 6));
    auto blocks = Resources(bytes);
    ASSERT_EQ(blocks.size(), 1u);
    // The resolution is a 16.16 fixed-point number: 012c is 300 and 8000 is a half, which makes
    // 300.5. The vertical value, not set here, comes out as 0048 0000, which is 72.
    EXPECT_EQ(Hex(blocks[1005]), "012c80000001000100480000"
                                 "00010001");
    // An XMP packet of 1001 bytes: block 1060 of that size and a pad byte; exiftool reads it.
    std::wstring xmp = L"<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
                       L"<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                       L"xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>image/vnd.layered</dc:format>"
                       L"</rdf:Description></rdf:RDF></x:xmpmeta>";
    const std::wstring tail = L"<?xpacket end='w'?>";
    // Blanks fill the packet to exactly 1001 characters, all ASCII and so one byte each. The odd
    // size is wanted: it makes the writer add a pad byte, which Resources checks.
    xmp += std::wstring(1001 - xmp.size() - tail.size(), L' ') + tail;
    ASSERT_EQ(PipeObjSetTextAttachment(raster.get(), L"XMP", xmp.c_str()), kErrNone);
    // IPTC and Exif through the "Layerdeck" loader records.
    MetadataLoaderRecord iptc{
        sizeof(MetadataLoaderRecord), 1, L"Layerdeck", L"IPTC", nullptr, nullptr, EncodeIptc, FreeBlock};
    MetadataLoaderRecord exif{
        sizeof(MetadataLoaderRecord), 1, L"Layerdeck", L"Exif", nullptr, nullptr, EncodeExif, FreeBlock};
    // The records are registered by address and are locals, so they have to be unregistered before
    // the test ends.
    ASSERT_EQ(MetadataLoaderRegister(&iptc), kErrNone);
    ASSERT_EQ(MetadataLoaderRegister(&exif), kErrNone);
    ASSERT_EQ(PipeObjSetTextAttachment(raster.get(), L"IPTC", L"<iptc/>"), kErrNone);
    ASSERT_EQ(PipeObjSetTextAttachment(raster.get(), L"Exif", L"<exif/>"), kErrNone);
    // The profile attachment goes in when asked for, without the colour device.
    AttachProfileForTest(raster.get(), FormatTestReadFile(Model("profile.icc")));
    g_freed = 0;
    ASSERT_EQ(SaveBytes(raster.get(), "meta.psd", &bytes, L", Type=Layerdeck, embedICCProfile=true"), kErrNone)
        << Message();
    blocks = Resources(bytes);
    EXPECT_EQ(blocks[1060].size(), 1001u);
    EXPECT_EQ(Hex(blocks[1028]), "1c020000020004");
    EXPECT_EQ(blocks[1058].substr(0, 4), std::string("MM\0*", 4));
    EXPECT_TRUE(blocks[1039] == FormatTestReadFile(Model("profile.icc")));
    EXPECT_EQ(g_encoded, L"<iptc/>");
    // One block of IPTC and one of Exif. The count was set to 0 before the save, so blocks freed
    // in another test do not enter into it.
    EXPECT_EQ(g_freed, 2);
    ASSERT_TRUE(g_factsGiven);
    EXPECT_EQ(g_facts.size, 36u);
    // The facts describe the picture being saved, here 8 x 6, and come from the raster and not
    // from the attached text.
    EXPECT_EQ(g_facts.pixelWidth, 8u);
    EXPECT_EQ(g_facts.pixelHeight, 6u);
    EXPECT_FLOAT_EQ(g_facts.xResolution, 300.5f);
    EXPECT_EQ(g_facts.componentsConfiguration, 2u);
    Saved file(bytes);
    EXPECT_EQ(ExifList(file.path, "XMP-dc:Format"), "image/vnd.layered");
    EXPECT_EQ(ExifList(file.path, "ProfileDescription"), "sRGB built-in");
    // Without embedICCProfile no profile; SaveMetadata=false leaves the metadata out.
    ASSERT_EQ(SaveBytes(raster.get(), "plain.psd", &bytes, L", Type=Layerdeck, SaveMetadata=false"), kErrNone);
    blocks = Resources(bytes);
    // The attachments are still on the object, so the one block left, the resolution, shows that
    // the parameters kept the rest out.
    EXPECT_EQ(blocks.size(), 1u);
    // An encoder's failure is the save's, with its text.
    ASSERT_EQ(PipeObjSetTextAttachment(raster.get(), L"Exif", L"bad"), kErrNone);
    EXPECT_EQ(SaveBytes(raster.get(), "bad.psd", &bytes, L", Type=Layerdeck"), kErrFileMangled);
    EXPECT_NE(Message().find("no Exif in that"), std::string::npos) << Message();
    MetadataLoaderUnregister(&iptc);
    MetadataLoaderUnregister(&exif);
}

// With the colour device, its profile of the object goes in when embedICCProfile says so or,
// not given, when the device embeds the colour model's profiles.
TEST_F(LayerdeckTest, WriterEmbedsTheColourDevicesProfileAsItDecides)
{
    FakeHuekeeper suite;
    AddSuite(&suite.header);
    const std::string icc = FormatTestReadFile(Model("profile.icc"));
    // Lives on the stack and is only lent through FakePeek. A writer that released what it peeked
    // would delete a local, so the save must leave it alone.
    FakeProfile profile{std::vector<uint8_t>(icc.begin(), icc.end())};
    g_objectProfile = &profile;
    std::unique_ptr<PipeObj> rgb(Picture(4, 4, kRasterTypeRGB24, 1));
    std::unique_ptr<PipeObj> cmyk(Picture(4, 4, kRasterTypeCMYK32, 1));
    struct Case {
        PipeObj* object;
        const wchar_t* extra;
        int embedModel;
        bool embedded;
    };
    // Without the parameter the device's answer for the colour model decides: the RGB picture gets
    // its profile for model 1 and not for 2, the CMYK one for 2. A given embedICCProfile wins over
    // that answer in both directions.
    const Case cases[] = {
        {rgb.get(), L"", 1, true},
        {rgb.get(), L"", 2, false},
        {cmyk.get(), L"", 2, true},
        {rgb.get(), L", embedICCProfile=false", 1, false},
        {rgb.get(), L", embedICCProfile=true", 2, true},
    };
    for (const Case& c : cases) {
        g_embedModel = c.embedModel;
        std::string bytes;
        ASSERT_EQ(SaveBytes(c.object, "p.psd", &bytes, L", Type=Layerdeck" + std::wstring(c.extra)), kErrNone);
        auto blocks = Resources(bytes);
        // Uses count because reading blocks[1039] would add an empty entry and so make an absent
        // block look present.
        EXPECT_EQ(blocks.count(1039), c.embedded ? 1u : 0u) << std::string(c.extra, c.extra + std::wcslen(c.extra));
        if (c.embedded) {
            EXPECT_TRUE(blocks[1039] == icc);
        }
    }
    // The profile is about to go out of scope, and the global pointer would otherwise reach later
    // tests.
    g_objectProfile = nullptr;
    OxSDK_PipeRemoveSuite(&suite.header);
}

TEST_F(LayerdeckTest, WriterMendsNamesBlendsAndUncoveredLayersAndRefusesWhatVersion1CannotHold)
{
    auto* media = new Media(30, 20);
    std::unique_ptr<PipeObj> held(media);
    // Names of blend modes are matched without regard to case, as "hardLIGHT" shows, and one that
    // is unknown is written as normal rather than failing the save.
    const std::pair<const wchar_t*, const char*> blends[] = {
        {L"ColorBurn", "idiv"}, {L"hardLIGHT", "hLit"}, {L"Foo", "norm"}, {L"Hardlight", "hLit"}};
    std::wstring longName(130, L'\u00e9');
    for (const auto& [blend, key] : blends) {
        Raster* layer = Picture(10, 10, kRasterTypeRGBA32, 2, longName.c_str());
        layer->left = 5, layer->top = 5;
        std::wcscpy(layer->blend, blend);
        media->appendLayer(layer);
    }
    std::string bytes;
    ASSERT_EQ(SaveBytes(media, "mended.psd", &bytes, L", Type=Layerdeck"), kErrNone) << Message();
    Saved file(bytes);
    const std::string records = PsdToolsRecords(file.path);
    std::string name;
    // The name of 130 characters is cut to 127. The count is in characters and not in bytes: in
    // UTF-8 these make 254.
    for (int i = 0; i < 127; ++i)
        name += "\xc3\xa9";
    std::string expected = "layers 4\n";
    for (const auto& [blend, key] : blends)
        expected += name + " " + key + " 255 1 5 5 15 15\n";
    EXPECT_EQ(records, expected);
    // One layer that does not cover its media: the merged image has the header's size.
    auto* single = new Media(30, 20);
    std::unique_ptr<PipeObj> one(single);
    Raster* small = Picture(10, 10, kRasterTypeRGB24, 3, L"small");
    // The layer covers only part of the 30 x 20 media. Its record keeps its own place, top 3, left
    // 4, bottom 13, right 14, while the merged image has to fill the whole canvas.
    small->left = 4, small->top = 3;
    single->appendLayer(small);
    ASSERT_EQ(SaveBytes(single, "single.psd", &bytes, L", Type=Layerdeck"), kErrNone) << Message();
    Saved singleFile(bytes);
    EXPECT_EQ(PsdToolsRecords(singleFile.path), "layers 1\nsmall norm 255 1 3 4 13 14\n");
    EXPECT_EQ(FormatTestShell("/usr/bin/identify -format '%w %h\\n' " + singleFile.path + "[0] 2>&1"), "30 20\n");
    int code = 0;
    auto merged = LoadBytes(bytes, "back.psd", &code, L", Type=Layerdeck");
    ASSERT_EQ(code, kErrNone) << Message();
    EXPECT_EQ(FormatTestRaster(merged)->width, 30);
    // Version 1 holds sides up to 30000.
    std::unique_ptr<PipeObj> wide(Picture(30001, 1, kRasterTypeGray8, 1));
    EXPECT_EQ(SaveBytes(wide.get(), "wide.psd", &bytes, L", Type=Layerdeck"), kErrUnsupportedFeatures);
    std::unique_ptr<PipeObj> alpha(Picture(3, 3, kRasterTypeAlpha8, 1));
    EXPECT_EQ(SaveBytes(alpha.get(), "alpha.psd", &bytes, L", Type=Layerdeck"), kErrUnsupportedFeatures);
}

// ---- In the runner --------------------------------------------------------------------------

// Peak resident sizes of renderhost -scriv runs that load a file (KiB), with the device
// from this build and the given global properties.
class RunnerMemory {
public:
    explicit RunnerMemory(const std::string& globals)
    {
        char pattern[] = "/tmp/velumi-psdrun-XXXXXX";
        // When no folder can be made, m_folder stays empty and the destructor then has nothing to
        // remove.
        if (!mkdtemp(pattern))
            return;
        m_folder = pattern;
        // Three steps up from the program: its own folder and the two above it. The shipped
        // properties are expected beside that tree.
        const std::filesystem::path shipped =
            std::filesystem::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Properties";
        std::filesystem::create_directories(m_folder + "/props");
        for (const char* name : {"local.properties", "global.properties"})
            std::filesystem::copy_file(shipped / name, m_folder + "/props/" + name);
        // Added behind the shipped lines of the copy, so the originals stay as they are. The
        // stream is a temporary that closes at the end of the statement, which puts the text on
        // disk before the program is run.
        std::ofstream(m_folder + "/props/local.properties", std::ios::app)
            << "\nExternalDevicePath=" << VELUMI_TEST_DEVICES << "\n";
        std::ofstream(m_folder + "/props/global.properties", std::ios::app) << "\n" << globals << "\n";
    }
    ~RunnerMemory()
    {
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder);
    }

    // The lowest of three runs: a loaded machine now and then adds a couple of hundred MB to a
    // sanitized run's peak whatever it loads, and these checks are about what the load costs.
    long Peak(const std::string& file, const std::string& parameters, std::string* output)
    {
        // Stays -1 when none of the runs gave a measure, which the caller has to check before it
        // subtracts.
        long lowest = -1;
        for (int run = 0; run < 3; ++run) {
            // The output is replaced by each run, so the caller sees that of the last one and not
            // of the run with the lowest peak.
            const long peak = OnePeak(file, parameters, output);
            if (peak > 0 && (lowest < 0 || peak < lowest))
                lowest = peak;
        }
        return lowest;
    }

private:
    long OnePeak(const std::string& file, const std::string& parameters, std::string* output)
    {
        // The parameters go straight into the script's object literal, so they have to begin with
        // a comma and be written as "MaxWidth: 400", unlike the "MaxWidth=400" of the other tests.
        const std::string script = m_folder + "/run.dct";
        std::ofstream(script) << "var m = new Media();\nm.load({name: '" << file << "'" << parameters
                              << "});\nprint('size ' + m.getWidth() + 'x' + m.getHeight());\n";
        *output = FormatTestShell("XDG_DATA_HOME=" + m_folder +
                                  "/data /usr/bin/time -f 'peak %M' " RENDERHOST_PROGRAM " -scriv -propdir " +
                                  m_folder + "/props -wd " LAYERDECK_TEST_FILES " " + script + " 2>&1");
        // The time command prints its line after the program has ended, so the last "peak " is the
        // one wanted, whatever the script printed. The number starts five characters on.
        const size_t at = output->rfind("peak ");
        return at == std::string::npos ? -1 : std::stol(output->substr(at + 5));
    }

    std::string m_folder;
};

TEST_F(LayerdeckTest, ReducedReadsAndRefusedPicturesStaySmallInTheRunner)
{
    // The limit of 4194304 pixels is below the 12 million of big.psd, yet its reduced read has to
    // succeed: what counts is the raster made, 400 x 300, and not the size the file declares.
    RunnerMemory runner("MaxRasterPixels=4194304");
    std::string tiny, reduced, full, huge;
    // The same parameters as the reduced read: the runner loads its devices at their first
    // use, and a parameter the load command does not declare has every format asked.
    const long base = runner.Peak("rgb8.psd", ", MaxWidth: 400", &tiny);
    // Fatal because the later checks are differences from this value and would mean nothing
    // without it.
    ASSERT_GT(base, 0) << tiny;
    EXPECT_NE(tiny.find("size 37x23"), std::string::npos) << tiny;
    // 4000 x 3000 read at 400 x 300: rows of the file's width, never the whole picture.
    const long smaller = runner.Peak("big.psd", ", MaxWidth: 400", &reduced);
    EXPECT_NE(reduced.find("size 400x300"), std::string::npos) << reduced;
    // Peaks are in KiB, so this is 16 MiB. The whole picture at three bytes a pixel is 36 million
    // bytes, about 34 MiB, and would not fit under it.
    EXPECT_LT(smaller - base, 16 * 1024) << reduced;
    // A second setting without the pixel limit, since the whole picture of 12 million pixels would
    // be refused by the first.
    RunnerMemory unlimited("");
    const long whole = unlimited.Peak("big.psd", ", MaxWidth: 0", &full);
    EXPECT_NE(full.find("size 4000x3000"), std::string::npos) << full;
    // The counterpart of the check above: if a full read did not raise the peak, a small
    // difference for the reduced one would prove nothing.
    EXPECT_GT(whole - base, 32 * 1024) << "the measure sees a whole picture";
    // A file of a few hundred KB that declares 30000 x 30000 is refused at the pixel limit.
    const long refused = runner.Peak("huge.psd", "", &huge);
    EXPECT_NE(huge.find("pixel limit"), std::string::npos) << huge;
    // Even one byte a pixel would take about 858 MiB for 900 million pixels, so a peak within 64
    // MiB shows that the refusal came before the raster.
    EXPECT_LT(refused - base, 64 * 1024) << huge;
}

} // namespace
