// The device as the device host loads it: a script runner gets the "metadata" suite and the
// 22 loader records in their order; a process that runs no scripts gets neither; unload
// leaves no record and no suite behind.
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/devicehost/tests/DeviceFolderFixture.h"
#include "pixmill/media/formats/MetadataLoaderRegistry.h"
#include "sdk/OxSDK_MetadataSuite.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::pair<const wchar_t*, const wchar_t*> kLoaders[] = {
    {L"Exif", L"JPEG"},     {L"Exif", L"Layerdeck"},   {L"Exif", L"TIFF"},       {L"Exif", L"Sensorgrain"},
    {L"Exif", L"HEIF"},     {L"Exif", L"PNG"},         {L"IPTC", L"JPEG"},       {L"IPTC", L"Layerdeck"},
    {L"IPTC", L"TIFF"},     {L"IPTC", L"Sensorgrain"}, {L"XMP", L"Illustrator"}, {L"XMP", L"EPS"},
    {L"XMP", L"GIF"},       {L"XMP", L"JPEG"},         {L"XMP", L"PDF"},         {L"XMP", L"PNG"},
    {L"XMP", L"Layerdeck"}, {L"XMP", L"SVG"},          {L"XMP", L"TIFF"},        {L"XMP", L"Sensorgrain"},
    {L"XMP", L"SWF"},       {L"XMP", L"InDesign"}};

size_t RegisteredLoaders()
{
    size_t count = 0;
    for (const auto& [kind, format] : kLoaders)
        count += MetadataLoaderFind(kind, format) != nullptr;
    return count;
}

class MetadataDeviceTest : public DeviceFolderFixture {};

TEST_F(MetadataDeviceTest, ScriptRunnersGetTheLoadersAndTheSuite)
{
    LoadDeviceCopy("Metadata.pdv");
    EXPECT_EQ(RegisteredLoaders(), std::size(kLoaders));
    for (const auto& [kind, format] : kLoaders) {
        const MetadataLoaderRecord* record = MetadataLoaderFind(kind, format);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->size, 56u);
        EXPECT_EQ(record->version, 1u);
        // The exiftool route reads by path; every other loader reads the open file.
        const bool byPath = std::wstring(kind) == L"Exif" &&
                            (std::wstring(format) == L"Sensorgrain" || std::wstring(format) == L"HEIF");
        EXPECT_EQ(record->read == nullptr, byPath) << std::wstring(format).size();
        EXPECT_EQ(record->readByPath != nullptr, byPath);
        EXPECT_NE(record->encode, nullptr);
        EXPECT_NE(record->freeBlock, nullptr);
    }
    // The engine matches format names without regard to case.
    EXPECT_NE(MetadataLoaderFind(L"XMP", L"jpeg"), nullptr);
    const auto* suite = reinterpret_cast<const OxSDK_MetadataSuite*>(OxSDK_MainGetSuite(OXSDK_METADATA_SUITE_NAME));
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(suite->header.version, 1);
    EXPECT_NE(suite->RewriteLayered, nullptr);

    UnloadDevices();
    EXPECT_EQ(RegisteredLoaders(), 0u);
    EXPECT_EQ(OxSDK_MainGetSuite(OXSDK_METADATA_SUITE_NAME), nullptr);
}

TEST_F(MetadataDeviceTest, OtherProcessKindsRegisterNothing)
{
    LoadDeviceCopy("Metadata.pdv");
    UnloadDevices();
    OxSDK_SetApplicationName(L"Renderhost", kApplicationServer);
    LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
    EXPECT_EQ(RegisteredLoaders(), 0u);
    EXPECT_EQ(OxSDK_MainGetSuite(OXSDK_METADATA_SUITE_NAME), nullptr);
    UnloadDevices();
    OxSDK_SetApplicationName(L"Scriv", kApplicationScriptRunner);
    LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
    EXPECT_EQ(RegisteredLoaders(), std::size(kLoaders));
}

} // namespace
