// One opened font, in the terms of the text engine that uses it: a face found by name,
// weight and slant at a character height in pixels, its text metrics, glyph placement
// (glyph indexes, whole-pixel advances, A and C widths, kerning pairs) and the drawing of
// a run of glyphs into a line canvas. FreeType draws the glyphs; nothing of it shows here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace fonts {

// What the caller asks for. height is the character height (the em) in pixels;
// escapement turns the baseline counter-clockwise by that many degrees.
struct FontRequest {
    std::wstring face;
    int weight = 400;
    bool italic = false;
    bool underline = false;
    bool strikeout = false;
    int height = 12;
    int escapement = 0;
    int quality = 3; // 3 monochrome, 4 grey anti-aliased, 5 LCD
};

// Why a font did not open.
enum class FontOpenResult {
    Opened,
    NotFound,  // no face answers to the name (an alias or substitute does not count)
    NotVector, // the face has no outlines
    Failed,    // the font file could not be read
};

struct TextMetrics {
    int ascent = 0;
    int descent = 0;
    int height = 0; // ascent + descent
    int aveCharWidth = 0;
    int maxCharWidth = 0;
    int weight = 400;
    int italic = 0;
    int underlined = 0;
    int struckOut = 0;
    int overhang = 0;
};

// A 32-bit line buffer, blue, green, red and a spare byte per pixel, top row first. Light
// text is drawn white on black, dark text black on white; the caller fills the background.
struct LineCanvas {
    uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    ptrdiff_t rowBytes = 0;
    bool lightText = false;
};

class FontFace {
public:
    ~FontFace();
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    static FontOpenResult Open(const FontRequest& request, std::unique_ptr<FontFace>& out);
    // The first face of a font file, whatever its name (request.face is not read).
    static FontOpenResult OpenFile(const std::string& path, const FontRequest& request, std::unique_ptr<FontFace>& out);

    // The family name of the face opened.
    const std::wstring& FaceName() const;
    const TextMetrics& Metrics() const;
    // A font with glyph indexes of its own (TrueType and OpenType outlines).
    bool TrueType() const;

    // Glyph index and whole-pixel advance of each character (index 0 where the font has
    // no glyph for it).
    void Place(const wchar_t* text, size_t count, uint32_t* glyphs, int* advances) const;
    // The A width (blank before the ink) and C width (blank after it, negative when the
    // ink passes the advance) of a character; false when the glyph cannot be loaded.
    bool AbcWidths(wchar_t character, int& a, int& c) const;
    // Whether the font has kerning pairs, and the amount of one pair in whole pixels.
    bool HasKerning() const;
    int Kerning(wchar_t first, wchar_t second) const;

    // Draws the glyphs with the given advances; (x, y) is the top-left corner of the
    // first character cell before the escapement turns it.
    void Draw(LineCanvas& canvas, int x, int y, const uint32_t* glyphs, const int* advances, size_t count) const;

    struct Impl;

private:
    explicit FontFace(std::unique_ptr<Impl> impl);
    static FontOpenResult OpenFound(const FontRequest& request, const std::string& path, int index,
                                    const std::string& metrics, const std::wstring& family, int weight, bool italic,
                                    std::unique_ptr<FontFace>& out);
    std::unique_ptr<Impl> m_impl;
};

} // namespace fonts
