// The LittleCMS layer held against LittleCMS itself: raw tags as cmsReadRawTag gives them,
// a replaced tag that leaves the tables which shared its data alone, and refusals that
// leave their code on the failing thread.
#include "platform/icc/Icc.h"

#include <lcms2.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file that cannot be opened gives an empty vector, which FromBytes refuses as shorter than a
// header.
std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The raw tag as LittleCMS reads it from a handle that has cooked nothing.
std::vector<uint8_t> RawTag(const std::vector<uint8_t>& bytes, cmsTagSignature signature)
{
    cmsHPROFILE profile = cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
    // With a null buffer the call returns only the tag's size, so a missing tag gives 0 and an
    // empty vector.
    std::vector<uint8_t> tag(cmsReadRawTag(profile, signature, nullptr, 0));
    if (!tag.empty())
        cmsReadRawTag(profile, signature, tag.data(), static_cast<cmsUInt32Number>(tag.size()));
    cmsCloseProfile(profile);
    return tag;
}

// std::span has no operator==, so tags are copied into vectors to be compared by content.
std::vector<uint8_t> Span(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Icc, TagsReadAsLittleCmsReadsThemRaw)
{
    for (const char* name : {"sRGB.icc", "ghostscript/default_cmyk.icc", "colord/ProPhotoRGB.icc", "LCMSLABI.ICM"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = ReadBytes(std::string("/usr/share/color/icc/") + name);
        std::unique_ptr<icc::Profile> profile = icc::Profile::FromBytes(bytes.data(), bytes.size());
        ASSERT_NE(profile, nullptr);
        EXPECT_TRUE(profile->bytes() == bytes);
        // This handle only lists the signatures; RawTag opens another for each tag it reads.
        cmsHPROFILE own = cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
        const cmsInt32Number count = cmsGetTagCount(own);
        // Without this an empty tag table would skip the loop and pass with nothing compared.
        ASSERT_GT(count, 2);
        for (cmsInt32Number i = 0; i < count; ++i) {
            const auto signature = static_cast<uint32_t>(cmsGetTagSignature(own, static_cast<cmsUInt32Number>(i)));
            EXPECT_TRUE(Span(profile->tag(signature)) == RawTag(bytes, static_cast<cmsTagSignature>(signature)))
                << std::hex << signature;
        }
        cmsCloseProfile(own);
        EXPECT_FALSE(profile->hasTag(icc::Signature("zzzz")));
    }
}

TEST(Icc, AReplacedTagLeavesTheTablesThatSharedItsData)
{
    const std::vector<uint8_t> bytes = ReadBytes("/usr/share/color/icc/ghostscript/default_cmyk.icc");
    std::unique_ptr<icc::Profile> profile = icc::Profile::FromBytes(bytes.data(), bytes.size());
    ASSERT_NE(profile, nullptr);
    const std::vector<uint8_t> old = Span(profile->tag(icc::Signature("B2A1")));
    // If the two tags did not share data, withTag would have no linked tag to copy first and the
    // checks on B2A0 below would prove nothing.
    ASSERT_TRUE(old == Span(profile->tag(icc::Signature("B2A0")))) << "the file shares one table";
    std::vector<uint8_t> changed = old;
    // Every byte in the range changes, since 255 - x equals x for no whole number (0 becomes 255,
    // 127 becomes 128). The tag's length and its first 48 bytes, type signature included, stay the
    // same.
    for (size_t i = 48; i < 48 + 256; ++i)
        changed[i] = static_cast<uint8_t>(255 - changed[i]);
    std::unique_ptr<icc::Profile> copy = profile->withTag(icc::Signature("B2A1"), changed);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(Span(copy->tag(icc::Signature("B2A1"))) == changed);
    EXPECT_TRUE(Span(copy->tag(icc::Signature("B2A0"))) == old);
    EXPECT_TRUE(Span(copy->tag(icc::Signature("B2A2"))) == old);
    // Read through LittleCMS, so the result does not rest on FindTag alone.
    EXPECT_TRUE(RawTag(copy->bytes(), cmsSigBToA1Tag) == changed);
    // LittleCMS evaluates the new table in the reopened profile.
    cmsHPROFILE reopened = cmsOpenProfileFromMem(copy->bytes().data(), copy->bytes().size());
    EXPECT_NE(cmsReadTag(reopened, cmsSigBToA1Tag), nullptr);
    cmsCloseProfile(reopened);
    EXPECT_TRUE(profile->bytes() == bytes) << "the original is not changed";
}

TEST(Icc, RefusalsLeaveTheirCodeOnTheFailingThread)
{
    std::vector<uint8_t> bytes = ReadBytes("/usr/share/color/icc/sRGB.icc");
    // 100 bytes are fewer than the 128 of a header, so FromBytes sets the range code itself,
    // before LittleCMS is called.
    EXPECT_EQ(icc::Profile::FromBytes(bytes.data(), 100), nullptr);
    EXPECT_EQ(icc::LastError(), cmsERROR_RANGE);
    std::thread([&] {
        // The code is thread-local: the failure above is not seen here.
        EXPECT_EQ(icc::LastError(), 0);
        std::vector<uint8_t> damaged = bytes;
        damaged[36] = 'x'; // the 'acsp' signature
        EXPECT_EQ(icc::Profile::FromBytes(damaged.data(), damaged.size()), nullptr);
        // The code comes from KeepError or, if the handler stored none, from the fallback in
        // FromBytes.
        EXPECT_NE(icc::LastError(), 0);
        EXPECT_NE(icc::LastError(), cmsERROR_RANGE);
    }).join();
    // The worker's failure has not overwritten this thread's code.
    EXPECT_EQ(icc::LastError(), cmsERROR_RANGE);
}

} // namespace
