/*
 * Breaks text into lines, measures them, places them in a box and optionally merges their pixels
 * into a coverage mask. The layout loop takes one line at a time from the text, positions it by
 * the justification, and for drawing renders it into the layout's shared line canvas before
 * blending that into the mask. The font must be opened before anything is measured. The layout
 * object carries state between steps: the line advance is computed once and kept, the overhang is
 * rewritten by each measurement, and the append flag is cleared by the first line drawn.
 */
#include "pipeDevices/Glyphcast/TextLayout.h"

#include "pipeDevices/Glyphcast/TextFont.h"
#include "sdk/glue/HostCalls.h"

#include <algorithm>
#include <cstring>

namespace glyphcast {

namespace {

// The stored literal of two thirds the line spacing is taken with, not exactly 2/3.
constexpr double kTwoThirds = 0.666667;
// A tab becomes this many spaces wherever it stands; there are no tab stops.
constexpr int kTabBlanks = 4;
// Widths and heights past these are far beyond any raster (the render refuses them with 44);
// sums stop there instead of overflowing.
constexpr int64_t kWidthLimit = int64_t(1) << 30;
constexpr int kHeightLimit = 1 << 24;

// The clamp keeps the 64-bit sum within int range, so the narrowing cast preserves its value.
int Saturate(int64_t value) { return static_cast<int>(std::clamp(value, -kWidthLimit, kWidthLimit)); }

ParamSet* Set(PipeContext* context) { return context ? context->params : nullptr; }

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }
// The terminating zero counts as an end, which keeps the word scan inside the text.
bool EndsWord(wchar_t c) { return c == 0 || c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; }

// A run's width without carets from its parts: the advances with kerning (W), the count
// and the A width of the first and C width of the last character.
int RunWidth(TextLayout& layout, int64_t advanceSum, int count, wchar_t first, wchar_t last)
{
    const int s = layout.smooth ? 1 : 0;
    int a = 0, c = 0, ignored = 0, d = 0, originX = 0;
    if (layout.font->AbcWidths(first, a, ignored) && layout.font->AbcWidths(last, ignored, c)) {
        // Spacing falls between characters, hence count - 1. With advances of 30, three
        // characters, spacing 2, A and C both 1 and smoothing on, d is 2 * 2 - 1 = 3, the origin
        // is 1 - 1 = 0 and the width is 33.
        d = Saturate(int64_t(count - 1) * layout.spacing - c);
        originX = s - a;
    }
    // Appended text may not be shifted left, so a negative origin becomes 0 and the width grows to
    // match.
    if (originX < 0 && layout.append)
        originX = 0;
    layout.overhang = d;
    return std::max(Saturate(advanceSum + d + originX), 1);
}

// The width of a line as it grows, word by word, without measuring it again from the start;
// what MeasureRun would answer for the same characters.
class LineMeter {
public:
    explicit LineMeter(TextLayout& layout) : m_layout(layout) {}

    void Add(const wchar_t* text, size_t count)
    {
        std::vector<uint32_t> glyphs(count);
        std::vector<int> advances(count);
        m_layout.font->Place(text, count, glyphs.data(), advances.data());
        const bool kern = m_layout.kern && m_layout.font->HasKerning();
        for (size_t i = 0; i < count; ++i) {
            // Kerns against the last character of the previous call too, so the pair across the
            // join is not lost.
            if (m_count > 0 && kern)
                m_sum += m_layout.font->Kerning(m_last, text[i]);
            if (m_count == 0)
                m_first = text[i];
            m_sum += advances[i];
            m_last = text[i];
            ++m_count;
        }
    }

    // Also overwrites layout.overhang, possibly for a word that is then dropped; BreakLine
    // measures the final line again, which sets it anew.
    int Width() const { return m_count ? RunWidth(m_layout, m_sum, m_count, m_first, m_last) : 0; }

private:
    TextLayout& m_layout;
    int64_t m_sum = 0;
    int m_count = 0;
    wchar_t m_first = 0, m_last = 0;
};

// The extra pixels of a justified line go to its spaces, the first ones taking one more
// each when they do not divide evenly.
void Justify(const std::wstring& line, std::vector<int>& advances, int extra)
{
    // The advances must match the line character for character. Seven extra pixels over three
    // spaces are given out as 3, 2 and 2.
    const auto spaces = static_cast<int>(std::count(line.begin(), line.end(), L' '));
    if (spaces == 0 || extra <= 0)
        return;
    int given = 0;
    for (size_t i = 0; i < line.size(); ++i)
        if (line[i] == L' ') {
            const int share = extra / spaces + (given < extra % spaces ? 1 : 0);
            advances[i] += share;
            ++given;
        }
}

bool LightText(uint64_t colour)
{
    const unsigned blue = colour & 0xFF, green = (colour >> 8) & 0xFF, red = (colour >> 16) & 0xFF;
    // The weights add up to 256, so white gives 255. Pure green gives 149 and counts as light,
    // pure red gives 77 and counts as dark.
    return ((blue * 29 + green * 150 + red * 77 + 128) >> 8) > 128;
}

// The width is the one the line occupies after justification, and justifyExtra is what Justify
// still has to spread over the spaces.
struct LinePlacement {
    int x;
    int width;
    int justifyExtra;
};

// Takes the right edge separately because LayoutLines has already collapsed box.right. Stretching
// happens only when drawing into a limited width; measuring reports the natural width. A line
// wider than the limit gets a negative extra, which Justify ignores.
LinePlacement PlaceLine(const TextLayout& layout, const Box& box, int right, int limitW, int width, bool drawing)
{
    switch (layout.justify) {
    case kJustifyLeft:
        return {box.left, width, 0};
    case kJustifyRight:
        return {right - width, width, 0};
    case kJustifyJustified:
        if (drawing && limitW != 0)
            return {box.left, limitW, limitW - width};
        return {box.left, width, 0};
    default:
        // Centres the line: between 10 and 110, a width of 40 starts at (10 - 40 + 110) / 2 = 40.
        return {(box.left - width + right) / 2, width, 0};
    }
}

// Draws one line into the line canvas and adds it to the mask at its place.
void DrawLine(TextLayout& layout, const std::wstring& line, const LinePlacement& place, int y, int height, bool light,
              const int layoutSize[2], Coverage& coverage)
{
    int bw = place.width, bh = height, yo = 0;
    // The bitmap must hold the rotated line. A 100 by 20 line at 90 degrees needs 20 by 100, with
    // the drawing offset yo at 100.
    if (layout.angle != 0) {
        bw = static_cast<int>(layout.sine * height + layout.cosine * place.width);
        bh = static_cast<int>(layout.cosine * height + layout.sine * place.width);
        yo = static_cast<int>(layout.sine * place.width);
    }
    // Keeps the clearing and drawing below inside the shared canvas; whatever reaches past it is
    // cut off.
    bw = std::clamp(bw, 0, layout.canvas.width);
    bh = std::clamp(bh, 0, layout.canvas.height);
    // Only the part in use is cleared, to black for light text and white for dark.
    // AccumulateCoverage inverts dark text, so either background ends up as zero coverage.
    for (int row = 0; row < bh; ++row)
        std::memset(layout.canvas.pixels + row * layout.canvas.rowBytes, light ? 0x00 : 0xFF, size_t(bw) * 4);
    int size[2] = {0, 0}, originX = 0;
    GlyphRun run;
    // Measured again to get the glyphs and advances, which must precede Justify because it widens
    // those advances. Append is still set here, so the origin agrees with the width BreakLine
    // found.
    MeasureRun(layout, line.c_str(), static_cast<int>(line.size()), size, &originX, &run, false);
    Justify(line, run.advances, place.justifyExtra);
    fonts::LineCanvas canvas{layout.canvas.pixels, bw, bh, layout.canvas.rowBytes, light};
    layout.font->Draw(canvas, originX, yo, run.glyphs.data(), run.advances.data(), run.glyphs.size());
    int x = place.x, top = y;
    if (layout.angle != 0) {
        // Rotates the position about the layout's origin, then moves it down by the layout width
        // times the sine. At 90 degrees, with a layout width of 200, a 100 wide line at 0, 0 gets
        // top = 0 - 100 + 200 = 100.
        x = static_cast<int>(place.x * layout.cosine) + static_cast<int>(y * layout.sine);
        top = static_cast<int>(y * layout.cosine) - yo + static_cast<int>(-place.x * layout.sine) +
              static_cast<int>((layoutSize ? layoutSize[0] : 0) * layout.sine);
    }
    AccumulateCoverage(coverage, layout.canvas, bw, bh, x, top, light, layout.clearType != 0);
    // Append holds up to the first line drawn; later lines start with their normal origin.
    layout.append = 0;
}

} // namespace

int ParamInt(PipeContext* context, const wchar_t* name)
{
    return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, 0, Set(context), name);
}

double ParamFloat(PipeContext* context, const wchar_t* name)
{
    return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetFloat, 0.0, Set(context), name);
}

bool ParamBool(PipeContext* context, const wchar_t* name)
{
    return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t(0), Set(context), name) != 0;
}

bool ParamGiven(PipeContext* context, const wchar_t* name)
{
    return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::HasParam, uint8_t(0), Set(context), name) != 0;
}

const wchar_t* ParamText(PipeContext* context, const wchar_t* name)
{
    return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetText, static_cast<const wchar_t*>(nullptr), Set(context), name);
}

std::wstring DefaultFaceName()
{
    const wchar_t* configured = oxsdk::GetPropertyString(L"local.Glyphcast.DefaultFont");
    return configured && *configured ? configured : L"Arial";
}

int TextLayout::OpenFont()
{
    // Scales the size from 72 dpi, multiplying first so the division loses less: 12 at 300 dpi
    // gives 12 * 300 / 72 = 50. The dpi is cut to a whole number, and a result below 1 is raised
    // to 1 further down.
    int height = ParamInt(context, L"Size");
    if (dpi != 72.0)
        height = static_cast<int>(int64_t(height) * static_cast<int64_t>(dpi) / 72);
    fontHeight = height * factor;
    const wchar_t* face = ParamText(context, L"Font");
    const std::wstring name = face && *face ? std::wstring(face) : DefaultFaceName();
    if (fontHeight < 1)
        fontHeight = 1;
    return CreateTextFont(context, name.c_str(), ParamText(context, L"Style"), &font, &trueType, fontHeight,
                          static_cast<int>(escapement), smooth, clearType);
}

// Without carets the count must be at least 1, since the first and last characters are read
// directly; BreakLine skips empty lines for that reason.
void MeasureRun(TextLayout& layout, const wchar_t* text, int count, int size[2], int* originX, GlyphRun* results,
                bool carets)
{
    GlyphRun run;
    run.glyphs.resize(count);
    run.advances.resize(count);
    layout.font->Place(text, count, run.glyphs.data(), run.advances.data());
    int64_t width = 0;
    for (int i = 0; i < count; ++i) {
        // Summed before the spacing goes into the advance; RunWidth adds the spacing between
        // characters itself.
        width += run.advances[i];
        run.advances[i] += layout.spacing;
    }
    if (layout.kern && layout.font->HasKerning())
        for (int i = 0; i + 1 < count; ++i) {
            const int amount = layout.font->Kerning(text[i], text[i + 1]);
            // Kerning goes to the left character of the pair, which moves the right one.
            run.advances[i] += amount;
            width += amount;
        }
    const int s = layout.smooth ? 1 : 0;
    int d = 0, origin = 0;
    if (carets) {
        // One caret more than characters, the last marking the end of the run. Two advances of 10
        // without spacing, with A, C and s all 1, give carets 0, 10 and 19 and a width of 19.
        run.carets.resize(count + 1);
        int64_t sum = 0;
        for (int i = 0; i < count; sum += run.advances[i], ++i) {
            int a = 0, c = 0;
            if (!layout.font->AbcWidths(text[i], a, c)) {
                run.carets[i] = Saturate(sum);
                continue;
            }
            run.carets[i] = Saturate(a + sum - s);
            if (i == 0)
                origin = s - a;
            if (i == count - 1)
                d = -c;
        }
        run.carets[count] = Saturate(sum + d);
        layout.overhang = d;
        size[0] = std::max(Saturate(width + d + origin), 1);
    } else {
        size[0] = RunWidth(layout, width, count, text[0], text[count - 1]);
        int a = 0, ignored = 0;
        origin = layout.font->AbcWidths(text[0], a, ignored) ? s - a : 0;
        if (origin < 0 && layout.append)
            origin = 0;
    }
    size[1] = layout.font->Metrics().height;
    if (originX)
        *originX = origin;
    if (results)
        *results = std::move(run);
}

// Fills line with the next line and returns where the following one starts. Wrapping happens only
// between words and only for a positive wrapWidth, so a word that begins a line stays whole
// however wide it is.
const wchar_t* BreakLine(TextLayout& layout, const wchar_t* position, std::wstring& line, int& wrapWidth, int size[2],
                         GlyphRun* results, bool carets)
{
    line.clear();
    LineMeter meter(layout);
    while (*position) {
        const size_t lineBefore = line.size();
        // Blanks are consumed before the word is tested, so a wrap drops them from both lines and
        // the position always moves on, even when the line comes out empty.
        for (; IsBlank(*position); ++position)
            line.append(*position == L'\t' ? kTabBlanks : 1, L' ');
        if (!*position)
            break;
        const wchar_t* wordEnd = position;
        while (!EndsWord(*wordEnd))
            ++wordEnd;
        if (wordEnd == position) {
            // Here the character is a line break; a CR LF pair counts as one.
            position += (position[0] == L'\r' && position[1] == L'\n') ? 2 : 1;
            break;
        }
        const bool first = line.empty();
        line.append(position, wordEnd);
        meter.Add(line.c_str() + lineBefore, line.size() - lineBefore);
        if (!first && wrapWidth > 0 && meter.Width() > wrapWidth) {
            line.resize(lineBefore);
            break;
        }
        position = wordEnd;
    }
    size[0] = size[1] = 0;
    if (!line.empty())
        MeasureRun(layout, line.c_str(), static_cast<int>(line.size()), size, nullptr, results, carets);
    // Hands the actual width back through wrapWidth when a line came out wider than allowed.
    if (size[0] > wrapWidth && layout.wrap > 0)
        wrapWidth = size[0];
    return position;
}

// Replaces box with the extent of the text, so the original limits are saved first. A zero width
// means no wrapping, a zero height no stop at the bottom, and a null coverage only measures.
void LayoutLines(Box& box, TextLayout& layout, uint64_t colour, const int layoutSize[2], int end[2], Coverage* coverage)
{
    const int limitW = box.right - box.left, limitH = box.bottom - box.top;
    const int right = box.right, bottom = box.bottom;
    const int lineHeight = layout.font->Metrics().height;
    if (layout.lineAdvance == 0)
        layout.lineAdvance = static_cast<int>(lineHeight * layout.line * kTwoThirds);
    box.right = box.left;
    box.bottom = box.top;
    int y = box.top;
    layout.append = ParamBool(layout.context, L"Append") ? 1 : 0;
    const bool light = LightText(colour);
    const wchar_t* position = layout.text;
    LinePlacement last{box.left, 0, 0};
    int lastHeight = 0;
    std::wstring line;
    // Runs at least once, then goes on only while a whole line still fits. With top 0, bottom 100
    // and both height and advance 30, lines start at 0, 30 and 60; 90 is past 100 - 30 and ends
    // the loop.
    do {
        int wrapWidth = limitW, size[2] = {0, 0};
        position = BreakLine(layout, position, line, wrapWidth, size, nullptr, false);
        last = PlaceLine(layout, box, right, limitW, size[0], coverage != nullptr);
        lastHeight = size[1];
        if (coverage && !line.empty())
            DrawLine(layout, line, last, y, size[1], light, layoutSize, *coverage);
        y += layout.lineAdvance;
        box.right = std::max(box.right, box.left + last.width);
        box.bottom += layout.lineAdvance;
    } while (*position && !(limitH != 0 && y > bottom - lineHeight) && box.bottom <= kHeightLimit);
    if (layout.line < 1.5)
        box.bottom += static_cast<int>(lastHeight * 1.5 / layout.line - lastHeight);
    if (end) {
        // Reports the right edge and top of the last line, taking back the final step of y.
        end[0] = last.x + last.width;
        end[1] = y - layout.lineAdvance;
    }
}

void AccumulateCoverage(Coverage& coverage, const Coverage& line, int lineWidth, int lineHeight, int x, int y,
                        bool lightText, bool clearType)
{
    // Starting at -y or -x skips what lies above or left of the mask, and the upper bounds cut the
    // rest.
    for (int row = std::max(0, -y); row < lineHeight && y + row < coverage.height; ++row) {
        const uint8_t* in = line.pixels + row * line.rowBytes;
        uint8_t* out = coverage.pixels + (y + row) * coverage.rowBytes;
        for (int column = std::max(0, -x); column < lineWidth && x + column < coverage.width; ++column) {
            const uint8_t* pixel = in + 4 * column;
            unsigned f = clearType ? (pixel[0] * 29u + pixel[1] * 150u + pixel[2] * 77u + 128u) >> 8 : pixel[0];
            if (!lightText)
                f = 255 - f;
            if (f == 0)
                continue;
            uint8_t& m = out[x + column];
            // Overlapping lines build up and never lower the mask: 128 over 128 gives 128 + 127 *
            // 128 / 255 = 191.
            m = f == 255 ? 255 : static_cast<uint8_t>(f + (255 - f) * m / 255);
        }
    }
}

} // namespace glyphcast
