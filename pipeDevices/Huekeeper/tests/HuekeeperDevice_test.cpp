// The colour management device as the programs load it: the device host loads the .pdv, a
// caller fetches the "huekeeper" suite by name and works profiles through its slots; the
// start-up settings take effect on the engine-initialised event; a process kind that runs
// no scripts gets no suite.
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/devicehost/HuekeeperSuite.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/devicehost/tests/DeviceFolderFixture.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterLimits.h"
#include "pixmill/media/model/Track.h"
#include "sdk/OxSDK_FileSuites.h"
#include "sdk/OxSDK_HuekeeperSuite.h"
#include "sdk/OxSDK_ServiceSuites.h"
#include "sdk/glue/NotificationRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string kSystemFolder = "/usr/share/color/icc";

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Texts the slots hand out come from the Util suite's heap.
void UtilFree(void* block)
{
    auto* util = reinterpret_cast<const OxSDK_UtilSuite*>(OxSDK_MainGetSuite(L"Util"));
    ASSERT_NE(util, nullptr);
    util->Free(block);
}

std::string FormatlessBytes(const Raster& raster)
{
    return std::string(reinterpret_cast<const char*>(raster.pixelAddress(0, 0)),
                       static_cast<size_t>(raster.bufferBytes()));
}

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HuekeeperDeviceTest : public DeviceFolderFixture {
protected:
    void SetUp() override
    {
        LoadDeviceCopy("Huekeeper.pdv");
        auto* fileSys = reinterpret_cast<const OxSDK_FileSysSuite*>(OxSDK_MainGetSuite(L"FileSys"));
        ASSERT_NE(fileSys, nullptr);
        fileSys->MountNative(L"color", DeviceTestWide(kSystemFolder).c_str(), false, false);
        m_suite = reinterpret_cast<const OxSDK_HuekeeperSuite*>(OxSDK_MainGetSuite(OXSDK_HUEKEEPER_SUITE_NAME));
        ASSERT_NE(m_suite, nullptr);
    }

    static void SetProperty(const wchar_t* key, const wchar_t* value)
    {
        Props::SetValue(&Root(), key, value, true, true);
    }

    // What the engine broadcasts when it has finished initialising.
    static void EngineInitialised()
    {
        NotificationRegistry::Engine().Broadcast({NotificationCode("osdk", "icmp"), nullptr, nullptr}, true);
    }

    std::string Log() const { return Narrow(m_buffer->GetText()); }

    const OxSDK_HuekeeperSuite* m_suite = nullptr;
};

TEST_F(HuekeeperDeviceTest, ScriptRunnersGetTheWholeRecord)
{
    EXPECT_EQ(m_suite->header.version, 3);
    EXPECT_STREQ(m_suite->header.name, L"huekeeper");
    for (int slot = 0; slot < 21; ++slot)
        EXPECT_NE(OXSDK_SUITE_SLOT(m_suite, slot), nullptr) << "slot " << slot;
    // The engine's CMYK colour matching finds its conversion.
    EXPECT_EQ(FindHuekeeperConversion(), m_suite->ConvertRaster);
}

// "rgb" opens the configured default through slot 7, and every query slot answers for it
// what the file holds.
TEST_F(HuekeeperDeviceTest, ProfilesOpenAndAnswerThroughTheSuite)
{
    SetProperty(L"global.Huewarden.DefaultRGBProfile", L"sRGB.icc");
    wchar_t* error = nullptr;
    ProfileHandle* rgb = m_suite->OpenProfile(L"rgb", &error);
    ASSERT_NE(rgb, nullptr) << (error ? Narrow(error) : "");
    const std::vector<uint8_t> file = FileBytes(kSystemFolder + "/sRGB.icc");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(m_suite->GetProfileSize(rgb), file.size());
    std::vector<uint8_t> bytes(file.size());
    EXPECT_EQ(m_suite->GetProfileData(rgb, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    EXPECT_EQ(bytes, file);
    EXPECT_EQ(m_suite->GetColorSpace(rgb), kColorSpaceRGB);
    EXPECT_EQ(m_suite->GetClass(rgb), kProfileClassDisplay);
    EXPECT_EQ(m_suite->GetConnectionSpace(rgb), kColorSpaceXYZ);
    wchar_t* name = nullptr;
    ASSERT_EQ(m_suite->GetProfileName(rgb, &name, nullptr), 0);
    EXPECT_FALSE(std::wstring(name).empty());
    UtilFree(name);

    // A copy outlives the first handle; the same bytes open from memory.
    ProfileHandle* copy = m_suite->RetainProfile(rgb);
    m_suite->ReleaseProfile(rgb);
    EXPECT_EQ(m_suite->GetColorSpace(copy), kColorSpaceRGB);
    m_suite->ReleaseProfile(copy);
    ProfileHandle* fromMemory = m_suite->OpenProfileFromMemory(file.data(), static_cast<uint32_t>(file.size()));
    ASSERT_NE(fromMemory, nullptr);
    EXPECT_EQ(m_suite->GetProfileSize(fromMemory), file.size());
    m_suite->ReleaseProfile(fromMemory);

    // The listing sees the file; failures give null and a message.
    ProfileList* list = m_suite->ListProfiles(1u << kColorSpaceRGB, 0);
    ASSERT_NE(list, nullptr);
    bool found = false;
    for (uint64_t i = 0; i < list->count; ++i)
        found = found || std::wstring(list->paths[i]) == L"color:/sRGB.icc";
    EXPECT_TRUE(found);
    m_suite->FreeProfileList(list);
    EXPECT_EQ(m_suite->OpenProfile(L"no-such-profile.icc", &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Narrow(error), "Huekeeper: Profile no-such-profile.icc not found");
    UtilFree(error);
    const uint8_t junk[200] = {};
    EXPECT_EQ(m_suite->OpenProfileFromMemory(junk, sizeof junk), nullptr);
    EXPECT_EQ(m_suite->GetProfileSize(nullptr), 0u);
    m_suite->ReleaseProfile(nullptr);
}

// Until the engine has initialised the shipped defaults hold: only CMYK images get a profile.
TEST_F(HuekeeperDeviceTest, EmbedRuleFollowsTheSettingOnceTheEngineIsUp)
{
    SetProperty(L"global.Huewarden.DefaultEmbedProfile", L"all");
    EXPECT_EQ(m_suite->ShouldEmbedProfile(1), 0);
    EXPECT_NE(m_suite->ShouldEmbedProfile(2), 0);

    struct Row {
        const wchar_t* setting;
        int rgb, cmyk, gray;
        bool severe;
    };
    const Row rows[] = {
        {L"", 0, 1, 0, false},     {L"cmyk", 0, 1, 0, false}, {L"RGB", 1, 0, 1, false},
        {L"none", 0, 0, 0, false}, {L"All", 1, 1, 1, false},  {L"sometimes", 1, 1, 1, true}, // keeps "all"
        {L"rgb", 1, 0, 1, false},
    };
    for (const Row& row : rows) {
        m_buffer->ClearText();
        SetProperty(L"global.Huewarden.DefaultEmbedProfile", row.setting);
        EngineInitialised();
        const std::string label = Narrow(row.setting);
        EXPECT_EQ(m_suite->ShouldEmbedProfile(1) != 0, row.rgb != 0) << label;
        EXPECT_EQ(m_suite->ShouldEmbedProfile(2) != 0, row.cmyk != 0) << label;
        EXPECT_EQ(m_suite->ShouldEmbedProfile(3) != 0, row.gray != 0) << label;
        const std::string severe = "Invalid parameter specified for global.Huewarden.DefaultEmbedProfile (" + label +
                                   "). Must be one of \"all\", \"none\", \"rgb\", or \"cmyk\".";
        EXPECT_EQ(Log().find(severe) != std::string::npos, row.severe) << Log();
    }
}

// A CMM id names LittleCMS or nothing: any other id is logged with its four-character code
// (blank padded, first four taken), and slot 0 then refuses it.
TEST_F(HuekeeperDeviceTest, CmmIdIsCheckedAtStartUp)
{
    struct Row {
        const wchar_t* id;
        int selected;
        const char* warning;
    };
    const Row rows[] = {
        {L"", 1, nullptr},
        {L"lcms", 1, nullptr},
        {L"lcmsXYZ", 1, nullptr},                                        // its first four
        {L"ab", 0, "WARNING: Couldn't select CMM with id '1633820704'"}, // "ab  "
        {L"Win ", 0, "WARNING: Couldn't select CMM with id '1466527264'"},
    };
    for (const Row& row : rows) {
        UnloadDevices(); // the id is kept once set: each row starts from a fresh load
        LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
        m_suite = reinterpret_cast<const OxSDK_HuekeeperSuite*>(OxSDK_MainGetSuite(OXSDK_HUEKEEPER_SUITE_NAME));
        ASSERT_NE(m_suite, nullptr);
        m_buffer->ClearText();
        SetProperty(L"global.Huewarden.CmmId", row.id);
        EngineInitialised();
        EXPECT_EQ(m_suite->SelectCMM(), row.selected) << Narrow(row.id);
        if (row.warning)
            EXPECT_NE(Log().find(row.warning), std::string::npos) << Log();
        else
            EXPECT_EQ(Log().find("Couldn't select CMM"), std::string::npos) << Log();
    }
}

TEST_F(HuekeeperDeviceTest, UnknownIntentIsLoggedAndCaseIsIgnored)
{
    SetProperty(L"global.Huewarden.DefaultRenderingIntent", L"saturation");
    EngineInitialised();
    EXPECT_EQ(Log().find("DefaultRenderingIntent"), std::string::npos) << Log();
    SetProperty(L"global.Huewarden.DefaultRenderingIntent", L"Vivid");
    EngineInitialised();
    EXPECT_NE(Log().find("Invalid parameter specified for global.Huewarden.DefaultRenderingIntent (Vivid). Must be one "
                         "of \"Perceptual\", \"RelativeColorimetric\", \"Saturation\", or \"AbsoluteColorimetric\"."),
              std::string::npos)
        << Log();
}

// Slots 8, 10 and 13 without a context give codes; the commands are registered.
TEST_F(HuekeeperDeviceTest, MediaCorrectionSlotsWithoutAContext)
{
    EXPECT_EQ(m_suite->CorrectMedia(nullptr), static_cast<int>(kErrNoMedia));
    EXPECT_EQ(m_suite->CorrectMediaTo(nullptr, 2), static_cast<int>(kErrNoMedia));
    EXPECT_EQ(m_suite->DeclareParams(nullptr), static_cast<int>(kErrParameterMissing));
    EXPECT_NE(FindPipeCommand(L"colorCorrect"), nullptr);
}

class ConvertRasterTest : public HuekeeperDeviceTest {
protected:
    void SetUp() override
    {
        HuekeeperDeviceTest::SetUp();
        SetProperty(L"global.Huewarden.DefaultRGBProfile", L"sRGB.icc");
        SetProperty(L"global.Huewarden.DefaultCMYKProfile", L"ghostscript/default_cmyk.icc");
    }

    // A row of 512 pixels through tificc (high-resolution tables, perceptual): the input
    // bytes in *in, the output in *out, in the tool's channel order.
    static void Tificc(const char* source, const char* destination, const char* inMode, const char* outMode,
                       std::vector<uint8_t>* in, std::vector<uint8_t>* out)
    {
        const std::string command = "/usr/bin/python3 " VELUMI_SOURCE_DIR
                                    "/pipeDevices/Huekeeper/tests/huekeeper_tools.py rows " +
                                    kSystemFolder + "/" + source + " " + kSystemFolder + "/" + destination + " 0 " +
                                    inMode + " " + outMode + " 2>&1";
        std::string text;
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char chunk[4096];
        for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            text.append(chunk, got);
        ASSERT_EQ(pclose(pipe), 0) << text;
        const size_t newline = text.find('\n');
        ASSERT_NE(newline, std::string::npos) << text;
        auto hex = [](const std::string& line) {
            std::vector<uint8_t> bytes;
            for (size_t i = 0; i + 1 < line.size(); i += 2)
                bytes.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
            return bytes;
        };
        *in = hex(text.substr(0, newline));
        *out = hex(text.substr(newline + 1, text.find('\n', newline + 1) - newline - 1));
    }

    static std::unique_ptr<Raster> Make(int width, int height, RasterType type)
    {
        Raster* raster = nullptr;
        EXPECT_EQ(RasterCreate(&raster, width, height, type), kErrNone);
        return std::unique_ptr<Raster>(raster);
    }

    int Convert(Raster* source, int colourSpace, std::unique_ptr<Raster>* out)
    {
        Raster* made = nullptr;
        const int code = m_suite->ConvertRaster(nullptr, source, &made, colourSpace);
        out->reset(made);
        return code;
    }
};

// CMYK-32 (black, yellow, magenta, cyan in memory) to RGB-24 equals tificc within 1.
TEST_F(ConvertRasterTest, CmykToRgbEqualsTificc)
{
    std::vector<uint8_t> in, expected;
    Tificc("ghostscript/default_cmyk.icc", "sRGB.icc", "CMYK", "RGB", &in, &expected);
    ASSERT_EQ(in.size(), 512u * 4);
    ASSERT_EQ(expected.size(), 512u * 3);
    auto source = Make(512, 1, kRasterTypeCMYK32);
    for (int x = 0; x < 512; ++x) {
        uint8_t* p = source->pixelAddress(x, 0);
        p[0] = in[4 * x + 3], p[1] = in[4 * x + 2], p[2] = in[4 * x + 1], p[3] = in[4 * x];
    }
    std::unique_ptr<Raster> out;
    ASSERT_EQ(Convert(source.get(), kColorSpaceRGB, &out), 0) << Log();
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out.get(), source.get());
    EXPECT_EQ(out->rasterType, kRasterTypeRGB24);
    int worst = 0;
    for (int x = 0; x < 512; ++x) {
        const uint8_t* p = out->pixelAddress(x, 0);
        for (int c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs(int(p[2 - c]) - int(expected[3 * x + c])));
    }
    EXPECT_LE(worst, 1);
}

// RGBA-32 to CMYK is CMYKA-40 with the inks of tificc and the alpha bytes unchanged.
TEST_F(ConvertRasterTest, RgbaToCmykKeepsAlpha)
{
    std::vector<uint8_t> in, expected;
    Tificc("sRGB.icc", "ghostscript/default_cmyk.icc", "RGB", "CMYK", &in, &expected);
    auto source = Make(512, 1, kRasterTypeRGBA32);
    for (int x = 0; x < 512; ++x) {
        uint8_t* p = source->pixelAddress(x, 0);
        p[0] = in[3 * x + 2], p[1] = in[3 * x + 1], p[2] = in[3 * x], p[3] = static_cast<uint8_t>(x * 7);
    }
    std::unique_ptr<Raster> out;
    ASSERT_EQ(Convert(source.get(), kColorSpaceCMYK, &out), 0) << Log();
    ASSERT_EQ(out->rasterType, kRasterTypeCMYKA40);
    int worst = 0;
    for (int x = 0; x < 512; ++x) {
        const uint8_t* p = out->pixelAddress(x, 0);
        for (int c = 0; c < 4; ++c)
            worst = std::max(worst, std::abs(int(p[3 - c]) - int(expected[4 * x + c])));
        EXPECT_EQ(p[4], static_cast<uint8_t>(x * 7)) << x;
    }
    EXPECT_LE(worst, 1);
}

// A conversion that keeps the colour space converts a copy: the caller deletes *out, and
// the source stays as it was.
TEST_F(ConvertRasterTest, SameColourSpaceGivesACopy)
{
    auto source = Make(16, 4, kRasterTypeRGB24);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) {
            uint8_t* p = source->pixelAddress(x, y);
            p[0] = static_cast<uint8_t>(x * 16), p[1] = static_cast<uint8_t>(y * 60), p[2] = 200;
        }
    const std::string before = FormatlessBytes(*source);
    std::unique_ptr<Raster> out;
    ASSERT_EQ(Convert(source.get(), kColorSpaceRGB, &out), 0) << Log();
    ASSERT_NE(out.get(), source.get());
    EXPECT_EQ(out->rasterType, kRasterTypeRGB24);
    EXPECT_EQ(FormatlessBytes(*source), before);
    // sRGB to itself changes no pixel by more than rounding.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_LE(std::abs(int(out->pixelAddress(x, y)[c]) - int(source->pixelAddress(x, y)[c])), 1);
}

// A parameter set given to slot 14 is read as a command's: its DestProfile must convert to
// the colour space asked for, and its SourceProfile stands in for a missing embedded one.
TEST_F(ConvertRasterTest, GivenParametersChooseTheProfiles)
{
    auto source = Make(4, 4, kRasterTypeRGB24);
    struct Row {
        const wchar_t* parameters;
        int code;
        const char* message;
    };
    const Row rows[] = {
        {L"DestProfile='sRGB.icc'", -1, "Specified destination profile does not convert to the required colorspace"},
        {L"DestProfile='ghostscript/default_cmyk.icc' Intent=1 BlackPointCorrection=true", 0, nullptr},
        {L"SourceProfile='ghostscript/default_cmyk.icc'", -1,
         "Source profile colorspace does not match raster colorspace."},
    };
    for (const Row& row : rows) {
        m_buffer->ClearText();
        PipeContext* raw = nullptr;
        ASSERT_EQ(PipeContextCreate(&raw, row.parameters), kErrNone);
        PipeContextPtr context(raw);
        Raster* made = nullptr;
        EXPECT_EQ(m_suite->ConvertRaster(context->params, source.get(), &made, kColorSpaceCMYK), row.code)
            << Narrow(row.parameters) << Log();
        std::unique_ptr<Raster> out(made);
        if (row.message)
            EXPECT_NE(Log().find(row.message), std::string::npos) << Log();
        else
            EXPECT_EQ(out->rasterType, kRasterTypeCMYK32);
    }
}

// Pal-8 to CMYK becomes CMYK-32 whose pixels are the entries' colours converted, and whose
// fore and back colours are the converted entries the indexes named; to RGB the copy keeps
// its indexes and gets a converted palette.
TEST_F(ConvertRasterTest, PaletteRastersConvertTheirEntries)
{
    const uint8_t colours[8][3] = {{255, 0, 0}, {0, 255, 0},     {0, 0, 255},   {255, 255, 0},
                                   {0, 0, 0},   {255, 255, 255}, {128, 64, 32}, {10, 200, 90}};
    auto indexed = Make(8, 1, kRasterTypePal8);
    auto direct = Make(8, 1, kRasterTypeRGB24);
    ImagePal* palette = nullptr;
    ASSERT_EQ(ImagePalCreate(&palette, 8), kErrNone);
    for (int i = 0; i < 8; ++i) {
        std::copy(colours[i], colours[i] + 3, palette->entries + 3 * i);
        indexed->pixelAddress(i, 0)[0] = static_cast<uint8_t>(7 - i);
        uint8_t* p = direct->pixelAddress(i, 0);
        p[0] = colours[7 - i][2], p[1] = colours[7 - i][1], p[2] = colours[7 - i][0];
    }
    ImagePalFree(&indexed->palette);
    indexed->palette = palette;
    indexed->foreColor = 2;
    indexed->backColor = 6;

    std::unique_ptr<Raster> fromIndexed, fromDirect;
    ASSERT_EQ(Convert(indexed.get(), kColorSpaceCMYK, &fromIndexed), 0) << Log();
    ASSERT_EQ(Convert(direct.get(), kColorSpaceCMYK, &fromDirect), 0) << Log();
    ASSERT_EQ(fromIndexed->rasterType, kRasterTypeCMYK32);
    EXPECT_EQ(FormatlessBytes(*fromIndexed), FormatlessBytes(*fromDirect));
    // Index 2 is the pixel at 5, index 6 the pixel at 1; colours go the 16-bit way, rows
    // through tables: within 1 per ink.
    auto near = [&](uint64_t colour, int x) {
        const uint8_t* p = fromDirect->pixelAddress(x, 0);
        for (int c = 0; c < 4; ++c) {
            if (std::abs(int((colour >> (8 * c)) & 0xFF) - int(p[c])) > 1)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(near(fromIndexed->foreColor, 5)) << std::hex << fromIndexed->foreColor;
    EXPECT_TRUE(near(fromIndexed->backColor, 1)) << std::hex << fromIndexed->backColor;

    std::unique_ptr<Raster> same;
    ASSERT_EQ(Convert(indexed.get(), kColorSpaceRGB, &same), 0) << Log();
    ASSERT_EQ(same->rasterType, kRasterTypePal8);
    ASSERT_NE(same->palette, indexed->palette);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(same->pixelAddress(i, 0)[0], 7 - i);
        for (int c = 0; c < 3; ++c)
            EXPECT_LE(std::abs(int(same->palette->entries[3 * i + c]) - int(colours[i][c])), 1);
    }
}

// Gray-8 with an embedded gray profile to RGB becomes RGB-24 with tificc's pixels, and its
// fore colour converts as a gray.
TEST_F(ConvertRasterTest, GrayWithItsOwnProfileBecomesRgb)
{
    std::vector<uint8_t> in, expected;
    Tificc("ghostscript/default_gray.icc", "sRGB.icc", "L", "RGB", &in, &expected);
    ASSERT_EQ(in.size(), 512u);
    auto source = Make(512, 1, kRasterTypeGray8);
    std::copy(in.begin(), in.end(), source->pixelAddress(0, 0));
    source->foreColor = 0x40;
    ProfileHandle* gray = m_suite->OpenProfile(L"ghostscript/default_gray.icc", nullptr);
    ASSERT_NE(gray, nullptr);
    ASSERT_EQ(m_suite->SetEmbeddedProfile(reinterpret_cast<PipeObj*>(source.get()), gray), 0);
    m_suite->ReleaseProfile(gray);

    std::unique_ptr<Raster> out;
    ASSERT_EQ(Convert(source.get(), kColorSpaceRGB, &out), 0) << Log();
    ASSERT_EQ(out->rasterType, kRasterTypeRGB24);
    int worst = 0;
    for (int x = 0; x < 512; ++x) {
        const uint8_t* p = out->pixelAddress(x, 0);
        for (int c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs(int(p[2 - c]) - int(expected[3 * x + c])));
    }
    EXPECT_LE(worst, 1);
    const uint64_t fore = out->foreColor;
    EXPECT_LE(std::abs(int(fore & 0xFF) - int((fore >> 8) & 0xFF)), 1) << std::hex << fore;
    EXPECT_LE(std::abs(int(fore & 0xFF) - int((fore >> 16) & 0xFF)), 1) << std::hex << fore;
    // As tificc converts the same gray.
    const auto at = std::find(in.begin(), in.end(), uint8_t{0x40});
    ASSERT_NE(at, in.end());
    const size_t x = static_cast<size_t>(at - in.begin());
    EXPECT_LE(std::abs(int((fore >> 16) & 0xFF) - int(expected[3 * x])), 1) << std::hex << fore;
}

// Types outside the table, a model the source profile does not hold and missing arguments
// give -1 and the message, never a crash.
TEST_F(ConvertRasterTest, HostileRastersGiveCodes)
{
    struct Row {
        RasterType type;
        int colourSpace;
        const char* message;
    };
    const Row rows[] = {
        {kRasterTypeHLS24, kColorSpaceCMYK,
         "Huekeeper: failed to match raster because the source raster format is invalid"},
        {kRasterTypeRGB18, kColorSpaceCMYK,
         "Huekeeper: failed to match raster because the source raster format is invalid"},
        {kRasterTypeGray8, kColorSpaceRGB, "Source profile colorspace does not match raster colorspace."},
        {kRasterTypeRGB24, kColorSpaceGray,
         "Specified destination profile does not convert to the required colorspace"},
    };
    for (const Row& row : rows) {
        m_buffer->ClearText();
        auto source = Make(8, 8, row.type);
        std::unique_ptr<Raster> out;
        EXPECT_EQ(Convert(source.get(), row.colourSpace, &out), -1) << row.message;
        EXPECT_EQ(out, nullptr);
        EXPECT_NE(Log().find(row.message), std::string::npos) << Log();
    }
    Raster* made = nullptr;
    EXPECT_EQ(m_suite->ConvertRaster(nullptr, nullptr, &made, 1), -1);
    EXPECT_EQ(made, nullptr);

    // A palette's entries are RGB triplets: a Lab profile does not describe them, into a new
    // raster of either model.
    auto palette = Make(8, 8, kRasterTypePal8);
    ProfileHandle* lab = m_suite->OpenProfile(L"LCMSLABI.ICM", nullptr);
    ASSERT_NE(lab, nullptr);
    ASSERT_EQ(m_suite->GetColorSpace(lab), kColorSpaceLab);
    ASSERT_EQ(m_suite->SetEmbeddedProfile(palette.get(), lab), 0);
    m_suite->ReleaseProfile(lab);
    for (int colourSpace : {kColorSpaceCMYK, kColorSpaceRGB}) {
        m_buffer->ClearText();
        std::unique_ptr<Raster> out;
        EXPECT_EQ(Convert(palette.get(), colourSpace, &out), -1) << colourSpace;
        EXPECT_EQ(out, nullptr);
        EXPECT_NE(Log().find("Huekeeper: raster colorspace is not compatible with source profile."), std::string::npos)
            << Log();
    }
}

// ---- The colour commands, run as scripts run them ------------------------------------------

class ColorCommandTest : public ConvertRasterTest {
protected:
    int Line(PipeObj** object, const std::wstring& line)
    {
        m_message.clear();
        return ExecuteCommandLine(object, line.c_str(), &m_message);
    }
    std::string Message() const { return Narrow(m_message); }

    // Runs the command on the object with a context of its own: the code, the double it
    // returned in *result, the message in m_message.
    int Run(PipeObj* object, const wchar_t* name, const std::wstring& parameters, double* result)
    {
        m_message.clear();
        PipeContext* raw = nullptr;
        if (PipeContextCreate(&raw, parameters.c_str()) != kErrNone)
            return -99;
        PipeContextPtr context(raw);
        context->params->setName(name);
        context->target = object;
        const PipeCommandRecord* command = FindPipeCommand(name);
        if (!command)
            return -98;
        const int code = RunPipeCommand(*command, context.get(), PipeRunOptions{});
        if (context->errorMessage)
            m_message = context->errorMessage;
        if (PipeContextReturnedIs(context.get(), L"double"))
            *result = context->returnValue.real;
        context->target = nullptr;
        return code;
    }
    std::wstring m_message;
};

// colorCorrect of an sRGB picture to the CMYK profile equals tificc (perceptual, no black
// point compensation) within 1, and the result carries the destination profile, whose bytes
// saveEmbeddedProfile writes unchanged.
TEST_F(ColorCommandTest, ColorCorrectToCmykEqualsTificc)
{
    std::vector<uint8_t> in, expected;
    Tificc("sRGB.icc", "ghostscript/default_cmyk.icc", "RGB", "CMYK", &in, &expected);
    auto source = Make(512, 1, kRasterTypeRGB24);
    for (int x = 0; x < 512; ++x) {
        uint8_t* p = source->pixelAddress(x, 0);
        p[0] = in[3 * x + 2], p[1] = in[3 * x + 1], p[2] = in[3 * x];
    }
    PipeObj* object = source.release();
    ASSERT_EQ(Line(&object, L"colorCorrect(SourceProfile=rgb, DestProfile=cmyk)"), 0) << Message() << Log();
    std::unique_ptr<PipeObj> held(object);
    auto* out = dynamic_cast<Raster*>(object);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->rasterType, kRasterTypeCMYK32);
    int worst = 0;
    for (int x = 0; x < 512; ++x) {
        const uint8_t* p = out->pixelAddress(x, 0);
        for (int c = 0; c < 4; ++c)
            worst = std::max(worst, std::abs(int(p[3 - c]) - int(expected[4 * x + c])));
    }
    EXPECT_LE(worst, 1);

    ProfileHandle* attached = m_suite->PeekEmbeddedProfile(object);
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(m_suite->GetColorSpace(attached), kColorSpaceCMYK);
    ASSERT_EQ(VirtualFileSystem::makeParentDirs(L"mem:/saved/profile.icc"), 0);
    ASSERT_EQ(Line(&object, L"saveEmbeddedProfile(Name=mem:/saved/profile.icc)"), 0) << Message();
    const std::vector<uint8_t> file = FileBytes(kSystemFolder + "/ghostscript/default_cmyk.icc");
    const std::string written = ReadVirtualFile(L"mem:/saved/profile.icc");
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), file);

    // Corrected again to the profile it carries: the pixels stay.
    const std::string before = FormatlessBytes(*out);
    ASSERT_EQ(Line(&object, L"colorCorrect(DestProfile=cmyk)"), 0) << Message();
    EXPECT_EQ(FormatlessBytes(*dynamic_cast<Raster*>(object)), before);
    held.release();
    held.reset(object);
}

TEST_F(ColorCommandTest, CommandFailuresCarryTheirTexts)
{
    PipeObj* object = Make(4, 4, kRasterTypeRGB24).release();
    std::unique_ptr<PipeObj> held(object);
    EXPECT_EQ(Line(&object, L"colorCorrect(DestProfile=cmyk, Layer=1)"), -1);
    EXPECT_EQ(Message(), "Illegal parameter \"Layer\". colorCorrect can only be applied to an entire Media.");
    EXPECT_EQ(Line(&object, L"colorCorrect(DestProfile=cmyk)"), -1);
    EXPECT_NE(Message().find("SourceProfile"), std::string::npos) << Message();
    EXPECT_EQ(Line(&object, L"colorCorrect(SourceProfile=rgb, DestProfile='read:/../../etc/passwd')"), -1);
    EXPECT_NE(Message().find("not found"), std::string::npos) << Message();
    EXPECT_EQ(Line(&object, L"colorCorrect(SourceProfile=rgb, DestProfile='Gamutbook,0x1234')"), -1);
    EXPECT_NE(Message().find("Invalid profile object"), std::string::npos) << Message();

    // setSourceProfile: a CMYK profile on an RGB picture is 13; an RGB one is attached.
    EXPECT_EQ(Line(&object, L"setSourceProfile(SourceProfile=cmyk)"), 13);
    EXPECT_EQ(Message(), "Cannot set source profile. Profile Colorspace is incompatible with image.");
    EXPECT_EQ(m_suite->PeekEmbeddedProfile(object), nullptr);
    EXPECT_EQ(Line(&object, L"setSourceProfile(SourceProfile=rgb)"), 0) << Message();
    ProfileHandle* attached = m_suite->PeekEmbeddedProfile(object);
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(m_suite->GetColorSpace(attached), kColorSpaceRGB);
    EXPECT_EQ(held.get(), object); // pixels are not converted
    held.release();
    held.reset(object);

    // Without an embedded profile nothing is written, and that succeeds.
    PipeObj* plain = Make(2, 2, kRasterTypeRGB24).release();
    std::unique_ptr<PipeObj> heldPlain(plain);
    EXPECT_EQ(Line(&plain, L"saveEmbeddedProfile(Name=mem:/saved/none.icc)"), 0) << Message();
    EXPECT_EQ(ReadVirtualFile(L"mem:/saved/none.icc"), "<missing>");
    EXPECT_EQ(Line(&plain, L"embeddedProfile()"), 0);
    EXPECT_EQ(Line(&plain, L"getEmbeddedProfileName()"), 0);
}

// A conversion whose new raster would pass the raster limits answers the limit's code, by
// slot 14 and by colorCorrect alike, and leaves the picture as it was. colorCorrect of an
// RGB-24 picture to CMYK needs no new raster: the pixel limit still refuses it, the memory
// limit does not.
TEST_F(ColorCommandTest, RastersPastTheRasterLimitsAnswerTheirCodes)
{
    auto source = Make(64, 64, kRasterTypeRGB24);
    auto withAlpha = Make(64, 64, kRasterTypeRGBA32);
    for (int y = 0; y < 64; ++y) {
        std::fill_n(source->pixelAddress(0, y), 64 * 3, static_cast<uint8_t>(y * 4));
        std::fill_n(withAlpha->pixelAddress(0, y), 64 * 4, static_cast<uint8_t>(y * 4));
    }
    const std::string before = FormatlessBytes(*source);
    const std::string beforeAlpha = FormatlessBytes(*withAlpha);
    // One RGB-24 picture per limit for colorCorrect, made before the limits are set and
    // held to the end, so the room under the memory limit stays as small as it was set.
    std::vector<std::unique_ptr<Raster>> copies;
    for (int i = 0; i < 2; ++i) {
        copies.push_back(Make(64, 64, kRasterTypeRGB24));
        std::memcpy(copies.back()->pixels, source->pixels, static_cast<size_t>(source->bufferBytes()));
    }
    const struct {
        const wchar_t* key;
        std::wstring value;
        int code;
        int inPlaceCode; // colorCorrect of the RGB-24 picture
    } limits[] = {
        {L"global.MaxRasterPixels", L"1000", kErrRasterPixelLimit, kErrRasterPixelLimit},
        // Room for what is held already and less than the 16 KiB of a CMYK copy.
        {L"local.MaxRasterMemory", std::to_wstring(RasterMemoryInUse() + 4096), kErrRasterMemoryLimit, kErrNone},
    };
    for (const auto& limit : limits) {
        SCOPED_TRACE(Narrow(limit.key));
        SetProperty(limit.key, limit.value.c_str());
        for (int colourSpace : {kColorSpaceCMYK, kColorSpaceRGB}) {
            m_buffer->ClearText();
            std::unique_ptr<Raster> out;
            EXPECT_EQ(Convert(source.get(), colourSpace, &out), limit.code) << colourSpace;
            EXPECT_EQ(out, nullptr);
            EXPECT_NE(Log().find("Huekeeper: Failed to create destination raster"), std::string::npos) << Log();
        }
        PipeObj* object = withAlpha.get();
        EXPECT_EQ(Line(&object, L"colorCorrect(SourceProfile=rgb, DestProfile=cmyk)"), limit.code);
        EXPECT_EQ(Message(), "Huekeeper: Failed to create destination raster");
        EXPECT_EQ(object, withAlpha.get());
        EXPECT_EQ(FormatlessBytes(*withAlpha), beforeAlpha);
        EXPECT_EQ(m_suite->PeekEmbeddedProfile(object), nullptr);

        const std::unique_ptr<Raster>& copy = copies[size_t(&limit - limits)];
        object = copy.get();
        EXPECT_EQ(Line(&object, L"colorCorrect(SourceProfile=rgb, DestProfile=cmyk)"), limit.inPlaceCode) << Message();
        EXPECT_EQ(object, copy.get());
        if (limit.inPlaceCode != kErrNone) {
            EXPECT_EQ(Message(), "Huekeeper: Failed to create destination raster");
            EXPECT_EQ(copy->rasterType, kRasterTypeRGB24);
            EXPECT_EQ(FormatlessBytes(*copy), before);
            EXPECT_EQ(m_suite->PeekEmbeddedProfile(object), nullptr);
        } else {
            EXPECT_EQ(copy->rasterType, kRasterTypeCMYK32);
        }
        SetProperty(limit.key, L"");
    }
    std::unique_ptr<Raster> out;
    EXPECT_EQ(Convert(source.get(), kColorSpaceCMYK, &out), 0) << Log();
}

// Every byte of the buffer (the spare byte of RGB-24 too) a hash of its place.
void Scramble(Raster& raster, uint32_t seed)
{
    for (uint64_t i = 0; i < raster.bufferBytes(); ++i)
        raster.pixels[i] = static_cast<uint8_t>((uint32_t(i) * 2654435761u + seed) >> 13);
}

Raster* FrameOf(PipeObj* track, int index)
{
    const TrackFrame* frame = dynamic_cast<Track*>(track)->frameAt(index);
    return frame ? dynamic_cast<Raster*>(frame->object.get()) : nullptr;
}

// colorCorrect turns an RGB-24 picture into CMYK-32 in its own buffer: the same raster
// afterwards, with exactly the pixels and colours of a conversion into a new raster (slot
// 14), on one thread and on several.
TEST_F(ColorCommandTest, InPlaceCorrectionEqualsANewRaster)
{
    const struct {
        int width, height;
    } sizes[] = {{1, 1}, {37, 5}, {1100, 1000}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        auto source = Make(size.width, size.height, kRasterTypeRGB24);
        Scramble(*source, static_cast<uint32_t>(size.width));
        source->foreColor = 0x123456;
        source->backColor = 0xA0B0C0;
        std::unique_ptr<Raster> expected;
        ASSERT_EQ(Convert(source.get(), kColorSpaceCMYK, &expected), 0) << Log();
        ASSERT_EQ(expected->rasterType, kRasterTypeCMYK32);

        PipeObj* object = source.get();
        ASSERT_EQ(Line(&object, L"colorCorrect(SourceProfile=rgb, DestProfile=cmyk)"), 0) << Message();
        EXPECT_EQ(object, source.get());
        EXPECT_EQ(source->rasterType, kRasterTypeCMYK32);
        EXPECT_EQ(source->bytesPerPixel, 4);
        EXPECT_EQ(source->rowBytes, expected->rowBytes);
        EXPECT_TRUE(FormatlessBytes(*source) == FormatlessBytes(*expected));
        EXPECT_EQ(source->foreColor, expected->foreColor);
        EXPECT_EQ(source->backColor, expected->backColor);
        ProfileHandle* attached = m_suite->PeekEmbeddedProfile(object);
        ASSERT_NE(attached, nullptr);
        EXPECT_EQ(m_suite->GetColorSpace(attached), kColorSpaceCMYK);
    }
}

// Copies of a track's frames share the pages their sources have not written. Correcting a
// copy in place changes neither the frames it was copied from nor a later copy of it, and
// each of its frames becomes what a conversion into a new raster gives.
TEST_F(ColorCommandTest, InPlaceCorrectionLeavesSharedCopiesAlone)
{
    auto track = std::make_unique<Track>(kPipeObjRaster, L"main");
    for (uint32_t seed : {1u, 2u}) {
        auto frame = Make(300, 300, kRasterTypeRGB24);
        Scramble(*frame, seed);
        ASSERT_EQ(track->addFrame(frame.release(), -1, 1), kErrNone);
    }
    std::unique_ptr<PipeObj> copy(track->clone(0));
    std::unique_ptr<PipeObj> later(copy->clone(0));
    std::vector<std::string> before;
    for (int i = 0; i < 2; ++i)
        before.push_back(FormatlessBytes(*FrameOf(track.get(), i)));

    PipeObj* object = copy.get();
    ASSERT_EQ(Line(&object, L"colorCorrect(SourceProfile=rgb, DestProfile=cmyk)"), 0) << Message();
    ASSERT_EQ(object, copy.get());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        for (PipeObj* kept : {static_cast<PipeObj*>(track.get()), later.get()}) {
            EXPECT_EQ(FrameOf(kept, i)->rasterType, kRasterTypeRGB24);
            EXPECT_TRUE(FormatlessBytes(*FrameOf(kept, i)) == before[size_t(i)]);
        }
        std::unique_ptr<Raster> expected;
        ASSERT_EQ(Convert(FrameOf(track.get(), i), kColorSpaceCMYK, &expected), 0) << Log();
        EXPECT_EQ(FrameOf(copy.get(), i)->rasterType, kRasterTypeCMYK32);
        EXPECT_TRUE(FormatlessBytes(*FrameOf(copy.get(), i)) == FormatlessBytes(*expected));
    }
}

// colorFromImage and colorToImage of single colours equal transicc (16-bit words, high
// bytes) within 1 per channel; equal profiles hand the colour back unchanged.
TEST_F(ColorCommandTest, SingleColoursEqualTransicc)
{
    struct Row {
        const char* source;
        const char* destination;
        int sourceChannels;
        int destChannels;
    };
    const Row rows[] = {
        {"sRGB.icc", "ghostscript/default_cmyk.icc", 3, 4},
        {"ghostscript/default_cmyk.icc", "sRGB.icc", 4, 3},
    };
    for (const Row& row : rows) {
        const std::string command =
            "/usr/bin/python3 " VELUMI_SOURCE_DIR "/pipeDevices/Huekeeper/tests/huekeeper_tools.py colors " +
            kSystemFolder + "/" + row.source + " " + kSystemFolder + "/" + row.destination + " 0 2>&1";
        std::string text;
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char chunk[4096];
        for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            text.append(chunk, got);
        ASSERT_EQ(pclose(pipe), 0) << text;
        std::istringstream lines(text);
        int checked = 0;
        for (std::string line; std::getline(lines, line);) {
            const size_t bar = line.find('|');
            ASSERT_NE(bar, std::string::npos) << line;
            std::istringstream in(line.substr(0, bar)), out(line.substr(bar + 1));
            std::vector<int> inWords(static_cast<size_t>(row.sourceChannels)),
                outWords(static_cast<size_t>(row.destChannels));
            for (int& w : inWords)
                in >> w;
            for (int& w : outWords)
                out >> w;
            // Only colours whose words are whole bytes (w = 257 * b).
            bool whole = true;
            uint64_t colour = 0;
            for (int w : inWords) {
                whole = whole && w % 257 == 0;
                colour = colour << 8 | static_cast<uint64_t>(w / 257);
            }
            if (!whole)
                continue;
            PipeObj* object = Make(2, 2, row.sourceChannels == 4 ? kRasterTypeCMYK32 : kRasterTypeRGB24).release();
            std::unique_ptr<PipeObj> held(object);
            const std::wstring profiles = L"SourceProfile='" + DeviceTestWide(row.source) + L"', DestProfile='" +
                                          DeviceTestWide(row.destination) + L"', Color=" + std::to_wstring(colour);
            double result = -1;
            ASSERT_EQ(Run(object, L"colorFromImage", profiles, &result), 0) << Message();
            double backwards = -1;
            ASSERT_EQ(Run(object, L"colorToImage", profiles + L", OverrideEmbedded=true", &backwards), 0) << Message();
            for (double value : {result, backwards}) {
                const uint64_t got = static_cast<uint64_t>(value);
                for (int c = 0; c < row.destChannels; ++c) {
                    const int byte = static_cast<int>((got >> (8 * (row.destChannels - 1 - c))) & 0xFF);
                    EXPECT_LE(std::abs(byte - (outWords[static_cast<size_t>(c)] >> 8)), 1) << line;
                }
            }
            ++checked;
        }
        EXPECT_GE(checked, 3) << text;
    }

    // The same profile on both sides hands the colour back.
    PipeObj* object = Make(2, 2, kRasterTypeRGB24).release();
    std::unique_ptr<PipeObj> held(object);
    double same = -1;
    ASSERT_EQ(Run(object, L"colorFromImage", L"SourceProfile=rgb, DestProfile=rgb, Color=1193046", &same), 0)
        << Message();
    EXPECT_EQ(same, 1193046.0);
    // A forged handle text is refused with its message.
    EXPECT_EQ(Run(object, L"colorFromImage", L"SourceProfile=rgb, DestProfile='Gamutbook,0xzz', Color=1", &same), -1);
    EXPECT_NE(Message().find("Invalid profile object"), std::string::npos) << Message();
}

// The engine's colour selection on CMYK goes through slot 14: no 54, and the same mask as
// the same selection on the picture converted to RGB.
class CmykSelectionTest : public ConvertRasterTest {
protected:
    void SetUp() override
    {
        opstest::StartImageOps();
        ConvertRasterTest::SetUp();
    }
    static Raster* MaskOf(PipeObj* object)
    {
        auto* item = static_cast<PipeObj*>(PipeObjGetAttachmentItem(object->attachments, L"Selection", 0));
        return item && item->type == kPipeObjRaster ? static_cast<Raster*>(item) : nullptr;
    }
};

TEST_F(CmykSelectionTest, ColourSelectionOnCmykMatchesTheRgbPicture)
{
    auto cmyk = Make(16, 16, kRasterTypeCMYK32);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            uint8_t* p = cmyk->pixelAddress(x, y);
            p[0] = static_cast<uint8_t>(x * 4), p[1] = static_cast<uint8_t>(y * 16), p[2] = 255 - x * 16, p[3] = 0;
        }
    std::unique_ptr<Raster> rgb;
    ASSERT_EQ(Convert(cmyk.get(), kColorSpaceRGB, &rgb), 0) << Log();
    // A colour match on CMYK names a CMYK colour, which the engine converts as it converts
    // the pixels: the same pixel's colour in each picture.
    const uint8_t* ink = cmyk->pixelAddress(3, 5);
    const uint8_t* probe = rgb->pixelAddress(3, 5);
    char cmykColour[16], rgbColour[16];
    std::snprintf(cmykColour, sizeof cmykColour, "0x%02X%02X%02X%02X", ink[3], ink[2], ink[1], ink[0]);
    std::snprintf(rgbColour, sizeof rgbColour, "0x%02X%02X%02X", probe[2], probe[1], probe[0]);
    const std::pair<std::wstring, std::wstring> lines[] = {
        {L"selection(Color=" + DeviceTestWide(cmykColour) + L" Radius=20)",
         L"selection(Color=" + DeviceTestWide(rgbColour) + L" Radius=20)"},
        {L"selection(ColorType=Reds)", L"selection(ColorType=Reds)"},
    };
    for (const auto& [cmykLine, rgbLine] : lines) {
        const std::wstring& line = cmykLine;
        PipeObj* a = cmyk.release();
        PipeObj* b = rgb.release();
        std::wstring message;
        EXPECT_EQ(opstest::RunLine(&a, cmykLine, &message), 0) << Narrow(message);
        EXPECT_EQ(opstest::RunLine(&b, rgbLine, &message), 0) << Narrow(message);
        cmyk.reset(static_cast<Raster*>(a));
        rgb.reset(static_cast<Raster*>(b));
        Raster* maskA = MaskOf(a);
        Raster* maskB = MaskOf(b);
        ASSERT_NE(maskA, nullptr);
        ASSERT_NE(maskB, nullptr);
        EXPECT_EQ(FormatlessBytes(*maskA), FormatlessBytes(*maskB)) << Narrow(line);
    }
}

// A process kind that runs no scripts has no suite: callers behave as without the device.
TEST_F(HuekeeperDeviceTest, OtherProcessKindsHaveNoSuite)
{
    UnloadDevices();
    OxSDK_SetApplicationName(L"Renderhost", kApplicationServer);
    LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
    EXPECT_EQ(OxSDK_MainGetSuite(OXSDK_HUEKEEPER_SUITE_NAME), nullptr);
    EXPECT_EQ(FindPipeCommand(L"colorCorrect"), nullptr);
    UnloadDevices();
    OxSDK_SetApplicationName(L"Scriv", kApplicationScriptRunner);
    LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
    EXPECT_NE(OxSDK_MainGetSuite(OXSDK_HUEKEEPER_SUITE_NAME), nullptr);
}

// ---- In the runner, against the tools users compare with --------------------------------

// renderhost -scriv runs with this build's devices over a copy of the shipped configuration.
class RunnerColourTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velumi-colour-run-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        const std::filesystem::path shipped =
            std::filesystem::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Properties";
        std::filesystem::create_directories(m_folder + "/props");
        for (const char* name : {"local.properties", "global.properties"})
            std::filesystem::copy_file(shipped / name, m_folder + "/props/" + name);
        std::ofstream(m_folder + "/props/local.properties", std::ios::app)
            << "\nExternalDevicePath=" << VELUMI_TEST_DEVICES << "\n";
        // A picture with smooth and busy parts, as PNG and as JPEG.
        ASSERT_EQ(Shell("convert -size 300x200 gradient:'#2060c0-#f0c040' \\( -size 300x200 plasma:fractal -seed 3 "
                        "\\) -compose blend -define compose:args=50 -composite -depth 8 in.png && "
                        "convert in.png -quality 92 in.jpg"),
                  "");
    }
    void TearDown() override
    {
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder);
    }

    // Runs the command line in the test's folder; its output, which must be empty unless
    // *status is asked for.
    std::string Shell(const std::string& command, int* status = nullptr)
    {
        std::string out;
        FILE* pipe = popen(("cd " + m_folder + " && " + command + " 2>&1").c_str(), "r");
        if (!pipe)
            return "no shell";
        char chunk[4096];
        for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            out.append(chunk, got);
        const int code = pclose(pipe);
        if (status)
            *status = code;
        else if (code != 0)
            out += "\nexit " + std::to_string(code);
        return out;
    }

    // The input colour-corrected to the CMYK profile by a script, saved as a JPEG of quality 100.
    void Correct(const std::string& input, const std::string& output)
    {
        std::ofstream(m_folder + "/correct.dct")
            << "var m = new Media();\nm.load({name: '" << input << "'});\n"
            << "m.colorCorrect({SourceProfile: 'sRGB.icc', DestProfile: 'ghostscript/default_cmyk.icc'});\n"
            << "m.save({name: '" << output << "', type: 'jpeg', Quality: 100, embedICCProfile: true});\n";
        EXPECT_EQ(Shell("XDG_DATA_HOME=" + m_folder + "/data " RENDERHOST_PROGRAM " -scriv -propdir " + m_folder +
                        "/props -wd " + m_folder + " " + m_folder + "/correct.dct"),
                  "");
    }

    // "largest mean" absolute difference of two CMYK pictures.
    std::pair<int, double> Difference(const std::string& a, const std::string& b)
    {
        const std::string out =
            Shell("/usr/bin/python3 " VELUMI_SOURCE_DIR "/pipeDevices/Huekeeper/tests/huekeeper_tools.py cmykdiff " +
                  a + " " + b);
        int largest = -1;
        double mean = -1;
        EXPECT_EQ(std::sscanf(out.c_str(), "%d %lf", &largest, &mean), 2) << out;
        return {largest, mean};
    }

    std::string m_folder;
};

// The same sRGB files converted to the CMYK profile (perceptual, no black point compensation):
// the JPEG as jpgicc converts it (-c 2, same quality), to the sample; both inputs within a
// small tolerance of ImageMagick's -profile, whose 16-bit pipeline rounds differently.
TEST_F(RunnerColourTest, CmykFromJpegAndPngEqualsJpgiccAndIsCloseToImageMagick)
{
    Correct("in.jpg", "ours-jpg.jpg");
    Correct("in.png", "ours-png.jpg");
    EXPECT_EQ(Shell("identify -format '%[colorspace] %wx%h\\n' ours-jpg.jpg ours-png.jpg"),
              "CMYK 300x200\nCMYK 300x200\n");
    EXPECT_EQ(Shell("jpgicc -c 2 -q 100 -i /usr/share/color/icc/sRGB.icc -o "
                    "/usr/share/color/icc/ghostscript/default_cmyk.icc in.jpg jpgicc.jpg > /dev/null"),
              "");
    const auto jpgicc = Difference("ours-jpg.jpg", "jpgicc.jpg");
    EXPECT_LE(jpgicc.first, 1) << jpgicc.second;

    for (const char* input : {"jpg", "png"}) {
        SCOPED_TRACE(input);
        // ImageMagick's TIFF keeps its samples whole; ours went through a JPEG of quality 100.
        EXPECT_EQ(Shell(std::string("convert in.") + input +
                        " -profile /usr/share/color/icc/sRGB.icc -profile "
                        "/usr/share/color/icc/ghostscript/default_cmyk.icc magick-" +
                        input + ".tif"),
                  "");
        const auto magick = Difference(std::string("ours-") + input + ".jpg", std::string("magick-") + input + ".tif");
        EXPECT_LE(magick.first, 8);
        EXPECT_LE(magick.second, 0.75);
    }
    // The saved files carry the destination profile, also where the input carried its own.
    EXPECT_EQ(Shell("convert in.jpg -profile /usr/share/color/icc/sRGB.icc tagged.jpg"), "");
    Correct("tagged.jpg", "ours-tagged.jpg");
    for (const char* saved : {"ours-png.jpg", "ours-tagged.jpg"})
        EXPECT_EQ(Shell(std::string("convert ") + saved +
                        " embedded.icc && cmp embedded.icc "
                        "/usr/share/color/icc/ghostscript/default_cmyk.icc"),
                  "")
            << saved;
}

// A JPEG, PNG, TIFF and PSD that ImageMagick tagged with the Adobe RGB profile: the loaded
// object has the embedded profile, and colorCorrect without a source profile converts from
// it, within 1 of tificc (-c 2) on the same decoded pixels.
TEST_F(RunnerColourTest, EmbeddedProfilesOfEveryFormatAreTheSource)
{
    const std::string adobe = "/usr/share/color/icc/colord/AdobeRGB1998.icc";
    for (const char* kind : {"jpg", "png", "tif", "psd"}) {
        SCOPED_TRACE(kind);
        const std::string tagged = std::string("adobe.") + kind;
        ASSERT_EQ(Shell("convert in.png -profile " + adobe + " " + tagged), "");
        std::ofstream(m_folder + "/embedded.dct")
            << "var m = new Media();\nm.load({name: '" << tagged << "'});\n"
            << "print(m.embeddedProfile() + '\\n');\n"
            << "m.save({name: 'plain.png', type: 'png', embedICCProfile: false});\n"
            << "m.colorCorrect({DestProfile: 'sRGB.icc'});\n"
            << "m.save({name: 'corrected.png', type: 'png'});\n";
        EXPECT_EQ(Shell("XDG_DATA_HOME=" + m_folder + "/data " RENDERHOST_PROGRAM " -scriv -propdir " + m_folder +
                        "/props -wd " + m_folder + " " + m_folder + "/embedded.dct"),
                  "true\n");
        // The decoded pixels without a profile, converted by tificc from the embedded one (the
        // TIFF written by Pillow: ImageMagick's carries primaries, which tificc would take).
        EXPECT_EQ(Shell("/usr/bin/python3 -c \"from PIL import Image; "
                        "Image.open('plain.png').convert('RGB').save('plain.tif')\" && tificc -c 2 -i " +
                        adobe + " -o /usr/share/color/icc/sRGB.icc plain.tif tificc.tif > /dev/null"),
                  "");
        // embedICCProfile: false leaves the profile out; the corrected picture carries sRGB.
        EXPECT_EQ(Shell("convert corrected.png embedded.icc && cmp embedded.icc /usr/share/color/icc/sRGB.icc && "
                        "/usr/bin/python3 -c \"from PIL import Image; "
                        "print(Image.open('plain.png').info.get('icc_profile'))\""),
                  "None\n");
        const std::string diff = Shell("/usr/bin/python3 -c \"import sys; from PIL import Image, ImageChops; "
                                       "a, b = (Image.open(p).convert('RGB') for p in sys.argv[1:]); "
                                       "print(max(high for low, high in ImageChops.difference(a, b).getextrema()))\" "
                                       "corrected.png tificc.tif");
        EXPECT_LE(std::atoi(diff.c_str()), 1) << diff;
        EXPECT_NE(diff, "") << diff;
    }
}

} // namespace
