// The text device loaded by the device host: metrics against the font's own tables read
// by fonttools, measures and sizes against a Python model of the layout rules fed with
// Pillow's hinted advances and ink boxes, rendered text against Pillow's, the layout rules
// as tables, the "text" suite against fc-list, and hostile texts and fonts giving codes.
#include "pipeDevices/tests/FormatDeviceFixture.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/Raster.h"
#include "sdk/OxSDK_TextSuite.h"
#include "sdk/glue/NotificationRegistry.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kErrFont = 2;
constexpr const char* kModel = VELUMI_SOURCE_DIR "/pipeDevices/Glyphcast/tests/text_model.py";
constexpr const wchar_t* kDejaVu = L"DejaVu Sans";
constexpr const char* kDejaVuFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kLiberationFile = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";

struct Outcome {
    int code = 0;
    std::wstring message;
    std::map<std::wstring, int> dict;
    std::vector<int> list;
};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Runs the python model with the arguments; its lines of numbers.
std::vector<std::vector<int>> Model(const std::string& arguments, int* status)
{
    const std::string out =
        FormatTestShell(std::string("/usr/bin/python3 ") + kModel + " " + arguments + " 2>&1", status);
    std::vector<std::vector<int>> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream numbers(line);
        std::vector<int> values;
        for (int v; numbers >> v;)
            values.push_back(v);
        lines.push_back(values);
    }
    if (*status != 0)
        ADD_FAILURE() << out;
    return lines;
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

class GlyphcastTest : public FormatDeviceFixture {
protected:
    void SetUp() override { StartDevice("Glyphcast.pdv"); }

    Outcome Run(PipeObj** target, const wchar_t* name, const std::wstring& parameters)
    {
        PipeContext* raw = nullptr;
        Outcome outcome;
        outcome.code = PipeContextCreate(&raw, parameters.c_str());
        if (outcome.code != kErrNone)
            return outcome;
        PipeContextPtr context(raw);
        context->params->setName(name);
        context->target = target ? *target : nullptr;
        const PipeCommandRecord* command = FindPipeCommand(name);
        if (!command) {
            outcome.code = -1;
            return outcome;
        }
        outcome.code = RunPipeCommand(*command, context.get(), PipeRunOptions{});
        if (context->errorMessage)
            outcome.message = context->errorMessage;
        if (PipeContextReturnedIs(context.get(), L"dict")) {
            auto* dict = static_cast<StringDict*>(context->returnValue.pointer);
            for (const wchar_t* key : {L"ascent", L"descent", L"height", L"averageWidth", L"maxWidth", L"weight",
                                       L"italic", L"width", L"lines"})
                if (StringDictContains(dict, key))
                    outcome.dict[key] = std::wcstol(StringDictGet(dict, key, L"0"), nullptr, 10);
        }
        if (PipeContextReturnedIs(context.get(), L"s32list")) {
            auto* list = static_cast<S32List*>(context->returnValue.pointer);
            outcome.list.assign(list->values, list->values + list->count);
        }
        if (target) {
            *target = context->target;
            context->target = nullptr;
        }
        return outcome;
    }

    // makeText into a raster that the test owns.
    std::unique_ptr<PipeObj> Make(const std::wstring& parameters, int* code)
    {
        PipeObj* object = nullptr;
        const Outcome outcome = Run(&object, L"makeText", parameters);
        *code = outcome.code;
        m_message = outcome.message;
        return std::unique_ptr<PipeObj>(object);
    }
};

// Loading the device and starting the engine map neither fontconfig nor FreeType; the first
// font lookup opens both. (First in the file: the libraries stay open once opened.)
TEST_F(GlyphcastTest, FontLibrariesOpenAtTheFirstFontLookup)
{
    auto mapped = [](const char* library) {
        void* handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
        if (handle)
            dlclose(handle);
        return handle != nullptr;
    };
    NotificationRegistry::Engine().Broadcast({NotificationCode("osdk", "icmp"), nullptr, nullptr}, true);
    EXPECT_FALSE(mapped("libfontconfig.so.1"));
    EXPECT_FALSE(mapped("libfreetype.so.6"));
    auto* suite = reinterpret_cast<const OxSDK_TextSuite*>(OxSDK_MainGetSuite(L"text"));
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(suite->FontExists(L"DejaVu Sans"), 1);
    EXPECT_TRUE(mapped("libfontconfig.so.1"));
    EXPECT_TRUE(mapped("libfreetype.so.6"));
}

TEST_F(GlyphcastTest, InfoTextAgreesWithTheFontTables)
{
    for (const auto& [face, file] : {std::pair{kDejaVu, kDejaVuFile}, {L"Liberation Sans", kLiberationFile}})
        for (int size : {9, 12, 24, 100}) {
            SCOPED_TRACE(Narrow(face) + " " + std::to_string(size));
            const Outcome info =
                Run(nullptr, L"infoText", L"Font='" + std::wstring(face) + L"' Size=" + std::to_wstring(size));
            ASSERT_EQ(info.code, 0) << Narrow(info.message);
            int status = 0;
            const auto lines = Model(std::string("info ") + file + " " + std::to_string(size), &status);
            ASSERT_EQ(lines.size(), 1u);
            ASSERT_EQ(lines[0].size(), 4u);
            EXPECT_NEAR(info.dict.at(L"ascent"), lines[0][0], 1);
            EXPECT_NEAR(info.dict.at(L"descent"), lines[0][1], 1);
            EXPECT_NEAR(info.dict.at(L"averageWidth"), lines[0][2], 1);
            EXPECT_NEAR(info.dict.at(L"maxWidth"), lines[0][3], 1);
            EXPECT_EQ(info.dict.at(L"height"), info.dict.at(L"ascent") + info.dict.at(L"descent"));
        }
}

// The device's carets and sizes against the model fed with Pillow's hinted advances and
// ink boxes, with and without the font's kerning pairs.
TEST_F(GlyphcastTest, MeasuresAgreeWithTheModel)
{
    const std::vector<std::string> texts = {"Hello, world", "AVATAR To Wa", "fi ffl jj", "x", "Tab\there"};
    for (const auto& [face, file] : {std::pair{kDejaVu, kDejaVuFile}, {L"Liberation Sans", kLiberationFile}})
        for (int size : {12, 31})
            for (int kern : {0, 1})
                for (const std::string& text : texts) {
                    SCOPED_TRACE(Narrow(face) + " " + std::to_string(size) + " kern " + std::to_string(kern) + " " +
                                 text);
                    const std::wstring common = L"Font='" + std::wstring(face) + L"' Size=" + std::to_wstring(size) +
                                                L" Kern=" + (kern ? L"true" : L"false") + L" Text='" +
                                                DeviceTestWide(text) + L"'";
                    const Outcome carets = Run(nullptr, L"measureText", common);
                    ASSERT_EQ(carets.code, 0) << Narrow(carets.message);
                    int status = 0;
                    const std::string prefix =
                        std::string(file) + " " + std::to_string(size) + " " + std::to_string(kern);
                    // The carets, then width, height and lines at wrap 0 and 60.
                    const auto expected = Model("measure " + prefix + " " + Quote(text), &status);
                    ASSERT_EQ(expected.size(), 3u);
                    ASSERT_EQ(expected[0].size(), carets.list.size());
                    for (size_t i = 0; i < carets.list.size(); ++i)
                        EXPECT_NEAR(carets.list[i], expected[0][i], 1) << "caret " << i;
                    for (int pass = 0; pass < 2; ++pass) {
                        const std::wstring wrap = pass ? L" Wrap=60" : L" Wrap=0";
                        const Outcome sized = Run(nullptr, L"sizeText", common + wrap);
                        ASSERT_EQ(sized.code, 0);
                        const std::vector<int>& model = expected[1 + pass];
                        EXPECT_NEAR(sized.dict.at(L"width"), model[0], 1);
                        EXPECT_EQ(sized.dict.at(L"height"), model[1]);
                        EXPECT_EQ(sized.dict.at(L"lines"), model[2]);
                    }
                }
}

// makeText with FitText: the size of Pillow's ink box of the same line, and coverage that
// differs from Pillow's anti-aliased rendering only at glyph edges.
TEST_F(GlyphcastTest, FittedTextMatchesPillowsRendering)
{
    for (const std::string& text : {std::string("Hello, world"), std::string("Quartz 0123")}) {
        SCOPED_TRACE(text);
        int code = 0;
        auto made = Make(L"Text='" + DeviceTestWide(text) +
                             L"' Font='DejaVu Sans' Size=24 Smooth=true FitText=true "
                             L"Kern=false RType=Gray-8",
                         &code);
        ASSERT_EQ(code, 0) << Narrow(m_message);
        Raster* raster = FormatTestRaster(made);
        ASSERT_NE(raster, nullptr);
        int status = 0;
        const std::string pgm = m_files + "/pillow.pgm";
        const auto size = Model("render " + std::string(kDejaVuFile) + " 24 " + Quote(text) + " " + pgm, &status);
        ASSERT_EQ(size.size(), 1u);
        EXPECT_NEAR(raster->width, size[0][0], 1);
        EXPECT_NEAR(raster->height, size[0][1], 1);
        const std::string bytes = FormatTestReadFile(pgm);
        const size_t header = bytes.size() - size_t(size[0][0]) * size[0][1];
        // Ink sums agree within 8 percent: same outlines, hinting and AA differ slightly.
        double ours = 0, theirs = 0;
        for (int y = 0; y < raster->height; ++y)
            for (int x = 0; x < raster->width; ++x)
                ours += raster->pixelAddress(x, y)[0];
        for (size_t i = header; i < bytes.size(); ++i)
            theirs += uint8_t(bytes[i]);
        EXPECT_NEAR(ours / theirs, 1.0, 0.08);
    }
}

struct LayoutCase {
    const wchar_t* parameters;
    int lines;         // sizeText's count
    int width, height; // of makeText's raster, -1 when not checked
};

// The layout rules: hard line breaks, tabs, blanks before wrapped words, the second wrap
// pass, line spacing below 1.5, justification, the angle split and supersampling.
TEST_F(GlyphcastTest, LayoutRules)
{
    const Outcome info = Run(nullptr, L"infoText", L"Font='DejaVu Sans' Size=20");
    ASSERT_EQ(info.code, 0);
    const int h = info.dict.at(L"height");
    const int advance = static_cast<int>(h * 1.5 * 0.666667);
    const LayoutCase cases[] = {
        {L"Text='a\r\n\r\nb'", 3, -1, 2 * advance + h},
        {L"Text='a\n'", 1, -1, advance},
        {L"Text='a b' Line=0.75", 1, -1, int(h * 0.75 * 0.666667) + int(h * 1.5 / 0.75 - h)},
        {L"Text='aaaaaaaaaaaa b' Wrap=50", 2, -1, -1},
        {L"Text='x\ty'", 1, -1, -1},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(Narrow(c.parameters));
        const std::wstring common = std::wstring(c.parameters) + L" Font='DejaVu Sans' Size=20";
        const Outcome size = Run(nullptr, L"sizeText", common);
        ASSERT_EQ(size.code, 0);
        EXPECT_EQ(size.dict.at(L"lines"), c.lines);
        int code = 0;
        auto made = Make(common, &code);
        ASSERT_EQ(code, 0) << Narrow(m_message);
        if (c.height >= 0)
            EXPECT_EQ(FormatTestRaster(made)->height, c.height);
    }
    // A word wider than the wrap widens every line; blanks before a wrapped word go.
    const Outcome wide = Run(nullptr, L"sizeText", L"Text='aaaaaaaaaaaa b' Wrap=50 Font='DejaVu Sans' Size=20");
    const Outcome word = Run(nullptr, L"sizeText", L"Text='aaaaaaaaaaaa' Font='DejaVu Sans' Size=20");
    EXPECT_EQ(wide.dict.at(L"width"), word.dict.at(L"width"));
    // A tab is four spaces.
    const Outcome tab = Run(nullptr, L"measureText", L"Text='x\ty' Font='DejaVu Sans' Size=20");
    const Outcome spaces = Run(nullptr, L"measureText", L"Text='x    y' Font='DejaVu Sans' Size=20");
    EXPECT_EQ(tab.list, spaces.list);
    // measureText takes the first line only.
    const Outcome first = Run(nullptr, L"measureText", L"Text='ab\ncd' Font='DejaVu Sans' Size=20");
    EXPECT_EQ(first.list.size(), 3u);
    // Justified lines of a wrapped text all reach the wrap width (but the last).
    int code = 0;
    auto left = Make(L"Text='aa bb cc dd ee ff gg hh' Wrap=120 Justify=Left Font='DejaVu Sans' Size=20", &code);
    auto justified =
        Make(L"Text='aa bb cc dd ee ff gg hh' Wrap=120 Justify=Justified Font='DejaVu Sans' Size=20", &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(FormatTestRaster(left)->width, FormatTestRaster(justified)->width);
    // Quarter turns swap the sides; the angle is taken modulo 360.
    auto upright = Make(L"Text='Turn' Font='DejaVu Sans' Size=20", &code);
    auto quarter = Make(L"Text='Turn' Font='DejaVu Sans' Size=20 Angle=90", &code);
    auto full = Make(L"Text='Turn' Font='DejaVu Sans' Size=20 Angle=450", &code);
    auto ten = Make(L"Text='Turn' Font='DejaVu Sans' Size=20 Angle=10", &code);
    auto threeSeventy = Make(L"Text='Turn' Font='DejaVu Sans' Size=20 Angle=370", &code);
    ASSERT_EQ(code, 0) << Narrow(m_message);
    EXPECT_EQ(FormatTestRaster(quarter)->width, FormatTestRaster(upright)->height);
    EXPECT_EQ(FormatTestRaster(quarter)->height, FormatTestRaster(upright)->width);
    EXPECT_EQ(FormatTestRaster(full)->width, FormatTestRaster(quarter)->width);
    EXPECT_EQ(FormatTestRaster(ten)->width, FormatTestRaster(threeSeventy)->width);
    EXPECT_GT(FormatTestRaster(ten)->height, FormatTestRaster(upright)->height);
    // Past a quarter turn the font's escapement takes the rest: 100 is -80 turned by 180,
    // -100 is -10 turned by -90.
    auto hundred = Make(L"Text='Turn' Font='DejaVu Sans' Size=20 Angle=100", &code);
    auto minusEighty = Make(L"Text='Turn' Font='DejaVu Sans' Size=20 Angle=-80", &code);
    auto minusHundred = Make(L"Text='Turn' Font='DejaVu Sans' Size=20 Angle=-100", &code);
    auto minusTen = Make(L"Text='Turn' Font='DejaVu Sans' Size=20 Angle=-10", &code);
    ASSERT_EQ(code, 0) << Narrow(m_message);
    EXPECT_EQ(FormatTestRaster(hundred)->width, FormatTestRaster(minusEighty)->width);
    EXPECT_EQ(FormatTestRaster(hundred)->height, FormatTestRaster(minusEighty)->height);
    EXPECT_EQ(FormatTestRaster(minusHundred)->width, FormatTestRaster(minusTen)->height);
    EXPECT_EQ(FormatTestRaster(minusHundred)->height, FormatTestRaster(minusTen)->width);
    // Dark text is drawn black on white and inverted: the coverage is the light text's.
    for (const wchar_t* quality : {L"", L" Smooth=true", L" ClearType=true"}) {
        auto dark =
            Make(L"Text='Ink' Font='DejaVu Sans' Size=20 RType=Gray-8 Color=0x000000" + std::wstring(quality), &code);
        auto light =
            Make(L"Text='Ink' Font='DejaVu Sans' Size=20 RType=Gray-8 Color=0xFFFFFF" + std::wstring(quality), &code);
        ASSERT_EQ(code, 0);
        EXPECT_EQ(FormatTestCanonical(*FormatTestRaster(dark)), FormatTestCanonical(*FormatTestRaster(light)));
    }
    // Supersampling renders at 4 times the size and scales back to about the plain size.
    auto plain = Make(L"Text='Smooth' Font='DejaVu Sans' Size=20 Smooth=true", &code);
    auto sampled = Make(L"Text='Smooth' Font='DejaVu Sans' Size=20 Smooth=true SmoothFactor=2", &code);
    ASSERT_EQ(code, 0) << Narrow(m_message);
    EXPECT_NEAR(FormatTestRaster(sampled)->width, FormatTestRaster(plain)->width, 3);
    EXPECT_NEAR(FormatTestRaster(sampled)->height, FormatTestRaster(plain)->height, 2);
}

// The raster types and fill of makeText, and an empty text's one pixel.
TEST_F(GlyphcastTest, MadeTextTypesAlphaAndFill)
{
    int code = 0;
    auto rgb = Make(L"Text='I' Font='DejaVu Sans' Size=40 RType=RGB-24 FitText=true", &code);
    ASSERT_EQ(code, 0) << Narrow(m_message);
    Raster* raster = FormatTestRaster(rgb);
    ASSERT_EQ(raster->rasterType, kRasterTypeRGBA32);
    // White text, alpha the coverage: the stem is opaque white, a corner transparent.
    const uint8_t* stem = raster->pixelAddress(raster->width / 2, raster->height / 2);
    EXPECT_EQ(std::vector<int>(stem, stem + 4), (std::vector<int>{255, 255, 255, 255}));
    auto gray = Make(L"Text='I' Font='DejaVu Sans' Size=40 RType=Gray-8 Color=0xFF0000 FitText=true", &code);
    ASSERT_EQ(FormatTestRaster(gray)->rasterType, kRasterTypeGray8);
    EXPECT_EQ(
        FormatTestRaster(gray)->pixelAddress(FormatTestRaster(gray)->width / 2, FormatTestRaster(gray)->height / 2)[0],
        255);
    auto filled = Make(L"Text='.' Font='DejaVu Sans' Size=40 FillColor=0x0000FF", &code);
    const uint8_t* corner = FormatTestRaster(filled)->pixelAddress(0, 0);
    EXPECT_EQ(std::vector<int>(corner, corner + 4), (std::vector<int>{255, 0, 0, 255}));
    auto cmyk = Make(L"Text='I' Font='DejaVu Sans' Size=20 RType=CMYK-32", &code);
    EXPECT_EQ(FormatTestRaster(cmyk)->rasterType, kRasterTypeCMYKA40);
    auto empty = Make(L"Text='' Color=0x102030", &code);
    ASSERT_EQ(code, 0);
    const uint8_t* pixel = FormatTestRaster(empty)->pixelAddress(0, 0);
    EXPECT_EQ(FormatTestRaster(empty)->width, 1);
    EXPECT_EQ(std::vector<int>(pixel, pixel + 3), (std::vector<int>{0x30, 0x20, 0x10}));
    auto emptyGray = Make(L"Text='' Color=0xFFFFFF RType=Gray-8", &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(FormatTestRaster(emptyGray)->pixelAddress(0, 0)[0], 0);
}

// drawText paints with Color, Index (a palette entry) or the fore colour, and Append
// continues on the previous text's baseline.
TEST_F(GlyphcastTest, DrawTextColoursAndAppend)
{
    int code = 0;
    auto canvas =
        Make(L"Text='MMMMMMMMMM' Font='DejaVu Sans' Size=40 FillColor=0xFFFFFF Color=0xFFFFFF RType=RGB-24", &code);
    ASSERT_EQ(code, 0);
    PipeObj* object = canvas.release();
    ASSERT_EQ(Line(&object, L"reduce(BW=true)"), 0) << Narrow(m_message);
    Raster* raster = dynamic_cast<Raster*>(object);
    ASSERT_EQ(raster->rasterType, kRasterTypePal8);
    auto count = [&](uint8_t index) {
        int n = 0;
        for (int y = 0; y < raster->height; ++y)
            for (int x = 0; x < raster->width; ++x)
                n += raster->pixelAddress(x, y)[0] == index;
        return n;
    };
    const uint8_t background = raster->pixelAddress(0, 0)[0];
    const uint8_t ink = background == 0 ? 1 : 0;
    const int before = count(ink);
    EXPECT_EQ(Run(&object, L"drawText", L"Text='' Font='DejaVu Sans'").code, 0);
    EXPECT_EQ(count(ink), before);
    const std::wstring index = L" Index=" + std::to_wstring(ink);
    EXPECT_EQ(
        Run(&object, L"drawText", L"Text='##' Font='DejaVu Sans' Size=30 X=0 Y=0 HandleX=left HandleY=top" + index)
            .code,
        0);
    const int once = count(ink);
    EXPECT_GT(once, before);
    // Appended text continues to the right of the first: new ink, none of it on the old.
    const Outcome appended = Run(&object, L"drawText", L"Text='##' Font='DejaVu Sans' Size=30 Append=true" + index);
    EXPECT_EQ(appended.code, 0) << Narrow(appended.message);
    EXPECT_NEAR(count(ink) - once, once - before, (once - before) / 10);
    std::unique_ptr<PipeObj> held(object);
    EXPECT_EQ(Run(nullptr, L"drawText", L"Text='x'").code, kErrNoMedia);
}

// The "text" suite: the face list is fc-list's scalable full names, and a face exists only
// under its own name, never through an alias.
TEST_F(GlyphcastTest, TextSuiteListsAndChecksFaces)
{
    auto* suite = reinterpret_cast<const OxSDK_TextSuite*>(OxSDK_MainGetSuite(L"text"));
    ASSERT_NE(suite, nullptr);
    ASSERT_EQ(suite->header.version, 2);
    std::vector<std::string> names;
    suite->ListFonts(
        [](const wchar_t* name, const wchar_t*, void* data) {
            std::wstring wide(name);
            static_cast<std::vector<std::string>*>(data)->push_back(std::string(wide.begin(), wide.end()));
        },
        &names);
    int status = 0;
    const std::string listed =
        FormatTestShell("fc-list ':scalable=true' fullname family style | /usr/bin/python3 -c \"import sys\n"
                        "seen={}\n"
                        "for line in sys.stdin:\n"
                        " f=dict(p.split('=',1) for p in line.strip().split(':') if '=' in p)\n"
                        " n=f.get('fullname','').split(',')[0] or (f.get('family','').split(',')[0]+' "
                        "'+f.get('style','').split(',')[0]).strip()\n"
                        " seen.setdefault(n.lower(), n)\n"
                        "print('\\n'.join(sorted(seen.values(), key=str.lower)))\"",
                        &status);
    std::string ours;
    for (const std::string& name : names)
        ours += name + "\n";
    EXPECT_EQ(ours, listed);
    EXPECT_EQ(suite->FontExists(L"DejaVu Sans"), 1);
    EXPECT_EQ(suite->FontExists(L"dejavu sans"), 1);
    EXPECT_EQ(suite->FontExists(L"DejaVu Sans Bold"), 1);
    EXPECT_EQ(suite->FontExists(L"Arial"), 0);     // an alias of Liberation Sans
    EXPECT_EQ(suite->FontExists(L"Helvetica"), 0); // a substitute
    EXPECT_EQ(suite->FontExists(L"No Such Face"), 0);
    EXPECT_EQ(suite->FontExists(L""), 0);
    EXPECT_EQ(suite->GetFontName(L"DejaVu Sans"), nullptr);
    EXPECT_EQ(suite->ChooseFont(), 0);
    // The style words: an unknown one is a font error with its message.
    const Outcome style = Run(nullptr, L"infoText", L"Font='DejaVu Sans' Style='bold shiny'");
    EXPECT_EQ(style.code, kErrFont);
    EXPECT_EQ(Narrow(style.message), "Invalid font name modifier 'shiny'.");
    const Outcome bold = Run(nullptr, L"infoText", L"Font='DejaVu Sans' Style='Bold italic'");
    EXPECT_EQ(bold.code, 0);
    EXPECT_EQ(bold.dict.at(L"weight"), 700);
    EXPECT_EQ(bold.dict.at(L"italic"), 1);
    const Outcome alias = Run(nullptr, L"infoText", L"Font='Arial'");
    EXPECT_EQ(alias.code, kErrFont);
    EXPECT_EQ(Narrow(alias.message), "Couldn't find the requested font");
}

// Fonts of the "fonts" mount become private to the process at the engine-initialised
// event; a truncated font file there is harmless.
TEST_F(GlyphcastTest, FontsFolderInstallsPrivateFonts)
{
    const std::string folder = m_files + "/Fonts/sub";
    std::filesystem::create_directories(folder);
    int status = 0;
    const std::string made =
        FormatTestShell("/usr/bin/python3 -c \"from fontTools.ttLib import TTFont\n"
                        "import sys\n"
                        "for family, out, cut in (('Velumi Test Sans', 'sub/Private.TTF', 0), "
                        "('Velumi Broken Sans', 'Broken.ttf', 1), ('Velumi Nameless Sans', '.ttf', 0), "
                        "('Velumi Outline Sans', 'Alone.pfb', 0)):\n"
                        " f=TTFont('" +
                            std::string(kDejaVuFile) +
                            "')\n"
                            " for r in f['name'].names:\n"
                            "  if r.nameID in (1, 4, 16): r.string = family\n"
                            "  if r.nameID == 6: r.string = family.replace(' ', '')\n"
                            " p='" +
                            m_files +
                            "/Fonts/'+out\n"
                            " f.save(p)\n"
                            " if cut:\n"
                            "  b=open(p,'rb').read(); open(p,'wb').write(b[:len(b)//3])\n\" 2>&1",
                        &status);
    ASSERT_EQ(status, 0) << made;
    auto* suite = reinterpret_cast<const OxSDK_TextSuite*>(OxSDK_MainGetSuite(L"text"));
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(suite->FontExists(L"Velumi Test Sans"), 0);
    SetProperty(L"paths.FontsPath", DeviceTestWide(m_files + "/Fonts").c_str());
    VirtualFileSystem::mountPathProperties();
    NotificationRegistry::Engine().Broadcast({NotificationCode("osdk", "icmp"), nullptr, nullptr}, true);
    EXPECT_EQ(suite->FontExists(L"Velumi Test Sans"), 1);
    // A file named only ".ttf", and an outline file without its metrics file, are not fonts
    // of the folder.
    EXPECT_EQ(suite->FontExists(L"Velumi Nameless Sans"), 0);
    EXPECT_EQ(suite->FontExists(L"Velumi Outline Sans"), 0);
    int code = 0;
    auto text = Make(L"Text='Private' Font='Velumi Test Sans' Size=20", &code);
    EXPECT_EQ(code, 0) << Narrow(m_message);
    // The truncated file either never joined or fails with a code when drawn.
    auto broken = Make(L"Text='Broken' Font='Velumi Broken Sans' Size=20", &code);
    EXPECT_TRUE(code == 0 || code == kErrFont || code == kErrUnknownException) << code;
}

// Hostile texts and sizes give codes, never a crash or a huge allocation.
TEST_F(GlyphcastTest, HostileTextsGiveCodes)
{
    int code = 0;
    const std::wstring megabyte(1 << 20, L'W');
    auto wide = Make(L"Text='" + megabyte + L"' Font='DejaVu Sans' Size=12", &code);
    EXPECT_EQ(code, kErrSegmentOutOfBounds);
    std::wstring words;
    for (int i = 0; i < (1 << 20) / 8; ++i)
        words += L"wordy a ";
    auto wrapped = Make(L"Text='" + words + L"' Font='DejaVu Sans' Size=12 Wrap=100000", &code);
    EXPECT_TRUE(code == 0 || code == kErrSegmentOutOfBounds || code == kErrRasterPixelLimit ||
                code == kErrRasterMemoryLimit)
        << code;
    const Outcome sized = Run(nullptr, L"sizeText", L"Text='" + words + L"' Font='DejaVu Sans' Size=12 Wrap=3000");
    EXPECT_EQ(sized.code, 0);
    auto unbreakable = Make(L"Text='" + std::wstring(2000, L'x') + L" " + std::wstring(3000, L'y') +
                                L"' Font='DejaVu Sans' Size=12 Wrap=50",
                            &code);
    EXPECT_EQ(code, 0) << Narrow(m_message);
    auto huge = Make(L"Text='WWWW' Font='DejaVu Sans' Size=4095 Smooth=true SmoothFactor=4", &code);
    EXPECT_TRUE(code == kErrSegmentOutOfBounds || code == kErrRasterPixelLimit || code == kErrRasterMemoryLimit)
        << code;
    // A huge size at a huge resolution, and a million line breaks at the widest spacing.
    auto resolved = Make(L"Text='W' Font='DejaVu Sans' Size=4095 Dpi=10000 Smooth=true SmoothFactor=4", &code);
    EXPECT_NE(code, 0);
    auto tall = Make(L"Text='" + std::wstring(1 << 20, L'\n') + L"x' Font='DejaVu Sans' Size=4095 Line=10", &code);
    EXPECT_EQ(code, kErrSegmentOutOfBounds);
    const Outcome tallSize = Run(nullptr, L"sizeText",
                                 L"Text='" + std::wstring(1 << 20, L'\n') + L"x' Font='DejaVu Sans' Size=4095 Line=10");
    EXPECT_EQ(tallSize.code, 0);
    // sizeText gives empty lines no height.
    EXPECT_EQ(tallSize.dict.at(L"lines"), (1 << 20) + 1);
    std::wstring odd = L"a";
    for (wchar_t c : {wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(1), wchar_t(0x7F), wchar_t(0xFFFE), wchar_t(0x10FFFF)})
        odd += c;
    auto controls = Make(L"Text='" + odd + L"' Font='DejaVu Sans' Size=12 Smooth=true", &code);
    EXPECT_EQ(code, 0) << Narrow(m_message);
    const Outcome carets = Run(nullptr, L"measureText", L"Text='" + odd + L"' Font='DejaVu Sans' Size=12");
    EXPECT_EQ(carets.code, 0);
    EXPECT_EQ(carets.list.size(), odd.size() + 1);
    auto blanks = Make(L"Text='   ' Font='DejaVu Sans' Size=12 FitText=true", &code);
    EXPECT_TRUE(code == 0 || code == kErrParameterBad) << code;
}

// Under a process kind other than the script runner the device registers no commands, yet
// the "text" suite answers.
TEST_F(GlyphcastTest, OtherProcessKindsKeepTheSuite)
{
    UnloadDevices();
    OxSDK_SetApplicationName(L"Renderhost", kApplicationServer);
    LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
    EXPECT_EQ(FindPipeCommand(L"makeText"), nullptr);
    auto* suite = reinterpret_cast<const OxSDK_TextSuite*>(OxSDK_MainGetSuite(L"text"));
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(suite->FontExists(L"DejaVu Sans"), 1);
    // Loaded again as the runner's, so that its unload lets the font configuration go.
    UnloadDevices();
    OxSDK_SetApplicationName(L"Scriv", kApplicationScriptRunner);
    LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
}

} // namespace
