// The Media script class: its methods on rasters, layers and tracks, the information,
// metadata and format functions, and files written by its saves read back by Pillow.
#include "pixmill/script/MediaObject.h"

#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/formats/FileFormatRegistry.h"
#include "pixmill/media/formats/MetadataLoaderRegistry.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/Track.h"
#include "pixmill/script/tests/MediaTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace mediatest;
using scripttest::ScriptTestHost;

namespace {

// Test commands that leave objects scripts cannot make with the built-in ones.
int MakeRaster(PipeContext* context, int32_t width, int32_t height, RasterType type, const wchar_t* name)
{
    // Puts a new raster in place of the command's target. The old target has to be deleted before
    // the pointer is overwritten, or it would be lost. From then on the raster is the context's,
    // and the next command that replaces the target deletes it the same way.
    auto* raster = new Raster(width, height, type);
    raster->setName(name);
    DeletePipeObj(context->target);
    context->target = raster;
    return kErrNone;
}

// Two RGB layers "first" (4x3) and "second" (2x2) in a 10x8 Media.
int MakeLayers(uint16_t, PipeContext* context)
{
    // The canvas is larger than both layers, so a test can tell whose size it gets: 10 is the
    // Media, 4 the first layer, 2 the second.
    auto* media = new Media(10, 8);
    auto* first = new Raster(4, 3, kRasterTypeRGB24);
    first->setName(L"first");
    auto* second = new Raster(2, 2, kRasterTypeRGB24);
    second->setName(L"second");
    // getLayerX(1) reads this 5 back. It also puts the layer wholly outside a crop to 3 by 1,
    // which is how the crop case gets one hidden and one shown layer.
    second->left = 5;
    // The order of appending gives the index scripts use: "first" is layer 0 and "second" is layer
    // 1.
    media->appendLayer(first);
    media->appendLayer(second);
    DeletePipeObj(context->target);
    context->target = media;
    return kErrNone;
}

// A track of three RGB frames 6x4.
int MakeTrack(uint16_t, PipeContext* context)
{
    // Scripts count frames from 1, unlike layers, so getFrame(3) is the last of these and
    // getFrame(4) is out of bounds. The track as a whole answers as one layer, without a blend
    // mode, and refuses a layer handle with false.
    auto* track = new Track(kPipeObjRaster, L"frames");
    for (int i = 0; i < 3; ++i)
        track->addFrame(new Raster(6, 4, kRasterTypeRGB24), -1, 10);
    DeletePipeObj(context->target);
    context->target = track;
    return kErrNone;
}

// A Pal-8 raster whose first entry is 0x12, 0x34, 0x56.
int MakeIndexed(uint16_t, PipeContext* context)
{
    MakeRaster(context, 3, 2, kRasterTypePal8, L"indexed");
    // The cast holds because MakeRaster() has just put a Raster into the target.
    auto* raster = static_cast<Raster*>(context->target);
    // An entry takes three neighbouring bytes, and getPalette() joins them with the first one
    // highest: 0x123456 is 18 * 65536 + 52 * 256 + 86 = 1193046, the number the palette case
    // expects.
    raster->palette->entries[0] = 0x12;
    raster->palette->entries[1] = 0x34;
    raster->palette->entries[2] = 0x56;
    return kErrNone;
}

// Gives the format functions a type whose two names differ: "CMYK-32" from getPixelFormat() and
// "CMYK" from getImageFormat().
int MakeCmyk(uint16_t, PipeContext* context) { return MakeRaster(context, 5, 5, kRasterTypeCMYK32, L"ink"); }

// Offers the test commands to scripts as methods of Media, so m.testLayers() replaces the image of
// m just as a built-in command would. The commands are registered once for the suite, while the
// host, with its folders and log, is new for each test.
class MediaObjectTest : public ::testing::Test {
protected:
    // Runs before the first test object is built, so the commands are registered by the time a
    // host exists. Doing it in a per-test SetUp() would register the same names again and again.
    static void SetUpTestSuite()
    {
        opstest::StartImageOps();
        RegisterPipeCommand(0, 1, 0, L"testLayers", MakeLayers, nullptr, true);
        RegisterPipeCommand(0, 1, 0, L"testTrack", MakeTrack, nullptr, true);
        RegisterPipeCommand(0, 1, 0, L"testIndexed", MakeIndexed, nullptr, true);
        RegisterPipeCommand(0, 1, 0, L"testCmyk", MakeCmyk, nullptr, true);
    }

    // The script text runs with show() defined; answers the run.
    scripttest::RunResult Script(const std::string& text)
    {
        // Puts show() in front of the text, so scripts can tell undefined from null or an empty
        // string in what they print. The file is written anew for each call.
        host.WriteFile("scripts", "main.dct", std::string(kShow) + text);
        return host.RunFile(L"main.dct");
    }

    // A 37x23 colour gradient written by ImageMagick as a 24-bit BMP into the media folder.
    std::string GradientBmp(const std::string& name)
    {
        // Files in the read folder are what scripts load by bare name, as in load(name: 'in.bmp').
        std::string path = host.Folder("read") + "/" + name;
        int status = 0;
        // The odd width matters: 37 pixels of 3 bytes make 111, and BMP rows are padded to a
        // multiple of four, so a reader or writer that forgets the padding shears the picture. The
        // lime rectangle adds hard edges to the smooth gradient, and TrueColor keeps the file from
        // getting a palette.
        Shell(std::string(kConvert) + " -size 37x23 gradient:red-blue -fill lime -draw 'rectangle 3,4 9,12' " +
                  "-type TrueColor BMP3:'" + path + "' 2>&1",
              &status);
        // An assertion that returns from the function cannot be used here, since the function
        // gives back a value. A failed conversion is noted, and the test goes on to fail at the
        // load.
        EXPECT_EQ(status, 0);
        return path;
    }

    ScriptTestHost host;
};

// One script and what it must do. The setup is kept apart from the expression because show() can
// take only an expression, while making and loading a Media needs statements.
struct Case {
    const char* setup;      // statements run first
    const char* expression; // printed through show()
    const wchar_t* printed; // empty when the run stops
    const wchar_t* error;   // the body of the one report, or null
};

// Runs the rows in order, each as a new script with new objects, but on one host. Files that a row
// saves therefore stay for the rows after it and for checks once the table is done.
void RunCases(ScriptTestHost& host, const Case* begin, const Case* end)
{
    for (const Case* c = begin; c != end; ++c)
        CheckScript(host, std::string(c->setup) + "\nprint(show(" + c->expression + "));\n", c->printed, c->error);
}

} // namespace

TEST_F(MediaObjectTest, ImageMagickBmpSavedAsBmpAndTargaReadsBackEqualInPillow)
{
    std::string source = GradientBmp("in.bmp");
    // The two saves choose their format in different ways: the first by the extension in the name,
    // the second by the type, which also adds the missing ".tga". getInfo() without a section has
    // to contain both the command and the file format listing.
    auto run = Script("var m = new Media();\n"
                      "m.load(name: 'in.bmp');\n"
                      "print(m.getWidth() + 'x' + m.getHeight() + ' ' + m.getPixelFormat() + ' ' + "
                      "m.getImageFormat() + ' ' + m.getBytesPerPixel() + '\\n');\n"
                      "print(m.getInfo('Object'));\n"
                      "var all = m.getInfo();\n"
                      "print((all.indexOf('Active Pipe Commands') >= 0) + ' ' + "
                      "(all.indexOf('Active FileFormat Systems') >= 0) + '\\n');\n"
                      "m.save(name: 'out/copy.bmp');\n"
                      "m.save(name: 'out/copy', type: 'Targa');\n");
    ASSERT_TRUE(run.reports.empty()) << run.reports[0];
    // The image facts are the first printed line, so the text up to the first line break is
    // compared exactly; the long getInfo() text after it is merely searched.
    EXPECT_EQ(run.printed.substr(0, run.printed.find(L'\n')), L"37x23 RGB-24 24 Bit 3");
    EXPECT_NE(run.printed.find(L"37"), std::wstring::npos);
    EXPECT_NE(run.printed.find(L"true true\n"), std::wstring::npos) << run.printed;

    std::string out = host.Folder("write") + "/out/";
    int status = 0;
    // A second, independent decoder judges the files, so a mistake shared by this program's own
    // reader and writer cannot hide. It compares pixel by pixel with the file from ImageMagick,
    // which shows swapped colour channels, flipped rows and wrong padding. The line breaks and the
    // indentation are part of the Python text.
    std::string verdict =
        Shell(std::string(kPython) +
                  " -c \"from PIL import Image\n"
                  "a = Image.open('" +
                  source + "').convert('RGB')\n" + "for n in ('" + out + "copy.bmp', '" + out +
                  "copy.tga'):\n"
                  "    b = Image.open(n)\n"
                  "    print(b.format, b.size, list(a.getdata()) == list(b.convert('RGB').getdata()))\""
                  " 2>&1",
              &status);
    EXPECT_EQ(status, 0) << verdict;
    // Error output is folded into the verdict, so a warning from Python fails this comparison even
    // when the pixels are equal.
    EXPECT_EQ(verdict, "BMP (37, 23) True\nTGA (37, 23) True\n");
}

// A plain raster answers as one layer and one frame: getLayer(0) and getFrame(1) both give the
// image, and the next index up is out of bounds. An empty Media stops the run for questions about
// an image, but still has a type and can be cloned. Writing className changes nothing.
TEST_F(MediaObjectTest, RasterMethodsAnswerOrReportTheirErrors)
{
    GradientBmp("in.bmp");
    // The setters return true, so a row can chain them with && and read the values back at the
    // end. One row sets a blend name of 299 characters, since joining 300 empty items leaves 299
    // gaps, and gets it back cut to 127.
    const char* loaded = "var m = new Media(); m.load(name: 'in.bmp');";
    // clang-format off
    const Case cases[] = {
        {"var m = new Media();", "m.getWidth()", L"", L"No media for function"},
        {"var m = new Media();", "m.getLayerCount()", L"", L"No media for function"},
        {"var m = new Media();", "m.getType() + m.className", L"\"MediaMedia\"", nullptr},
        {"var m = new Media(); m.className = 'x';", "m.className", L"\"Media\"", nullptr},
        {"var m = new Media();", "m.clone().getType()", L"\"Media\"", nullptr},
        {loaded, "[m.getBitsPerSample(), m.getSamplesPerPixel(), m.getBytesPerPixel()]", L"[8,3,3]", nullptr},
        {loaded, "[typeof m.getResHorizontal(), typeof m.getResVertical(), m.getPaletteSize(), m.getLayerCount(), "
                 "m.getFrameCount()]", L"[\"number\",\"number\",0,1,1]", nullptr},
        {loaded, "m.getPalette()", L"[]", nullptr},
        {"var m = new Media(); m.load(name: 'in.bmp'); var c = m.clone(); c.crop(xs: 5, ys: 4);",
         "[c.getWidth(), m.getWidth()]", L"[5,37]", nullptr},
        {loaded, "m.getLayer(0).getWidth()", L"37", nullptr},
        {loaded, "m.getLayer(1)", L"", L"Layer index 1 is out of bounds for getLayer()"},
        {loaded, "m.getFrame(1).getHeight()", L"23", nullptr},
        {loaded, "m.getFrame(0)", L"", L"Frame index 0 is out of bounds for getframe()"},
        {loaded, "m.getLayerName(3)", L"", L"Layer index 3 is out of bounds for getLayerName()"},
        {loaded, "m.getLayerOpacity(2)", L"", L"Layer index 2 is out of bounds for getLayerOpacity"},
        {loaded, "m.setLayerX(0, 7) && m.setLayerY(0, -2) && m.setLayerOpacity(0, 100) && "
                 "[m.getLayerX(0), m.getLayerY(0), m.getLayerOpacity(0)]", L"[7,-2,100]", nullptr},
        {loaded, "m.setLayerBlend(0, 'Multiply') && m.setLayerHandleX(0, 'Left') && m.setLayerHandleY(0, 'Top') && "
                 "[m.getLayerBlend(0), m.getLayerHandleX(0), m.getLayerHandleY(0)]",
         L"[\"Multiply\",\"Left\",\"Top\"]", nullptr},
        {loaded, "m.setLayerBlend(0, new Array(300).join('b')) && m.getLayerBlend(0).length", L"127", nullptr},
        {loaded, "[m.getLayerEnabled(0), m.setLayerEnabled(0, false), m.getLayerEnabled(0), "
                 "m.setLayerEnabled(0, true), m.getLayerEnabled(0)]", L"[true,true,false,true,true]", nullptr},
        {"var m = new Media(); m.testIndexed();", "[m.getPaletteSize(), m.getPalette()[0], m.getPixelFormat(), "
                                                  "m.getImageFormat()]",
         L"[256,1193046,\"Pal-8\",\"8 Bit Palette\"]", nullptr},
        {"var m = new Media(); m.testCmyk();", "[m.getPixelFormat(), m.getImageFormat()]",
         L"[\"CMYK-32\",\"CMYK\"]", nullptr},
        {"var m = new Media(); m.testLayers();", "[m.getLayerCount(), m.getLayerName(1), m.getLayerIndex('second'), "
                                                 "m.getLayerIndex('none'), m.getLayerX(1), m.getWidth()]",
         L"[2,\"second\",1,-1,5,10]", nullptr},
        {"var m = new Media(); m.testLayers();", "m.getLayer(1).getWidth()", L"2", nullptr},
        // A crop that leaves a layer wholly outside hides it; the layer it keeps stays shown.
        {"var m = new Media(); m.testLayers(); m.crop(xs: 3, ys: 1);", "[m.getLayerEnabled(0), m.getLayerEnabled(1)]",
         L"[true,false]", nullptr},
        {"var m = new Media(); m.testLayers();", "m.getLayer(2)", L"", L"Layer index 2 is out of bounds for getLayer()"},
        {"var m = new Media(); m.testTrack();", "[m.getFrameCount(), m.getLayerCount(), m.getFrame(3).getWidth()]",
         L"[3,1,6]", nullptr},
        {"var m = new Media(); m.testTrack();", "m.getFrame(4)", L"", L"Frame index 4 is out of bounds for getframe()"},
        {"var m = new Media(); m.testTrack();", "m.setLayerHandleX(0, 'Left')", L"false", nullptr},
        {"var m = new Media(); m.testTrack();", "m.getLayerBlend(0)", L"\"\"", nullptr},
    };
    // clang-format on
    RunCases(host, std::begin(cases), std::end(cases));
    (void)loaded;
}

// setLayer() swaps the whole layer, while setLayerPixels() keeps its place and name: layer 0
// becomes 37 wide but stays at x 3 and is still "first". A source that is an empty Media gives
// false, an object that is no Media stops the run.
TEST_F(MediaObjectTest, SetLayerPixelsAndFrameReplaceWhatTheyAddress)
{
    GradientBmp("in.bmp");
    // m has two layers and p is a plain raster, so the rows can go both ways. On p, index 0 means
    // the whole image: after setLayer() with the 2 pixel wide layer of m, p itself is 2 wide.
    // setLayerPixels() from m takes the first layer, 4 wide, not the canvas of 10.
    const char* layered = "var m = new Media(); m.testLayers(); var p = new Media(); p.load(name: 'in.bmp');";
    // clang-format off
    const Case cases[] = {
        {layered, "[m.setLayer(1, p), m.getLayer(1).getWidth(), m.getLayerCount()]", L"[true,37,2]", nullptr},
        {layered, "m.setLayer(2, p)", L"", L"Layer index 2 is out of bounds for setLayer()"},
        {layered, "m.setLayer(0, 5)", L"", L"Second argument of setLayer() is not a Media object"},
        {layered, "p.setLayer(0, m)", L"", L"Second argument of setLayer() may not have layers or frames."},
        {layered, "p.setLayer(0, m.getLayer(1)) && [p.getWidth(), p.getLayerCount()]", L"[2,1]", nullptr},
        {"var m = new Media(); m.testLayers(); var p = new Media(); p.load(name: 'in.bmp'); m.setLayerX(0, 3);",
         "[m.setLayerPixels(0, p), m.getLayer(0).getWidth(), m.getLayerX(0), m.getLayerName(0)]",
         L"[true,37,3,\"first\"]", nullptr},
        {layered, "m.setLayerPixels(0, new Media())", L"false", nullptr},
        {layered, "m.setLayerPixels(0, {})", L"", L"Second argument of setLayerPixels() is not a Media object"},
        {layered, "p.setLayerPixels(0, m) && p.getWidth()", L"4", nullptr},
        {"var m = new Media(); m.testTrack(); var t = new Media(); t.testTrack(); var p = new Media(); "
         "p.load(name: 'in.bmp');",
         "p.setLayerPixels(0, t)", L"", L"Can't replace pixels since source media is not a raster in setLayerPixels()"},
        {"var m = new Media(); m.testTrack(); var f = m.getFrame(1); f.crop(xs: 2, ys: 2);",
         "[m.setFrame(2, f), m.getFrame(2).getWidth(), m.getFrameCount()]", L"[true,6,3]", nullptr},
        {"var m = new Media(); m.testTrack(); var p = new Media(); p.testLayers();",
         "m.setFrame(1, p)", L"", L"In setFrame(): Parameter Bad"},
        {layered, "p.setFrame(1, m) && p.getLayerCount()", L"2", nullptr},
        {layered, "p.setFrame(2, m)", L"", L"Frame index 2 is out of bounds for setFrame()"},
    };
    // clang-format on
    RunCases(host, std::begin(cases), std::end(cases));
}

// An argument whose conversion runs a command on the same object replaces its image before
// the method reaches it: the method works on the new image, never on the freed one.
TEST_F(MediaObjectTest, ArgumentsThatReplaceTheImageAreReadBeforeIt)
{
    // swap(v) stands in for a number or a text and gives v, but first turns m into a 3 by 2 canvas
    // with one unnamed layer. valueOf serves number conversions and toString text ones, so both
    // kinds of argument set it off. The results show which image was used: getLayer(swap(0)) is 3
    // wide and not 4, getLayerIndex(swap('first')) is -1, and index 1 is out of bounds although
    // the old image had it. p is left alone, so it can still supply layers.
    const char* layered = "var m = new Media(); m.testLayers(); var p = new Media(); p.testLayers();"
                          "function swap(v) { return {valueOf: function () { m.makeCanvas(xs: 3, ys: 2, "
                          "fillColor: 0, rtype: 'RGB-24'); return v; }, toString: function () { "
                          "m.makeCanvas(xs: 3, ys: 2, fillColor: 0, rtype: 'RGB-24'); return '' + v; }}; }";
    // clang-format off
    const Case cases[] = {
        {layered, "m.getLayer(swap(0)).getWidth()", L"3", nullptr},
        {layered, "m.getLayer(swap(1))", L"", L"Layer index 1 is out of bounds for getLayer()"},
        {layered, "m.getLayerName(swap(0))", L"\"\"", nullptr},
        {layered, "m.getLayerIndex(swap('first'))", L"-1", nullptr},
        {layered, "[m.setLayerX(swap(0), 4), m.getLayerX(0), m.getWidth()]", L"[true,4,3]", nullptr},
        {layered, "[m.setLayerY(0, swap(5)), m.getLayerY(0), m.getWidth()]", L"[true,5,3]", nullptr},
        {layered, "[m.setLayerBlend(0, swap('multiply')), m.getLayerBlend(swap(0))]", L"[true,\"Normal\"]", nullptr},
        {layered, "[m.setLayerEnabled(swap(0), false), m.getLayerEnabled(0)]", L"[true,false]", nullptr},
        {layered, "m.getLayerOpacity(swap(1))", L"", L"Layer index 1 is out of bounds for getLayerOpacity"},
        {layered, "[m.setLayer(swap(0), p.getLayer(1)), m.getWidth()]", L"[true,2]", nullptr},
        {layered, "[m.setLayerPixels(swap(0), p.getLayer(1)), m.getWidth()]", L"[true,2]", nullptr},
        {layered, "[m.setFrame(swap(1), p.getLayer(1)), m.getWidth()]", L"[true,2]", nullptr},
        {layered, "m.getFrame(swap(1)).getWidth()", L"3", nullptr},
        {layered, "m.getInfo(swap('all')).indexOf('3') >= 0", L"true", nullptr},
        {layered, "[m.getMetadata(swap('XMP')), m.getWidth()]", L"[null,3]", nullptr},
        {layered, "[m.addArgument({get a() { m.makeCanvas(xs: 3, ys: 2, fillColor: 0, rtype: 'RGB-24'); "
                  "return 1; }}), m.getWidth()]", L"[null,3]", nullptr},
    };
    // clang-format on
    RunCases(host, std::begin(cases), std::end(cases));
}

// Look-ups ignore case, as '.BMP' and 'targa' show, and an unknown name gives an empty string and
// no error. getFileInfo() takes named arguments or an object but not a number, and gives its
// values as text: Width is "37". The list puts Alias first, so index 1 is BMP. The XMP rows hold
// as long as no metadata loader is registered.
TEST_F(MediaObjectTest, FormatFunctionsAnswerFromTheFormatTable)
{
    GradientBmp("in.bmp");
    // clang-format off
    const Case cases[] = {
        {"", "Media.getTypeFromExtension('.BMP')", L"\"BMP\"", nullptr},
        {"", "Media.getTypeFromExtension('.nope')", L"\"\"", nullptr},
        {"", "Media.getExtensionFromType('targa')", L"\".tga\"", nullptr},
        {"", "Media.getExtensionFromType('nope')", L"\"\"", nullptr},
        {"", "[Media.FormatLoad, Media.FormatXMPSave, Media.ResolutionUnitsInvalid, "
             "Media.TiffTagResolutionUnitCentimeter]", L"[1,256,65535,3]", nullptr},
        {"", "Media.getFileFormats().map(function (f) { return f.type + ':' + f.flags; }).join(' ')",
         L"\"Alias:3 BMP:3 PCX:3 PICT:3 PPM:3 Targa:3\"", nullptr},
        {"", "Media.getFileFormats()[1].extensions", L"\".bmp\"", nullptr},
        {"var i = Media.getFileInfo(name: 'in.bmp');", "[i.Type, i.Width]", L"[\"BMP\",\"37\"]", nullptr},
        {"", "Media.getFileInfo({name: 'in.bmp'}).Type", L"\"BMP\"", nullptr},
        {"", "Media.getFileInfo(5)", L"", L"Illegal argument to 'getFileInfo' method."},
        {"", "Media.getFileInfo(name: 'missing.bmp')", L"", L"File Not Found"},
        {"var m = new Media(); m.load(name: 'in.bmp');", "m.getXmlInfo('Commands')", L"\"\"", nullptr},
        {"var m = new Media();", "m.getXmlInfo('Filing')", L"", L"No media for function"},
        {"var m = new Media(); m.load(name: 'in.bmp');", "m.getMetadata('XMP')", L"undefined", nullptr},
        {"var m = new Media(); m.load(name: 'in.bmp');", "m.setMetadata('XMP', 'x')", L"",
         L"Cannot setMetadata with unknown metadata format XMP"},
    };
    // clang-format on
    RunCases(host, std::begin(cases), std::end(cases));
}

TEST_F(MediaObjectTest, XmlFormatListIsWellFormedAndNamesEveryFormat)
{
    GradientBmp("in.bmp");
    // Asks for the format section on a loaded image, because getXmlInfo('Filing') on an empty
    // Media stops the run.
    auto run = Script("var m = new Media(); m.load(name: 'in.bmp'); print(m.getXmlInfo('Filing'));");
    ASSERT_TRUE(run.reports.empty()) << run.reports[0];
    std::string path = host.Folder("temp") + "/formats.xml";
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before xmllint opens it. Each wide character becomes one char, which keeps the text intact
    // as long as it is ASCII.
    std::ofstream(path) << std::string(run.printed.begin(), run.printed.end());
    int status = 0;
    std::string names = Shell("/usr/bin/xmllint --xpath 'count(//*[@name])' '" + path + "' 2>&1", &status);
    // xmllint fails on text that is not well formed, so its exit status is the check here; the
    // count it prints just goes into the message.
    EXPECT_EQ(status, 0) << names;
    auto all = Script("var m = new Media(); m.load(name: 'in.bmp'); print(m.getXmlInfo() == m.getXmlInfo('All'));");
    EXPECT_EQ(all.printed, L"true");
    EXPECT_NE(run.printed.find(L"Targa"), std::wstring::npos);
}

namespace {

MetadataLoaderRecord MakeLoader(const wchar_t* kind, const wchar_t* format)
{
    // Starts from zero, so fields not set below are null or 0. The record keeps the two pointers
    // and not copies, which works because the callers pass string literals.
    MetadataLoaderRecord record{};
    record.size = sizeof(MetadataLoaderRecord);
    record.version = 1;
    record.kind = kind;
    record.formatName = format;
    return record;
}

} // namespace

TEST_F(MediaObjectTest, MetadataKindsWithALoaderAreStoredAndListed)
{
    GradientBmp("in.bmp");
    MetadataLoaderRecord xmp = MakeLoader(L"XMP", L"BMP");
    // Registering the kind is what makes setMetadata('XMP', ...) work for this test; without a
    // loader it stops the run with "unknown metadata format", as the table above expects.
    ASSERT_EQ(MetadataLoaderRegister(&xmp), kErrNone);
    // The order shows two things. The clone is taken after the first setMetadata(), so it must
    // carry the text along. The null is then set under 'xmp', which is a different attachment, so
    // 'XMP' on m keeps its text.
    auto run = Script("var m = new Media(); m.load(name: 'in.bmp');\n"
                      "m.setMetadata('XMP', '<x:xmpmeta/>');\n"
                      "var c = m.clone(); m.setMetadata('xmp', null);\n"
                      "print(show([c.getMetadata('XMP'), m.getMetadata('XMP'), m.getMetadata('xmp')]));\n"
                      "print(' ' + Media.getFileFormats()[1].flags);\n");
    // Taken out before the assertion, which leaves the test on failure: the record is a local
    // variable, and other tests count on XMP being unknown.
    MetadataLoaderUnregister(&xmp);
    ASSERT_TRUE(run.reports.empty()) << run.reports[0];
    // Attachment names are exact: "xmp" is a kind of its own once a loader answers for it.
    EXPECT_EQ(run.printed, L"[\"<x:xmpmeta/>\",\"<x:xmpmeta/>\",\"\"] 131");
}

// The answer holds the path really written: 'out/x' with type 'bmp' becomes out/x.bmp. Argument
// names ignore case, since Name works like name. When a save fails, the report wraps the cause in
// quotes and adds the call with its arguments.
TEST_F(MediaObjectTest, VlSaveAnswersTheSavedPathAndMimeType)
{
    GradientBmp("in.bmp");
    // clang-format off
    const Case cases[] = {
        {"var m = new Media(); m.load(name: 'in.bmp');", "m._VL_save(name: 'out/x', type: 'bmp')",
         L"{\"mimeType\":\"image/bmp\",\"path\":\"out/x.bmp\"}", nullptr},
        {"var m = new Media(); m.load(name: 'in.bmp');", "m._VL_save({Name: 'out/y.tga'})",
         L"{\"mimeType\":\"image/x-tga\",\"path\":\"out/y.tga\"}", nullptr},
        {"var m = new Media();", "m._VL_save(name: 'out/z.bmp')", L"",
         L"'No media for function'\n\tsave(name=\"out/z.bmp\")"},
    };
    // clang-format on
    RunCases(host, std::begin(cases), std::end(cases));
    EXPECT_TRUE(std::filesystem::exists(host.Folder("write") + "/out/x.bmp"));
    EXPECT_TRUE(std::filesystem::exists(host.Folder("write") + "/out/y.tga"));
    // The failed save must not leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(host.Folder("write") + "/out/z.bmp"));
}

TEST_F(MediaObjectTest, AddArgumentCollectsPairsForTheNextCommand)
{
    GradientBmp("in.bmp");
    // The last argument changes the context before the script runs. The flag makes the run log its
    // commands with their arguments, which is how the test sees what objInfo received.
    auto run = host.Run(L"var m = new Media(); m.load(name: 'in.bmp');\n"
                        L"m.addArgument({a: 1}); m.addArgument(b: 2);\n"
                        L"m.objInfo();\n"
                        L"m.objInfo();\n",
                        L"test.dct", [](ScriptContext& context) { context.flags |= ScriptContext::kListPipeCalls; });
    ASSERT_TRUE(run.reports.empty()) << run.reports[0];
    std::wstring log = host.LogText();
    // Pairs from both calls arrive together and in the order they were added, whether given as an
    // object or as named arguments.
    EXPECT_NE(log.find(L"objInfo a=\"1\" b=\"2\" \n"), std::wstring::npos) << log;
    // The second objInfo has no arguments, so the first one used the pairs up. This text cannot
    // match the first call, where a="1" follows the space.
    EXPECT_NE(log.find(L"objInfo \n"), std::wstring::npos) << log;
}

// The collected values reach the command as the values given: a number as that number
// (not a quoted text read as 0), a name with quotes as itself.
TEST_F(MediaObjectTest, AddArgumentValuesReachTheCommandAsGiven)
{
    GradientBmp("in.bmp");
    // scale() gets Ys directly and Xs from the collected pairs, so 7x5 shows that they were merged
    // and that 7 came through as a number. save() gets its name from addArgument() alone. After
    // both levels of escaping that name is q"u'ote.bmp, with one quote of each kind.
    CheckScript(host,
                "var m = new Media(); m.load(name: 'in.bmp');\n"
                "m.addArgument({Xs: 7}); m.scale(Ys: 5);\n"
                "m.addArgument({name: 'q\"u\\'ote.bmp'}); m.save();\n"
                "print(m.getWidth() + 'x' + m.getHeight());\n",
                L"7x5", nullptr);
    EXPECT_TRUE(std::filesystem::exists(host.Folder("write") + "/q\"u'ote.bmp"));
}

TEST_F(MediaObjectTest, FormatsWhoseNamesDifferOnlyByCaseAreListedOnceWithTheFirstExtensions)
{
    // Copies the BMP entry, so the second format differs from it just in the fields changed below.
    // It has an id of its own, and its name differs from "BMP" by case alone.
    FileFormatDescriptor second = *FileFormatRegistry::instance().findById(L"BMP");
    second.id = L"BMP-again";
    second.name = L"bmp";
    second.extensions = L".dib";
    second.flags = FileFormatNoWrite | FileFormatCmykSave;
    ASSERT_EQ(FileFormatRegistry::instance().add(&second), 0);
    auto run = Script("print(show(Media.getFileFormats().filter(function (f) { return /bmp/i.test(f.type); })));");
    // Removed before the assertion can leave the test, since the descriptor is a local variable
    // and the other tests expect the plain list.
    FileFormatRegistry::instance().remove(&second);
    ASSERT_TRUE(run.reports.empty()) << run.reports[0];
    // Name and extensions come from the first entry, so ".dib" is not listed, but the flags are
    // joined: BMP alone has 3, and the second entry adds 4. Its FileFormatNoWrite takes nothing
    // away from what the first one offers.
    EXPECT_EQ(run.printed, L"[{\"type\":\"BMP\",\"extensions\":\".bmp\",\"flags\":7}]");
}
