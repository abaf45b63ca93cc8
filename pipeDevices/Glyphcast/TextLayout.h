// The text engine: the state of one rendering or measuring call, line breaking,
// measuring with spacing, kerning pairs and the first and last glyphs' overhangs,
// placement of the lines, and the coverage mask the drawn lines add up to.
#pragma once

#include "platform/fonts/FontFace.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace glyphcast {

// What a measured run hands back: each character's glyph and advance, and with carets
// where each character's ink starts (one more entry: the run's end).
struct GlyphRun {
    std::vector<uint32_t> glyphs;
    std::vector<int> advances;
    std::vector<int> carets;
};

// A coverage mask (one byte per pixel, 0 no ink to 255) or, for a line, the 32-bit line
// canvas; both are raster memory owned by the caller.
struct Coverage {
    uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    ptrdiff_t rowBytes = 0;
};

enum Justification { kJustifyLeft = 0, kJustifyCenter = 1, kJustifyRight = 2, kJustifyJustified = 3 };

struct TextLayout {
    PipeContext* context = nullptr;
    int justify = kJustifyCenter;
    double line = 1.5;
    int kern = 0;
    const wchar_t* text = nullptr;
    std::unique_ptr<fonts::FontFace> font;
    int spacing = 0;
    double dpi = 72.0;
    double angle = 0;
    double escapement = 0;
    double radians = 0;
    double sine = 0, cosine = 0;
    int wrap = 0;
    int fontHeight = 20;
    int smooth = 0;
    int clearType = 0;
    int fitText = 0;
    int lineAdvance = 0;
    int overhang = 0;
    int append = 0;
    int factor = 1;
    int trueType = 0;
    // The line canvas the drawing pass draws each line into, big enough for any line.
    Coverage canvas;

    // Reads Size, Font and Style and opens the font at the layout's factor, escapement and
    // quality.
    int OpenFont();
};

// The parameters of the command, read through the PipeCmd suite.
int ParamInt(PipeContext* context, const wchar_t* name);
double ParamFloat(PipeContext* context, const wchar_t* name);
bool ParamBool(PipeContext* context, const wchar_t* name);
bool ParamGiven(PipeContext* context, const wchar_t* name);
const wchar_t* ParamText(PipeContext* context, const wchar_t* name);

// The face the Font parameter names, or the configured default face.
std::wstring DefaultFaceName();

void MeasureRun(TextLayout& layout, const wchar_t* text, int count, int size[2], int* originX, GlyphRun* results,
                bool carets);

const wchar_t* BreakLine(TextLayout& layout, const wchar_t* position, std::wstring& line, int& wrapWidth, int size[2],
                         GlyphRun* results, bool carets);

struct Box {
    int left, top, right, bottom;
};

// Lays the text out in the box (which grows to the text's extent); draws into the
// coverage mask when one is given.
void LayoutLines(Box& box, TextLayout& layout, uint64_t colour, const int layoutSize[2], int end[2],
                 Coverage* coverage);

void AccumulateCoverage(Coverage& coverage, const Coverage& line, int lineWidth, int lineHeight, int x, int y,
                        bool lightText, bool clearType);

} // namespace glyphcast
