// The colour management device as the programs load it: the device host loads the .pdv, a
// caller fetches the "huekeeper" suite by name and works profiles through its slots; the
// start-up settings take effect on the engine-initialised event; a process kind that runs
// no scripts gets no suite.
#include "pixmill/media/devicehost/HuekeeperSuite.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/devicehost/tests/DeviceFolderFixture.h"
#include "sdk/OxSDK_FileSuites.h"
#include "sdk/OxSDK_HuekeeperSuite.h"
#include "sdk/OxSDK_ServiceSuites.h"
#include "sdk/glue/NotificationRegistry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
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
    EXPECT_EQ(m_suite->header.version, 2);
    EXPECT_STREQ(m_suite->header.name, L"huekeeper");
    for (int slot = 0; slot < 21; ++slot)
        EXPECT_NE(OXSDK_SUITE_SLOT(m_suite, slot), nullptr) << "slot " << slot;
    // The engine asks slot 14 only of version 3, so CMYK colour matching still says that
    // colour management is not installed.
    EXPECT_EQ(FindHuekeeperConversion(), nullptr);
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

// The conversion slots answer a code and a message, never a partial conversion.
TEST_F(HuekeeperDeviceTest, ConversionSlotsRefuseWithACode)
{
    Raster* out = reinterpret_cast<Raster*>(this);
    EXPECT_EQ(m_suite->ConvertRaster(nullptr, nullptr, &out, 1), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(Log().find("Huekeeper: colour conversion is not available"), std::string::npos) << Log();
    EXPECT_EQ(m_suite->DeclareParams(nullptr), static_cast<int>(kErrInterfaceNotAvailable));
}

// A process kind that runs no scripts has no suite: callers behave as without the device.
TEST_F(HuekeeperDeviceTest, OtherProcessKindsHaveNoSuite)
{
    UnloadDevices();
    OxSDK_SetApplicationName(L"Renderhost", kApplicationServer);
    LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
    EXPECT_EQ(OxSDK_MainGetSuite(OXSDK_HUEKEEPER_SUITE_NAME), nullptr);
    UnloadDevices();
    OxSDK_SetApplicationName(L"Scriv", kApplicationScriptRunner);
    LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
    EXPECT_NE(OxSDK_MainGetSuite(OXSDK_HUEKEEPER_SUITE_NAME), nullptr);
}

} // namespace
