/*
 * Opens fonts by face name or by file path, measures characters and draws glyph runs into a line
 * canvas. Opening by name goes through a table of earlier fontconfig matches, then both ways build
 * an Impl around a FreeType library and face of its own. Measuring fills a cache per character,
 * and drawing takes glyph images from a second cache, or renders them anew when the baseline is
 * turned, and blends them into the canvas. Both caches and the face's one glyph slot are shared by
 * the const methods without a lock, so a font serves one thread at a time.
 */
#include "platform/fonts/FontFace.h"

#include "platform/fonts/FontSystem.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H
#include FT_LCD_FILTER_H
#include FT_BITMAP_H

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <map>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace fonts {

namespace {

using namespace detail;

// Names that agree in their first 32 characters count as the same face, whatever follows.
constexpr size_t kFaceNameCompared = 32;
constexpr double kPi = 3.14159265358979;

// Ignores case through towlower, which follows the C locale in force: "DejaVu Sans" equals "dejavu
// sans".
bool SameFaceName(const std::wstring& a, const std::wstring& b)
{
    const std::wstring x = a.substr(0, kFaceNameCompared), y = b.substr(0, kFaceNameCompared);
    // Compared after the cut, so a short name must match in full: "DejaVu" does not answer for
    // "DejaVu Sans".
    if (x.size() != y.size())
        return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (std::towlower(static_cast<wint_t>(x[i])) != std::towlower(static_cast<wint_t>(y[i])))
            return false;
    return true;
}

// Whether one of the font's family or full names is the requested face.
bool AnswersTo(FcPattern* font, const std::wstring& face, std::wstring* family)
{
    FcChar8* value = nullptr;
    // A font can carry several names of each kind, for example one per language. The index runs up
    // until fontconfig reports no further value.
    for (const char* object : {FC_FAMILY, FC_FULLNAME})
        for (int i = 0; FcPatternGetString(font, object, i, &value) == FcResultMatch; ++i)
            if (SameFaceName(Wide(reinterpret_cast<char*>(value)), face)) {
                // The first family name is handed back even when a full name or a later family
                // name matched. Without a match, family keeps what it held.
                if (FcPatternGetString(font, FC_FAMILY, 0, &value) == FcResultMatch)
                    *family = Wide(reinterpret_cast<char*>(value));
                return true;
            }
    return false;
}

using PatternHolder = std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)>;

// The best font of the family by weight and slant; null when fontconfig would hand out a
// substitute or alias instead.
PatternHolder MatchFamily(FcConfig* config, const FontRequest& request, std::wstring* family)
{
    PatternHolder pattern(FcPatternCreate(), FcPatternDestroy);
    const std::string face = Utf8(request.face);
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(face.c_str()));
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, FcWeightFromOpenType(request.weight));
    FcPatternAddInteger(pattern.get(), FC_SLANT, request.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    // The configuration's rules and then the defaults must be applied before FcFontMatch, which
    // expects a completed pattern.
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    PatternHolder match(FcFontMatch(config, pattern.get(), &result), FcPatternDestroy);
    // FcFontMatch answers with the nearest font it has, even for an unknown name, so only this
    // name check tells a real hit from a substitute.
    if (match && AnswersTo(match.get(), request.face, family))
        return match;
    return PatternHolder(nullptr, FcPatternDestroy);
}

// A font whose full name is the face ("DejaVu Sans Bold"), as the face list names them.
PatternHolder MatchFullName(FcConfig* config, const FontRequest& request, std::wstring* family)
{
    // An empty pattern sets no condition, so the listing holds every font of the configuration.
    PatternHolder all(FcPatternCreate(), FcPatternDestroy);
    // Listed patterns carry only the properties named here. MatchFont reads the file, index,
    // outline flags, weight and slant from them, so a property it starts to read must be added
    // here too.
    std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> objects(
        FcObjectSetBuild(FC_FAMILY, FC_FULLNAME, FC_FILE, FC_INDEX, FC_SCALABLE, FC_OUTLINE, FC_WEIGHT, FC_SLANT,
                         nullptr),
        FcObjectSetDestroy);
    FcFontSet* set = FcFontList(config, all.get(), objects.get());
    PatternHolder found(nullptr, FcPatternDestroy);
    FcChar8* value = nullptr;
    // The first font with the name wins. The requested weight and slant are not looked at, as the
    // full name already implies a style.
    for (int i = 0; set && i < set->nfont && !found; ++i)
        for (int n = 0; !found && FcPatternGetString(set->fonts[i], FC_FULLNAME, n, &value) == FcResultMatch; ++n)
            if (SameFaceName(Wide(reinterpret_cast<char*>(value)), request.face)) {
                // The set owns its patterns and is destroyed below; the extra reference keeps the
                // found one alive for the caller.
                FcPatternReference(set->fonts[i]);
                found.reset(set->fonts[i]);
                AnswersTo(found.get(), request.face, family);
            }
    if (set)
        FcFontSetDestroy(set);
    return found;
}

// What OpenFound needs to open a match. The weight is on the OpenType scale (400 regular, 700
// bold), not on fontconfig's own, and an empty metrics path means nothing to attach.
struct FontFile {
    std::string path;
    std::string metrics;
    int index = 0;
    int weight = 400;
    bool italic = false;
    std::wstring family;
};

FontOpenResult MatchFont(FcConfig* config, const FontRequest& request, FontFile& file);

// What a face, weight and slant matched, kept while the configuration stays the same: a
// match costs more than laying out a line.
struct MatchKey {
    // Only what steers the match is part of the key; height, quality and escapement do not change
    // which file is found. The face is kept as spelled, so two spellings that differ in case take
    // two entries.
    std::wstring face;
    int weight;
    bool italic;
    bool operator<(const MatchKey& other) const
    {
        return std::tie(face, weight, italic) < std::tie(other.face, other.weight, other.italic);
    }
};

// Holds the configuration lock from the generation check to the insertion, which guards the static
// table as well as fontconfig. Failures are remembered like hits, so asking again for an absent
// face costs one lookup.
FontOpenResult FindFont(const FontRequest& request, FontFile& file)
{
    constexpr size_t kKeptMatches = 256;
    static std::map<MatchKey, std::pair<FontOpenResult, FontFile>> matches;
    static uint64_t matchedGeneration = 0;
    std::lock_guard guard(ConfigLock());
    // A changed configuration makes each kept path doubtful, so the whole table goes. The same
    // happens at 256 entries, which bounds its size without tracking which entries are old.
    if (matchedGeneration != ConfigGeneration() || matches.size() >= kKeptMatches) {
        matches.clear();
        matchedGeneration = ConfigGeneration();
    }
    const MatchKey key{request.face, request.weight, request.italic};
    if (auto found = matches.find(key); found != matches.end()) {
        file = found->second.second;
        return found->second.first;
    }
    const FontOpenResult result = MatchFont(Config(), request, file);
    matches.emplace(key, std::pair{result, file});
    return result;
}

// Tries the family name first and the full name second, then fills file from the winner. The
// caller holds the configuration lock, and file counts only when the answer is Opened.
FontOpenResult MatchFont(FcConfig* config, const FontRequest& request, FontFile& file)
{
    if (!config || request.face.empty())
        return FontOpenResult::NotFound;
    PatternHolder font = MatchFamily(config, request, &file.family);
    if (!font)
        font = MatchFullName(config, request, &file.family);
    if (!font)
        return FontOpenResult::NotFound;
    // Both start false, so a font that does not state the property is refused as having no
    // outlines.
    FcBool scalable = FcFalse, outline = FcFalse;
    FcPatternGetBool(font.get(), FC_SCALABLE, 0, &scalable);
    FcPatternGetBool(font.get(), FC_OUTLINE, 0, &outline);
    if (!scalable || !outline)
        return FontOpenResult::NotVector;
    FcChar8* path = nullptr;
    if (FcPatternGetString(font.get(), FC_FILE, 0, &path) != FcResultMatch)
        return FontOpenResult::Failed;
    // The path belongs to the pattern, which is released on return, so it is copied here.
    file.path = reinterpret_cast<char*>(path);
    file.metrics = AttachedMetrics(file.path);
    FcPatternGetInteger(font.get(), FC_INDEX, 0, &file.index);
    // Stand when the font gives no weight or slant. FC_WEIGHT_REGULAR (80) becomes 400 in the
    // conversion below.
    int weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN;
    FcPatternGetInteger(font.get(), FC_WEIGHT, 0, &weight);
    FcPatternGetInteger(font.get(), FC_SLANT, 0, &slant);
    file.weight = FcWeightToOpenType(weight);
    // Oblique counts as italic too, so such a face is not slanted a second time.
    file.italic = slant != FC_SLANT_ROMAN;
    return FontOpenResult::Opened;
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
int Round(double value) { return static_cast<int>(std::lround(value)); }
// From FreeType's 26.6 fixed point, 64 units to the pixel: 96 is 1.5 pixels and gives 2.
int Pixels(FT_Pos value) { return static_cast<int>(std::lround(static_cast<double>(value) / 64.0)); }

// One glyph drawn upright, as coverage (one byte, or three for LCD) per pixel.
struct GlyphImage {
    // left runs from the pen to the first column, top from the baseline up to the first row. Rows
    // are packed without padding, width * channels bytes each.
    int left = 0, top = 0, width = 0, rows = 0, channels = 1;
    std::vector<uint8_t> coverage;
};

// When loaded stays false the glyph could not be loaded, and the advance and both widths are zero.
struct CharInfo {
    uint32_t glyph = 0;
    int advance = 0;
    bool loaded = false;
    int a = 0, c = 0;
};

} // namespace

// The state behind one font. Each has its own FreeType library, so the LCD filter set for one font
// does not reach another.
struct FontFace::Impl {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    FontRequest request;
    TextMetrics metrics;
    std::wstring faceName;
    bool embolden = false;
    bool oblique = false;
    // Sine and cosine of the escapement. A sine of exactly zero marks upright text, which Render
    // and Draw test for.
    double sine = 0, cosine = 1;
    // Elements of an unordered_map stay in place when it grows, so the references and pointers
    // given out by Char and Upright outlast later insertions.
    mutable std::unordered_map<wchar_t, CharInfo> chars;
    mutable std::unordered_map<uint32_t, GlyphImage> images;

    ~Impl()
    {
        // The face goes before its library, since FT_Done_FreeType also frees the faces still open
        // in it. Either may be null when opening stopped halfway.
        if (face)
            FT_Done_Face(face);
        if (library)
            FT_Done_FreeType(library);
    }

    // Loads the glyph hinted at the size, with the weight and slant the face lacks.
    bool Load(uint32_t glyph) const
    {
        // Embedded bitmaps are passed over so that the slot holds an outline to slant, embolden
        // and turn. The hinting target is the same for all qualities, so advances do not depend on
        // the quality.
        if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_NORMAL) != 0)
            return false;
        if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
            return false;
        if (oblique)
            FT_GlyphSlot_Oblique(face->glyph);
        // Emboldening also widens the slot's advance and metrics, so whoever measures must do it
        // after this step.
        if (embolden)
            FT_GlyphSlot_Embolden(face->glyph);
        return true;
    }

    // Measures a character once and keeps the result. The entry is inserted before loading, so a
    // failed glyph is kept as well and not tried again.
    const CharInfo& Char(wchar_t character) const
    {
        auto [entry, added] = chars.try_emplace(character);
        CharInfo& info = entry->second;
        if (!added)
            return info;
        info.glyph = FT_Get_Char_Index(face, static_cast<FT_ULong>(character));
        if (!Load(info.glyph))
            return info;
        const FT_Glyph_Metrics& m = face->glyph->metrics;
        info.loaded = true;
        info.advance = Pixels(face->glyph->advance.x);
        // A glyph without ink, such as a space, keeps A and C at zero.
        if (m.width > 0) {
            // The ink box is widened to whole pixels so that A + B + C equals the advance. With a
            // bearing of 70, a width of 500 and an advance of 10 pixels, A is floor(1.09) = 1, B
            // is ceil(8.91) - 1 = 8 and C is 1.
            info.a = static_cast<int>(std::floor(m.horiBearingX / 64.0));
            const int b = static_cast<int>(std::ceil((m.horiBearingX + m.width) / 64.0)) - info.a;
            info.c = info.advance - info.a - b;
        }
        return info;
    }

    // Any quality other than 4 and 5 draws monochrome.
    FT_Render_Mode Mode() const
    {
        return request.quality == 5   ? FT_RENDER_MODE_LCD
               : request.quality == 4 ? FT_RENDER_MODE_NORMAL
                                      : FT_RENDER_MODE_MONO;
    }

    // The rendered slot as coverage bytes.
    static void Capture(const FT_GlyphSlot slot, GlyphImage& image)
    {
        // The bitmap lives in the glyph slot and is lost at the next load, hence the copy.
        const FT_Bitmap& bitmap = slot->bitmap;
        image.left = slot->bitmap_left;
        image.top = slot->bitmap_top;
        image.channels = bitmap.pixel_mode == FT_PIXEL_MODE_LCD ? 3 : 1;
        // An LCD bitmap counts subpixels in its width: 30 columns are 10 pixels.
        image.width = static_cast<int>(bitmap.width) / image.channels;
        image.rows = static_cast<int>(bitmap.rows);
        const size_t rowBytes = static_cast<size_t>(image.width) * image.channels;
        image.coverage.assign(rowBytes * image.rows, 0);
        for (int y = 0; y < image.rows; ++y) {
            // Rows are stepped by pitch, which may include padding, while the copy is packed. In a
            // monochrome row the highest bit is the leftmost pixel: x = 10 reads byte 1, bit 5.
            const uint8_t* row = bitmap.buffer + static_cast<ptrdiff_t>(y) * bitmap.pitch;
            uint8_t* out = image.coverage.data() + y * rowBytes;
            for (size_t x = 0; x < rowBytes; ++x)
                out[x] = bitmap.pixel_mode == FT_PIXEL_MODE_MONO ? ((row[x >> 3] >> (7 - (x & 7))) & 1) * 255 : row[x];
        }
    }

    // Renders the loaded outline turned by the escapement and moved by the pen's fraction.
    bool Render(double fractionX, double fractionY, GlyphImage& image) const
    {
        // Works on the slot's outline in place and leaves a bitmap there, so each Render needs a
        // fresh Load before it.
        FT_Outline& outline = face->glyph->outline;
        if (sine != 0) {
            // A counter-clockwise turn in 16.16 fixed point, with y pointing up: at 90 degrees the
            // point (64, 0) goes to (0, 64).
            FT_Matrix turn{static_cast<FT_Fixed>(cosine * 65536), static_cast<FT_Fixed>(-sine * 65536),
                           static_cast<FT_Fixed>(sine * 65536), static_cast<FT_Fixed>(cosine * 65536)};
            FT_Outline_Transform(&outline, &turn);
        }
        // Moved after the turn, as the fraction is measured along the canvas axes. y changes sign
        // because the canvas counts downwards: half a pixel becomes 32 units in x and -32 in y.
        FT_Outline_Translate(&outline, static_cast<FT_Pos>(fractionX * 64), static_cast<FT_Pos>(-fractionY * 64));
        if (FT_Render_Glyph(face->glyph, Mode()) != 0)
            return false;
        Capture(face->glyph, image);
        return true;
    }

    // Upright glyphs are kept for the font's life, text sizes' glyphs only: a few large
    // ones would hold more memory than rendering them again costs.
    const GlyphImage* Upright(uint32_t glyph, GlyphImage& uncached) const
    {
        constexpr size_t kCachedBytes = 16384;
        auto found = images.find(glyph);
        if (found != images.end())
            return &found->second;
        // Meant for a sine of zero only; otherwise the kept image would be a turned one. On
        // failure nothing is kept.
        if (!Load(glyph) || !Render(0, 0, uncached))
            return nullptr;
        // The result then points to the caller's own image, which must live until it is blitted. A
        // grey glyph of 128 by 128 pixels is exactly 16384 bytes and is still kept.
        if (uncached.coverage.size() > kCachedBytes)
            return &uncached;
        return &images.emplace(glyph, std::move(uncached)).first->second;
    }

    // Blends the image at the pen's pixel and clips it to the canvas on all four sides. With the
    // pen on row 20 and a top of 9, the first image row lands on row 11; a y0 of -3 skips three
    // rows.
    void Blit(LineCanvas& canvas, const GlyphImage& image, int originX, int originY) const
    {
        const int x0 = originX + image.left, y0 = originY - image.top;
        for (int y = std::max(0, -y0); y < image.rows && y0 + y < canvas.height; ++y) {
            uint8_t* row = canvas.pixels + (y0 + y) * canvas.rowBytes;
            const uint8_t* in = image.coverage.data() + static_cast<size_t>(y) * image.width * image.channels;
            for (int x = std::max(0, -x0); x < image.width && x0 + x < canvas.width; ++x) {
                uint8_t* pixel = row + 4 * (x0 + x);
                for (int channel = 0; channel < 3; ++channel) {
                    // LCD coverage comes red first; the canvas keeps blue first.
                    const uint8_t c = image.channels == 3 ? in[3 * x + 2 - channel] : in[x];
                    // Taking the stronger ink lets overlapping glyphs join instead of erasing each
                    // other. Dark text with coverage 200 turns a white 255 into 55. The fourth
                    // byte is left alone.
                    pixel[channel] = canvas.lightText ? std::max(pixel[channel], c)
                                                      : std::min<uint8_t>(pixel[channel], uint8_t(255 - c));
                }
            }
        }
    }

    // A bar along the baseline from the pen start over the run's length (underline,
    // strikeout): top is its upper edge above the baseline, in pixels.
    void Bar(LineCanvas& canvas, double penX, double penY, int length, double top, double thickness) const
    {
        FT_Outline outline;
        // FT_Outline_New comes last in the test, so an early return has nothing to release.
        if (length <= 0 || thickness <= 0 || FT_Outline_New(library, 4, 1, &outline) != 0)
            return;
        const double corners[4][2] = {
            {0, top}, {0, top - thickness}, {double(length), top - thickness}, {double(length), top}};
        for (int i = 0; i < 4; ++i) {
            const double x = corners[i][0] * cosine - corners[i][1] * sine;
            const double y = corners[i][0] * sine + corners[i][1] * cosine;
            // Only the pen's fraction enters the outline; its whole pixels are given to Blit
            // below.
            outline.points[i] = {static_cast<FT_Pos>((x + penX - std::floor(penX)) * 64),
                                 static_cast<FT_Pos>((y - (penY - std::floor(penY))) * 64)};
            outline.tags[i] = FT_CURVE_TAG_ON;
        }
        // A contour is stored as the index of its last point.
        outline.contours[0] = 3;
        FT_BBox box;
        FT_Outline_Get_CBox(&outline, &box);
        const int left = static_cast<int>(std::floor(box.xMin / 64.0)),
                  bottom = static_cast<int>(std::floor(box.yMin / 64.0));
        GlyphImage image;
        image.width = static_cast<int>(std::ceil(box.xMax / 64.0)) - left;
        image.rows = static_cast<int>(std::ceil(box.yMax / 64.0)) - bottom;
        // Bars of more than about four times the canvas area are left out before memory is taken
        // for them. The product is made in 64 bits so that it cannot overflow.
        if (image.width > 0 && image.rows > 0 &&
            int64_t(image.width) * image.rows <= int64_t(canvas.width + 1) * (canvas.height + 1) * 4) {
            image.coverage.assign(static_cast<size_t>(image.width) * image.rows, 0);
            // Brings the box's lower-left corner to the origin, where the bitmap starts.
            FT_Outline_Translate(&outline, -left * 64, -bottom * 64);
            FT_Bitmap bitmap;
            FT_Bitmap_Init(&bitmap);
            bitmap.width = static_cast<unsigned>(image.width);
            bitmap.rows = static_cast<unsigned>(image.rows);
            bitmap.pitch = image.width;
            // The bitmap borrows the coverage buffer, so it is not released through FreeType.
            bitmap.buffer = image.coverage.data();
            bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
            bitmap.num_grays = 256;
            FT_Outline_Get_Bitmap(library, &outline, &bitmap);
            // Makes the bar as hard-edged as monochrome glyphs.
            if (request.quality == 3)
                for (uint8_t& c : image.coverage)
                    c = c >= 128 ? 255 : 0;
            image.left = left;
            image.top = bottom + image.rows;
            Blit(canvas, image, static_cast<int>(std::floor(penX)), static_cast<int>(std::floor(penY)));
        }
        FT_Outline_Done(library, &outline);
    }
};

namespace {

// weight and italic describe the face itself, before any synthesis. embolden must be decided
// already, since it chooses the reported weight.
void FillMetrics(FontFace::Impl& font, int weight, bool italic)
{
    FT_Face face = font.face;
    // Pixels per font unit: at height 16 with 2048 units to the em, a Windows ascent of 1900 is
    // 14.84 and gives 15.
    const double scale = double(font.request.height) / face->units_per_EM;
    TextMetrics& m = font.metrics;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    // FreeType marks an absent OS/2 table with version 0xFFFF. Without usable Windows values the
    // face's general ones serve, where the descender is negative below the baseline, and half the
    // widest advance stands for the average.
    if (os2 && os2->version != 0xFFFF && os2->usWinAscent + os2->usWinDescent > 0) {
        m.ascent = Round(os2->usWinAscent * scale);
        m.descent = Round(os2->usWinDescent * scale);
        m.aveCharWidth = Round(os2->xAvgCharWidth * scale);
    } else {
        m.ascent = Round(face->ascender * scale);
        m.descent = Round(-face->descender * scale);
        m.aveCharWidth = Round(face->max_advance_width * scale / 2);
    }
    m.maxCharWidth = Round((face->bbox.xMax - face->bbox.xMin) * scale);
    // A crafted font's tables may claim any size; no metric goes past what a raster holds.
    constexpr int kMetricLimit = 1 << 20;
    for (int* value : {&m.ascent, &m.descent, &m.aveCharWidth, &m.maxCharWidth})
        *value = std::clamp(*value, -kMetricLimit, kMetricLimit);
    // Summed after the limits, so it stays ascent + descent and cannot overflow.
    m.height = m.ascent + m.descent;
    m.weight = font.embolden ? font.request.weight : weight;
    m.italic = font.request.italic || italic;
    m.underlined = font.request.underline;
    m.struckOut = font.request.strikeout;
    m.overhang = 0;
}

} // namespace

FontFace::FontFace(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl to delete it.
FontFace::~FontFace() = default;

FontOpenResult FontFace::Open(const FontRequest& request, std::unique_ptr<FontFace>& out)
{
    out.reset();
    FontFile file;
    const FontOpenResult found = FindFont(request, file);
    if (found != FontOpenResult::Opened)
        return found;
    return OpenFound(request, file.path, file.index, file.metrics, file.family, file.weight, file.italic, out);
}

// An empty family and a weight of -1 tell OpenFound to ask the file itself.
FontOpenResult FontFace::OpenFile(const std::string& path, const FontRequest& request, std::unique_ptr<FontFace>& out)
{
    out.reset();
    return OpenFound(request, path, 0, std::string(), std::wstring(), -1, false, out);
}

// Builds the Impl step by step; any early return destroys it, which releases whatever was opened
// so far, and out stays null.
FontOpenResult FontFace::OpenFound(const FontRequest& request, const std::string& path, int index,
                                   const std::string& metrics, const std::wstring& family, int weight, bool italic,
                                   std::unique_ptr<FontFace>& out)
{
    auto impl = std::make_unique<Impl>();
    impl->request = request;
    if (FT_Init_FreeType(&impl->library) != 0)
        return FontOpenResult::Failed;
    if (FT_New_Face(impl->library, path.c_str(), index, &impl->face) != 0)
        return FontOpenResult::Failed;
    FT_Face face = impl->face;
    if (!metrics.empty())
        FT_Attach_File(face, metrics.c_str());
    if (!FT_IS_SCALABLE(face))
        return FontOpenResult::NotVector;
    // units_per_EM divides in all later scaling, so zero is refused here.
    if (face->units_per_EM == 0 || FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(request.height)) != 0)
        return FontOpenResult::Failed;
    if (request.quality == 5)
        FT_Library_SetLcdFilter(impl->library, FT_LCD_FILTER_DEFAULT);
    // A file opened by path says its own family, weight and slant.
    impl->faceName = family.empty() ? Wide(face->family_name) : family;
    if (weight < 0) {
        const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        weight =
            os2 && os2->version != 0xFFFF ? os2->usWeightClass : (face->style_flags & FT_STYLE_FLAG_BOLD ? 700 : 400);
        italic = face->style_flags & FT_STYLE_FLAG_ITALIC;
    }
    // Synthesis only fills a gap: asking for 700 from a 400 face emboldens it, while a face of 600
    // or more is left as it is.
    impl->embolden = request.weight >= 600 && weight < 600 && !(face->style_flags & FT_STYLE_FLAG_BOLD);
    impl->oblique = request.italic && !italic && !(face->style_flags & FT_STYLE_FLAG_ITALIC);
    // A half turn gives a sine near 3e-15, not zero, so it takes the turned path in Draw as it
    // should.
    if (request.escapement != 0) {
        const double radians = request.escapement * kPi / 180;
        impl->sine = std::sin(radians);
        impl->cosine = std::cos(radians);
    }
    FillMetrics(*impl, weight, italic);
    out.reset(new FontFace(std::move(impl)));
    return FontOpenResult::Opened;
}

const std::wstring& FontFace::FaceName() const { return m_impl->faceName; }
const TextMetrics& FontFace::Metrics() const { return m_impl->metrics; }
bool FontFace::TrueType() const { return FT_IS_SFNT(m_impl->face); }
bool FontFace::HasKerning() const { return FT_HAS_KERNING(m_impl->face); }

void FontFace::Place(const wchar_t* text, size_t count, uint32_t* glyphs, int* advances) const
{
    for (size_t i = 0; i < count; ++i) {
        const CharInfo& info = m_impl->Char(text[i]);
        glyphs[i] = info.glyph;
        advances[i] = info.advance;
    }
}

// Both widths are written even when the answer is false; they are zero then.
bool FontFace::AbcWidths(wchar_t character, int& a, int& c) const
{
    const CharInfo& info = m_impl->Char(character);
    a = info.a;
    c = info.c;
    return info.loaded;
}

int FontFace::Kerning(wchar_t first, wchar_t second) const
{
    FT_Vector amount{0, 0};
    const uint32_t left = m_impl->Char(first).glyph, right = m_impl->Char(second).glyph;
    // Font units scaled to the size and rounded, as the pair tables give them; FreeType's
    // own fitting damps pairs below 25 pixels.
    if (FT_Get_Kerning(m_impl->face, left, right, FT_KERNING_UNSCALED, &amount) != 0)
        return 0;
    // A pair of -150 units at height 16 and 2048 units to the em is -1.17 and gives -1.
    return Round(double(amount.x) * m_impl->request.height / m_impl->face->units_per_EM);
}

void FontFace::Draw(LineCanvas& canvas, int x, int y, const uint32_t* glyphs, const int* advances, size_t count) const
{
    const Impl& font = *m_impl;
    const int ascent = font.metrics.ascent;
    // The pen starts on the baseline below the cell's top-left corner, turned with it.
    const double startX = x + ascent * font.sine, startY = y + ascent * font.cosine;
    int run = 0;
    // The advance is added before i moves on, and also after the continue below.
    for (size_t i = 0; i < count; run += advances[i], ++i) {
        const double penX = startX + run * font.cosine, penY = startY - run * font.sine;
        // Without a turn the pen stays on whole pixels, so one kept image fits each position.
        // Turned glyphs depend on the pen's fraction and are rendered each time.
        if (font.sine == 0) {
            GlyphImage uncached;
            if (const GlyphImage* image = font.Upright(glyphs[i], uncached))
                font.Blit(canvas, *image, static_cast<int>(penX), static_cast<int>(penY));
            continue;
        }
        GlyphImage image;
        if (font.Load(glyphs[i]) && font.Render(penX - std::floor(penX), penY - std::floor(penY), image))
            font.Blit(canvas, image, static_cast<int>(std::floor(penX)), static_cast<int>(std::floor(penY)));
    }
    const FT_Face face = font.face;
    const double scale = double(font.request.height) / face->units_per_EM;
    // The bar covers the sum of the advances passed in, not the ink, and is at least one pixel
    // thick.
    if (font.request.underline) {
        const double thickness = std::max(1.0, std::round(face->underline_thickness * scale));
        font.Bar(canvas, startX, startY, run, std::round(face->underline_position * scale), thickness);
    }
    if (font.request.strikeout) {
        const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        // Without an OS/2 table the size falls back to a fourteenth of the height (2 pixels at
        // 28).
        const double size = os2 && os2->version != 0xFFFF ? os2->yStrikeoutSize * scale : font.request.height / 14.0;
        const double position = os2 && os2->version != 0xFFFF ? os2->yStrikeoutPosition * scale : ascent / 3.0;
        font.Bar(canvas, startX, startY, run, std::round(position + size), std::max(1.0, std::round(size)));
    }
}

} // namespace fonts
