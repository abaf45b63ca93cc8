// The fonts library alone: faces found by their own names only, metrics and placement in
// whole pixels, kerning at full strength, drawing into a line canvas, and private fonts
// that are refused when they add nothing.
#include "platform/fonts/FontCatalog.h"
#include "platform/fonts/FontFace.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// fontconfig's configuration lives until it is let go; the process lets it go at the end.
class FontsEnvironment : public ::testing::Environment {
public:
    void TearDown() override { fonts::Shutdown(); }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new FontsEnvironment);

using fonts::FontFace;
using fonts::FontOpenResult;
using fonts::FontRequest;

FontRequest Request(const wchar_t* face, int height, int quality = 4)
{
    FontRequest request;
    request.face = face;
    request.height = height;
    request.quality = quality;
    return request;
}

TEST(FontFace, OpensByFamilyOrFullNameNeverThroughAnAlias)
{
    struct Case {
        const wchar_t* face;
        FontOpenResult result;
    };
    const Case cases[] = {
        {L"DejaVu Sans", FontOpenResult::Opened},
        {L"DEJAVU SANS", FontOpenResult::Opened},
        {L"DejaVu Sans Bold", FontOpenResult::Opened},
        {L"Liberation Sans", FontOpenResult::Opened},
        {L"Arial", FontOpenResult::NotFound},
        {L"sans-serif", FontOpenResult::NotFound},
        {L"", FontOpenResult::NotFound},
    };
    for (const Case& c : cases) {
        std::unique_ptr<FontFace> font;
        EXPECT_EQ(FontFace::Open(Request(c.face, 12), font), c.result) << std::string(c.face, c.face + wcslen(c.face));
    }
}

TEST(FontFace, PlacementIsInWholePixelsWithFullStrengthKerning)
{
    std::unique_ptr<FontFace> font;
    ASSERT_EQ(FontFace::Open(Request(L"DejaVu Sans", 12), font), FontOpenResult::Opened);
    EXPECT_EQ(font->FaceName(), L"DejaVu Sans");
    EXPECT_TRUE(font->TrueType());
    EXPECT_EQ(font->Metrics().height, font->Metrics().ascent + font->Metrics().descent);
    const wchar_t text[] = L"AV";
    uint32_t glyphs[2];
    int advances[2];
    font->Place(text, 2, glyphs, advances);
    EXPECT_NE(glyphs[0], 0u);
    EXPECT_GT(advances[0], 0);
    // -131 font units at 12 pixels of a 2048-unit em: -0.77, one pixel.
    ASSERT_TRUE(font->HasKerning());
    EXPECT_EQ(font->Kerning(L'A', L'V'), -1);
    int a = 0, c = 0;
    EXPECT_TRUE(font->AbcWidths(L'H', a, c));
    EXPECT_EQ(a, 1);
}

TEST(FontFace, DrawsLightAndDarkText)
{
    for (bool light : {true, false}) {
        std::unique_ptr<FontFace> font;
        ASSERT_EQ(FontFace::Open(Request(L"DejaVu Sans", 20), font), FontOpenResult::Opened);
        const int width = 40, height = font->Metrics().height;
        std::vector<uint8_t> pixels(size_t(width) * height * 4, light ? 0 : 255);
        fonts::LineCanvas canvas{pixels.data(), width, height, width * 4, light};
        uint32_t glyph = 0;
        int advance = 0;
        font->Place(L"H", 1, &glyph, &advance);
        // Drawn partly off the canvas on both sides: clipped, never written outside.
        font->Draw(canvas, -5, -3, &glyph, &advance, 1);
        font->Draw(canvas, width - 4, 0, &glyph, &advance, 1);
        int ink = 0;
        for (uint8_t b : pixels)
            ink += light ? b == 255 : b == 0;
        EXPECT_GT(ink, 0);
    }
}

TEST(FontCatalog, PrivateFontsThatAddNothingAreRefused)
{
    EXPECT_FALSE(fonts::AddPrivateFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")); // the system has it
    EXPECT_FALSE(fonts::AddPrivateFont("/no/such/font.ttf"));
    EXPECT_FALSE(fonts::AddPrivateFont("/no/such/metrics.pfm")); // no outlines of its own
    std::vector<std::wstring> names;
    fonts::ListFaces([&](const std::wstring& name) { names.push_back(name); });
    EXPECT_FALSE(names.empty());
    for (size_t i = 1; i < names.size(); ++i)
        EXPECT_NE(names[i - 1], names[i]);
}

} // namespace
