/*
 * Checks the registry that files metadata loaders under a kind and a format name. The tests build
 * records, register them by address and look them up again, and a match by pointer shows which
 * record the registry holds. They cover the case rules for names, replacement by version, the
 * order of the kinds, removal and the refusal of bad records. The registry is shared by the whole
 * process, so the fixture requires it empty at the start and empties it at the end.
 */
#include "pixmill/media/formats/MetadataLoaderRegistry.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace {

// The function pointers stay null, since these tests only file and find records and never call a
// loader. The names are kept as pointers, so they must outlive the record.
MetadataLoaderRecord Loader(const wchar_t* kind, const wchar_t* format, uint32_t version)
{
    MetadataLoaderRecord record{};
    record.size = sizeof(MetadataLoaderRecord);
    record.version = version;
    record.formatName = format;
    record.kind = kind;
    return record;
}

std::vector<std::wstring> Kinds()
{
    std::vector<std::wstring> kinds;
    for (size_t i = 0; i < MetadataLoaderKindCount(); ++i)
        kinds.emplace_back(MetadataLoaderKindAt(i));
    // Asking one past the last kind must give null rather than fail, and this is checked on each
    // call of the helper.
    EXPECT_EQ(MetadataLoaderKindAt(MetadataLoaderKindCount()), nullptr);
    return kinds;
}

// The registry is process-wide: every test leaves it empty.
class MetadataLoaderRegistryTest : public testing::Test {
protected:
    // A fatal failure in SetUp skips the test body, so leftovers from elsewhere are reported here
    // instead of confusing the checks.
    void SetUp() override { ASSERT_EQ(MetadataLoaderKindCount(), 0u); }
    // Registered records are locals of the test body and are gone by now, so their addresses must
    // not stay behind.
    void TearDown() override { MetadataLoaderKinds().clear(); }
};

} // namespace

TEST_F(MetadataLoaderRegistryTest, RecordLayoutIsSizeFirstAndFixed)
{
    // Two 4-byte numbers followed by six 8-byte pointers: 8 + 48 = 56. The offsets hold for a
    // 64-bit build, and moving a field would break callers compiled against the old layout.
    EXPECT_EQ(sizeof(MetadataLoaderRecord), 56u);
    EXPECT_EQ(offsetof(MetadataLoaderRecord, version), 4u);
    EXPECT_EQ(offsetof(MetadataLoaderRecord, formatName), 8u);
    EXPECT_EQ(offsetof(MetadataLoaderRecord, kind), 16u);
    EXPECT_EQ(offsetof(MetadataLoaderRecord, read), 24u);
    EXPECT_EQ(offsetof(MetadataLoaderRecord, readByPath), 32u);
    EXPECT_EQ(offsetof(MetadataLoaderRecord, encode), 40u);
    EXPECT_EQ(offsetof(MetadataLoaderRecord, freeBlock), 48u);
}

TEST_F(MetadataLoaderRegistryTest, FindsWithoutRegardToCase)
{
    auto exif = Loader(L"Exif", L"JPEG", 1);
    auto xmp = Loader(L"XMP", L"JPEG", 1);
    ASSERT_EQ(MetadataLoaderRegister(&exif), kErrNone);
    ASSERT_EQ(MetadataLoaderRegister(&xmp), kErrNone);
    EXPECT_EQ(MetadataLoaderFind(L"exif", L"jpeg"), &exif);
    EXPECT_EQ(MetadataLoaderFind(L"EXIF", L"Jpeg"), &exif);
    EXPECT_EQ(MetadataLoaderFind(L"xmp", L"JPEG"), &xmp);
    EXPECT_EQ(MetadataLoaderFind(L"IPTC", L"JPEG"), nullptr);
    EXPECT_EQ(MetadataLoaderFind(L"Exif", L"TIFF"), nullptr);
    EXPECT_EQ(MetadataLoaderFind(L"Exif", L""), nullptr);
    // Null and empty names are answered as not found, so callers need not check them first.
    EXPECT_EQ(MetadataLoaderFind(L"Exif", nullptr), nullptr);
    EXPECT_EQ(MetadataLoaderFind(nullptr, L"JPEG"), nullptr);
    EXPECT_TRUE(MetadataLoaderExists(L"eXiF"));
    EXPECT_FALSE(MetadataLoaderExists(L"IPTC"));
    EXPECT_FALSE(MetadataLoaderExists(nullptr));
}

// Only A-Z fold, also where the process runs in a UTF-8 locale (which folds the Kelvin
// sign to "k" and U+0130 to "i").
TEST_F(MetadataLoaderRegistryTest, NamesFoldOnlyAsciiLettersWhateverTheLocale)
{
    // Copied into a string because the next setlocale call may overwrite the text behind the
    // returned pointer.
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    auto exif = Loader(L"Exif", L"TIFF", 1);
    ASSERT_EQ(MetadataLoaderRegister(&exif), kErrNone);
    // A locale-aware comparison would fold U+0130 to "i" and find the record. The next check does
    // the same for the format name.
    EXPECT_EQ(MetadataLoaderFind(L"EX\u0130F", L"tiff"), nullptr);
    EXPECT_EQ(MetadataLoaderFind(L"exif", L"T\u0130FF"), nullptr);
    auto kelvin = Loader(L"\u212Aind", L"JPEG", 1);
    auto plain = Loader(L"kind", L"JPEG", 1);
    // The two kinds differ only in the Kelvin sign, so both must be filed side by side; folding it
    // to "k" would make the second a duplicate of the same version, which is not taken.
    ASSERT_EQ(MetadataLoaderRegister(&kelvin), kErrNone);
    ASSERT_EQ(MetadataLoaderRegister(&plain), kErrNone);
    EXPECT_EQ(MetadataLoaderFind(L"KIND", L"jpeg"), &plain);
    EXPECT_EQ(MetadataLoaderFind(L"\u212Aind", L"jpeg"), &kelvin);
    std::setlocale(LC_CTYPE, saved.c_str());
}

TEST_F(MetadataLoaderRegistryTest, OnlyAHigherVersionReplacesALoader)
{
    auto first = Loader(L"XMP", L"JPEG", 1);
    auto same = Loader(L"xmp", L"jpeg", 1);
    auto newer = Loader(L"XMP", L"JPEG", 2);
    auto older = Loader(L"XMP", L"JPEG", 1);
    // Versions compare as unsigned 32-bit numbers.
    auto highest = Loader(L"XMP", L"JPEG", 0x80000000u);
    // Version 1 stays against an equal version, gives way to 2, and does not come back when
    // another 1 is registered. As a signed number 0x80000000 would be negative and lose to 2.
    MetadataLoaderRegister(&first);
    MetadataLoaderRegister(&same);
    EXPECT_EQ(MetadataLoaderFind(L"XMP", L"JPEG"), &first);
    MetadataLoaderRegister(&newer);
    EXPECT_EQ(MetadataLoaderFind(L"XMP", L"JPEG"), &newer);
    MetadataLoaderRegister(&older);
    EXPECT_EQ(MetadataLoaderFind(L"XMP", L"JPEG"), &newer);
    MetadataLoaderRegister(&highest);
    EXPECT_EQ(MetadataLoaderFind(L"XMP", L"JPEG"), &highest);
}

TEST_F(MetadataLoaderRegistryTest, KindsEnumerateInCaseInsensitiveOrder)
{
    // Registered out of order and in mixed case. A plain comparison would put "exif" last, since
    // capitals sort before small letters. The later "EXIF" joins the existing kind instead of
    // adding a fourth entry.
    auto xmp = Loader(L"XMP", L"PDF", 1);
    auto exif = Loader(L"exif", L"TIFF", 1);
    auto iptc = Loader(L"IPTC", L"TIFF", 1);
    auto exifJpeg = Loader(L"EXIF", L"JPEG", 1);
    for (auto* record : {&xmp, &exif, &iptc, &exifJpeg})
        ASSERT_EQ(MetadataLoaderRegister(record), kErrNone);
    // A kind keeps the spelling of its first loader.
    EXPECT_EQ(Kinds(), (std::vector<std::wstring>{L"exif", L"IPTC", L"XMP"}));
}

TEST_F(MetadataLoaderRegistryTest, RemovingTheLastLoaderRemovesTheKind)
{
    auto exifJpeg = Loader(L"Exif", L"JPEG", 1);
    auto exifTiff = Loader(L"Exif", L"TIFF", 1);
    auto xmp = Loader(L"XMP", L"GIF", 1);
    auto stranger = Loader(L"Exif", L"JPEG", 1); // same names, never filed
    for (auto* record : {&exifJpeg, &exifTiff, &xmp})
        MetadataLoaderRegister(record);

    // Removal goes by address, not by names, and answers no error even when the record was never
    // filed. Only the lookup shows that the real one is still there.
    EXPECT_EQ(MetadataLoaderUnregister(&stranger), kErrNone);
    EXPECT_EQ(MetadataLoaderFind(L"Exif", L"JPEG"), &exifJpeg);

    EXPECT_EQ(MetadataLoaderUnregister(&exifJpeg), kErrNone);
    EXPECT_EQ(MetadataLoaderFind(L"Exif", L"JPEG"), nullptr);
    // The TIFF loader still holds the kind; it disappears once that one is removed too.
    EXPECT_TRUE(MetadataLoaderExists(L"Exif"));
    EXPECT_EQ(MetadataLoaderUnregister(&exifTiff), kErrNone);
    EXPECT_FALSE(MetadataLoaderExists(L"Exif"));
    EXPECT_EQ(Kinds(), (std::vector<std::wstring>{L"XMP"}));

    auto unknownKind = Loader(L"IPTC", L"JPEG", 1);
    EXPECT_EQ(MetadataLoaderUnregister(&unknownKind), kErrNone);
    EXPECT_EQ(Kinds(), (std::vector<std::wstring>{L"XMP"}));
}

TEST_F(MetadataLoaderRegistryTest, RecordsThatCannotBeFiledAreRefused)
{
    auto noKind = Loader(nullptr, L"JPEG", 1);
    auto noFormat = Loader(L"XMP", nullptr, 1);
    auto small = Loader(L"XMP", L"JPEG", 1);
    // 40 bytes ends where the encode field begins, so the last two function pointers would lie
    // outside the declared size.
    small.size = 40;
    EXPECT_EQ(MetadataLoaderRegister(nullptr), kErrParameterBad);
    EXPECT_EQ(MetadataLoaderRegister(&noKind), kErrParameterBad);
    EXPECT_EQ(MetadataLoaderRegister(&noFormat), kErrParameterBad);
    EXPECT_EQ(MetadataLoaderRegister(&small), kErrStructureTooSmall);
    EXPECT_EQ(MetadataLoaderUnregister(nullptr), kErrParameterBad);
    // A refused record must not leave an empty kind behind, so the count is checked after all the
    // attempts.
    EXPECT_EQ(MetadataLoaderKindCount(), 0u);
}
