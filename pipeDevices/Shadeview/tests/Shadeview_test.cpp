// The device loaded by the device host beside the TIFF reader, against real Ghostscript:
// documents made by cairo, Ghostscript and epstool load with their page sizes, counts and
// resolutions and with Ghostscript's own pixels; hostile documents and options give codes.
#include "pipeDevices/tests/FormatDeviceFixture.h"

#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/formats/FileFormatRegistry.h"
#include "pixmill/media/model/Track.h"
#include "sdk/OxSDK_HuekeeperSuite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class ShadeviewTest : public FormatDeviceFixture {
protected:
    void SetUp() override { Start({"Rasterloom.pdv", "Shadeview.pdv"}); }

    void Start(std::initializer_list<const char*> devices)
    {
        StartDevices(devices);
        // Ghostscript reads and writes native files: the read's copies and TIFFs go here.
        std::filesystem::create_directories(m_folder + "/temp");
        VirtualFileSystem::mountNative(L"temp", DeviceTestWide(m_folder + "/temp").c_str(), true, false);
        m_made = m_files + "/made";
        std::filesystem::create_directories(m_made);
        int status = 0;
        const std::string out = FormatTestShell(
            "/usr/bin/python3 " VELUMI_SOURCE_DIR "/pipeDevices/Shadeview/tests/make_documents.py " + m_made + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << out;
    }

    void TearDown() override
    {
        VirtualFileSystem::mountNative(L"temp", nullptr, true, false);
        FormatDeviceFixture::TearDown();
    }

    std::string Made(const std::string& name) const { return m_made + "/" + name; }

    // Runs a tool; fails the test when it does not end with 0.
    std::string Tool(const std::string& command)
    {
        int status = 0;
        std::string out = FormatTestShell(command + " 2>&1", &status);
        EXPECT_EQ(status, 0) << command << "\n" << out;
        return out;
    }

    // The raster saved as PNG next to the made files; its path.
    std::string SavePng(Raster* raster, const std::string& name)
    {
        std::string bytes;
        EXPECT_EQ(SaveBytes(raster, name, &bytes, L" Type=PNG"), kErrNone) << Message();
        const std::string path = Made(name);
        FormatTestWriteFile(path, bytes);
        return path;
    }

    // ImageMagick's count of differing pixels between the two pictures.
    std::string DifferingPixels(const std::string& a, const std::string& b)
    {
        std::string out = FormatTestShell("compare -metric AE " + a + " " + b + " null: 2>&1");
        return out.substr(0, out.find_first_of(" \n"));
    }

    // The mean absolute difference of two pictures of one size (0 to 1), by ImageMagick.
    double MeanDifference(const std::string& a, const std::string& b)
    {
        const std::string out = FormatTestShell("compare -metric MAE " + a + " " + b + " null: 2>&1");
        const size_t open = out.find('(');
        return open == std::string::npos ? 1.0 : std::atof(out.c_str() + open + 1);
    }

    std::unique_ptr<PipeObj> LoadFile(const std::string& path, const std::string& name, int* code,
                                      const std::wstring& extra = L"")
    {
        return LoadBytes(FormatTestReadFile(path), name, code, extra);
    }

    // "Frames" as the format's info function gives it ("-" when it sets none).
    static std::wstring Frames(const wchar_t* formatId, const std::string& bytes)
    {
        const wchar_t* path = L"mem:/files/info";
        EXPECT_EQ(VirtualFileSystem::makeParentDirs(path), 0);
        PutVirtual(path, bytes);
        FileFormatDescriptor* format = FileFormatRegistry::instance().findById(formatId);
        if (!format || !FileFormatInfoOf(*format))
            return L"no info";
        PiffHandle* file = nullptr;
        EXPECT_EQ(VirtualFileSystem::open(&file, path, L"rb"), kErrNone);
        StringDict* out = StringDictNew(1);
        EXPECT_EQ(FileFormatInfoOf(*format)(nullptr, file, out), kErrNone);
        VirtualFileSystem::close(file);
        std::wstring frames = StringDictGet(out, L"Frames", L"-");
        StringDictFree(out);
        return frames;
    }

    // A page of ours beside Ghostscript's rendering of it.
    struct PagePair {
        std::string ours, reference, what;
    };

    // Each pair's pages have one size and their red pixels lie within 2 pixels a side of each
    // other, Ghostscript's page showing red: sizes and red bounds by Pillow, in one run for all.
    void ExpectGhostscriptsPages(const std::vector<PagePair>& pairs)
    {
        std::string files;
        for (const PagePair& pair : pairs)
            files += " " + pair.ours + " " + pair.reference;
        // A line a file: "W H left top right bottom", -1 for no red.
        const std::string out = Tool("/usr/bin/python3 -c \"import sys; from PIL import Image, ImageChops; "
                                     "red = lambda r, g, b: ImageChops.multiply(r.point(lambda v: 255 * (v > 200)), "
                                     "g.point(lambda v: 255 * (v < 100))); "
                                     "[print(*a.size, *(a.getbbox() or (-1, -1, -1, -1))) "
                                     "for a in (red(*Image.open(f).convert('RGB').split()) for f in sys.argv[1:])]\"" +
                                     files);
        size_t at = 0;
        auto nextLine = [&out, &at](int* values) {
            const size_t end = std::min(out.find('\n', at), out.size());
            const std::string line = out.substr(at, end - at);
            at = end + 1;
            const int read = std::sscanf(line.c_str(), "%d %d %d %d %d %d", &values[0], &values[1], &values[2],
                                         &values[3], &values[4], &values[5]);
            return read == 6 ? line : "unreadable: " + line;
        };
        for (const PagePair& pair : pairs) {
            int our[6] = {}, their[6] = {};
            const std::string ourArea = nextLine(our);
            const std::string theirArea = nextLine(their);
            EXPECT_EQ(our[0], their[0]) << pair.what << ": ours " << ourArea << ", gs's " << theirArea;
            EXPECT_EQ(our[1], their[1]) << pair.what << ": ours " << ourArea << ", gs's " << theirArea;
            EXPECT_GE(their[2], 0) << pair.what << ": Ghostscript shows no red";
            for (int side = 2; side < 6; ++side)
                EXPECT_NEAR(our[side], their[side], 2) << pair.what << ": ours " << ourArea << ", gs's " << theirArea;
        }
    }

    std::string m_made;
};

Raster* FrameOf(const std::unique_ptr<PipeObj>& object, int index)
{
    if (auto* track = dynamic_cast<Track*>(object.get()))
        return index < track->frameCount() ? dynamic_cast<Raster*>(track->frameAt(index)->object.get()) : nullptr;
    return index == 0 ? dynamic_cast<Raster*>(object.get()) : nullptr;
}

int FrameCount(const std::unique_ptr<PipeObj>& object)
{
    if (auto* track = dynamic_cast<Track*>(object.get()))
        return track->frameCount();
    return object ? 1 : 0;
}

// Ghostscript with the options a read gives it.
constexpr const char* kGs =
    "gs -dSAFER -q -dBATCH -dNOPAUSE -dUseCIEColor -dTextAlphaBits=4 -dGraphicsAlphaBits=4 -sDEVICE=tiff24nc ";

TEST_F(ShadeviewTest, DocumentsOfRealToolsLoadWithGhostscriptsOwnPixels)
{
    // Ghostscript's own EPS, PDF and DOS EPS files from the cairo ones.
    Tool("gs -dSAFER -q -dBATCH -dNOPAUSE -sDEVICE=eps2write -sOutputFile=" + Made("gs.eps") + " " + Made("cairo.eps"));
    Tool("ps2pdf " + Made("cairo.ps") + " " + Made("ps2pdf.pdf"));
    Tool("epstool --quiet --add-tiff-preview --device tiffg3 " + Made("cairo.eps") + " " + Made("dos.eps"));
    const struct {
        const char* file;
        const char* reference; // Ghostscript's options for the same page
        int width, height, frames;
        bool exact;
    } cases[] = {
        {"cairo.eps", "-dEPSCrop -r72", 200, 100, 1, true},
        // Its box starts at -4, its high-resolution box at -3.4: EPSCrop crops at the
        // latter, the read at the whole points of the former, so pixels shift by 0.6.
        {"gs.eps", "-dEPSCrop -r72", 204, 100, 1, false},
        {"dos.eps", "-dEPSCrop -r72", 200, 100, 1, true},
        {"cairo.ps", "-r72 -dLastPage=1", 300, 200, 1, true},
        {"cairo.pdf", "-r72", 300, 200, 3, true},
        {"ps2pdf.pdf", "-r72", 300, 200, 3, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.file);
        int code = 0;
        auto loaded = LoadFile(Made(each.file), each.file, &code, L" Dpi=72");
        ASSERT_EQ(code, kErrNone) << Message();
        ASSERT_EQ(FrameCount(loaded), each.frames);
        Raster* first = FrameOf(loaded, 0);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->width, each.width);
        EXPECT_EQ(first->height, each.height);
        EXPECT_EQ(first->rasterType, kRasterTypeRGB24);
        const std::string ours = SavePng(first, std::string(each.file) + ".png");
        const std::string reference = Made(std::string(each.file) + ".ref.tif");
        Tool(std::string(kGs) + each.reference + " -sOutputFile=" + reference + " " + Made(each.file));
        std::string firstReference = reference;
        if (each.frames > 1) {
            Tool("tiffsplit " + reference + " " + Made("page-"));
            firstReference = Made("page-aaa.tif");
        }
        if (each.exact) {
            EXPECT_EQ(DifferingPixels(ours, firstReference), "0");
        } else {
            EXPECT_LT(MeanDifference(ours, firstReference), 0.02);
        }
    }
}

TEST_F(ShadeviewTest, PdfPagesCountAndListsGiveThePagesPdftoppmShows)
{
    const std::string pdf = Made("cairo.pdf");
    const std::string info = Tool("pdfinfo " + pdf);
    const int pages = std::atoi(info.c_str() + info.find("Pages:") + 6);
    ASSERT_EQ(pages, 3);
    // The page count is known without rendering, for PDF and Illustrator files alike.
    for (const wchar_t* id : {L"PDFReader", L"IllustratorReader"})
        EXPECT_EQ(Frames(id, FormatTestReadFile(pdf)), L"3");
    EXPECT_EQ(Frames(L"PDFReader", "%PDF-1.4\n"), L"-");

    // The same pages drawn as PostScript, whose "%%Pages: 3" gives the count: each list
    // gives the PDF's frames, pages past the end included.
    const std::string postScript = Made("cairo.ps");
    ASSERT_NE(FormatTestReadFile(postScript).find("\n%%Pages: 3\n"), std::string::npos);
    const struct {
        const wchar_t* list;
        std::vector<int> pages;
    } cases[] = {
        {L" Pages=2-3", {2, 3}},           {L" Page=3", {3}},
        {L" Frames=\"1,3\"", {1, 3}},      {L" Frame=9", {3}}, // past the end: the last page
        {L" Frames=\"3,1,3\"", {3, 1, 3}},                     // in the order asked, a page twice
        {L" Pages=2-6", {2, 3}},                               // the pages past the end left out
        {L" Frames=\"7,1,4\"", {1}},       {L" Pages=4-200", {3}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.list, each.list + std::wcslen(each.list)));
        int code = 0;
        auto loaded = LoadFile(pdf, "pages.pdf", &code, std::wstring(L" Dpi=100") + each.list);
        ASSERT_EQ(code, kErrNone) << Message();
        ASSERT_EQ(FrameCount(loaded), int(each.pages.size()));
        auto fromPostScript = LoadFile(postScript, "pages.ps", &code, std::wstring(L" Dpi=100") + each.list);
        ASSERT_EQ(code, kErrNone) << Message();
        ASSERT_EQ(FrameCount(fromPostScript), int(each.pages.size()));
        for (size_t i = 0; i < each.pages.size(); ++i) {
            const std::string page = std::to_string(each.pages[i]);
            const std::string ours = SavePng(FrameOf(loaded, int(i)), "page" + page + ".png");
            Tool(std::string(kGs) + "-r100 -dFirstPage=" + page + " -dLastPage=" + page +
                 " -sOutputFile=" + Made("gs" + page + ".tif") + " " + pdf);
            EXPECT_EQ(DifferingPixels(ours, Made("gs" + page + ".tif")), "0") << page;
            Tool("pdftoppm -r 100 -f " + page + " -l " + page + " -singlefile -png " + pdf + " " +
                 Made("poppler" + page));
            EXPECT_LT(MeanDifference(ours, Made("poppler" + page + ".png")), 0.02) << page;
            // Another page differs by 0.05 and more (its colour); the drawings' own by 0.0003.
            Raster* drawn = FrameOf(fromPostScript, int(i));
            ASSERT_NE(drawn, nullptr);
            EXPECT_EQ(drawn->width, FrameOf(loaded, int(i))->width);
            EXPECT_EQ(drawn->height, FrameOf(loaded, int(i))->height);
            EXPECT_LT(MeanDifference(SavePng(drawn, "ps-page" + page + ".png"), ours), 0.01) << page;
        }
    }
    // A list that names no page is a bad parameter, said with its name and text.
    const struct {
        const wchar_t* list;
        const char* message;
    } bad[] = {
        {L" Pages=\"\"", "Parameter \"Pages\" is \"\", which names no page"},
        {L" Pages=3-", "Parameter \"Pages\" is \"3-\", which names no page"},
        {L" Frame=\"9-\"", "Parameter \"Frame\" is \"9-\", which names no page"},
    };
    for (const auto& each : bad) {
        int code = 0;
        LoadFile(pdf, "bad.pdf", &code, each.list);
        EXPECT_EQ(code, kErrParameterBad);
        EXPECT_EQ(Message(), each.message);
    }
}

// Every page at its own size and turn, whatever the page tree's form or its /Count says:
// each frame is what Ghostscript makes of that page alone. A whole document has as many
// frames as Ghostscript renders of it, a page tree with a kid that is not there or that
// leads back to itself included (Ghostscript stops at the bad kid).
TEST_F(ShadeviewTest, EveryPdfPageLoadsAtItsOwnSizeAsGhostscriptRendersItAlone)
{
    const std::string mixed = Made("mixed.pdf");
    Tool("qpdf --rotate=+90:2 " + mixed + " " + Made("turned.pdf"));
    Tool("qpdf --object-streams=generate " + Made("a4.pdf") + " " + Made("a4-objects.pdf"));
    Tool("qpdf --object-streams=generate " + Made("turned.pdf") + " " + Made("turned-objects.pdf"));
    // Wrong page counts in the page tree, the file's cross references made right again.
    Tool("qpdf --qdf --object-streams=disable " + mixed + " " + Made("mixed.qdf"));
    const std::string qdf = FormatTestReadFile(Made("mixed.qdf"));
    for (const char* count : {"1", "2000000000"}) {
        std::string wrong = qdf;
        const size_t at = wrong.find("/Count 3");
        ASSERT_NE(at, std::string::npos);
        wrong.replace(at, 8, std::string("/Count ") + count);
        FormatTestWriteFile(Made("count.qdf"), wrong);
        Tool("fix-qdf " + Made("count.qdf") + " > " + Made(std::string("count") + count + ".pdf"));
    }
    // Damaged page trees: the second kid is an object that is not there, or the tree itself.
    for (const auto& [name, kid] : {std::pair{"missing-kid", "99 0 R"}, std::pair{"looped-kid", "3 0 R"}}) {
        std::string damaged = qdf;
        const size_t kids = damaged.find("/Kids [");
        ASSERT_NE(kids, std::string::npos);
        const size_t second = damaged.find("5 0 R", kids);
        ASSERT_NE(second, std::string::npos);
        damaged.replace(second, 5, kid);
        FormatTestWriteFile(Made("damaged.qdf"), damaged);
        Tool("fix-qdf " + Made("damaged.qdf") + " > " + Made(std::string(name) + ".pdf"));
    }
    Tool("qpdf --empty --pages " + mixed + " 1-3,1-3,1-3,1-3 -- " + Made("many.pdf"));
    // The pages Ghostscript renders of the whole document, one file each.
    auto renderedPages = [this](const std::string& file) {
        const std::string folder = Made("whole");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        Tool("gs -dSAFER -q -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r18 -sOutputFile=" + folder + "/p%d.ppm " + file);
        int count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
            ++count;
        return count;
    };
    const struct {
        const char* file;
        int pages; // 0: as many as Ghostscript renders of the whole document, at least one
        const wchar_t* extra;
    } cases[] = {
        {"mixed.pdf", 3, L""},         {"turned.pdf", 3, L""}, {"turned-objects.pdf", 3, L""},
        {"a4-objects.pdf", 1, L""},    {"count1.pdf", 3, L""}, {"count2000000000.pdf", 3, L""},
        {"turned.pdf", 1, L" Page=2"}, {"many.pdf", 12, L""},  {"missing-kid.pdf", 0, L""},
        {"looped-kid.pdf", 0, L""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.file) + std::string(each.extra, each.extra + std::wcslen(each.extra)));
        int code = 0;
        auto loaded = LoadFile(Made(each.file), each.file, &code, std::wstring(L" Dpi=72") + each.extra);
        ASSERT_EQ(code, kErrNone) << Message();
        const int pages = each.pages > 0 ? each.pages : renderedPages(Made(each.file));
        ASSERT_GT(pages, 0);
        ASSERT_EQ(FrameCount(loaded), pages);
        for (int i = 0; i < pages; ++i) {
            const std::string page = std::to_string(*each.extra ? 2 : i + 1);
            const std::string reference = Made("alone" + page + ".png");
            Tool("gs -dSAFER -q -dBATCH -dNOPAUSE -dUseCIEColor -dTextAlphaBits=4 -dGraphicsAlphaBits=4 "
                 "-sDEVICE=png16m -r72 -dFirstPage=" +
                 page + " -dLastPage=" + page + " -sOutputFile=" + reference + " " + Made(each.file));
            const std::string ours = SavePng(FrameOf(loaded, i), "ours" + page + ".png");
            // Both sizes and the largest channel difference, by Pillow.
            const std::string compared = Tool("/usr/bin/python3 -c \"import sys; from PIL import Image, ImageChops; "
                                              "a, b = (Image.open(f).convert('RGB') for f in sys.argv[1:]); "
                                              "print(a.size, b.size, a.size == b.size and max(e[1] for e in "
                                              "ImageChops.difference(a, b).getextrema()))\" " +
                                              ours + " " + reference);
            const std::string size = Tool("identify -format %wx%h " + reference);
            EXPECT_EQ(std::to_string(FrameOf(loaded, i)->width) + "x" + std::to_string(FrameOf(loaded, i)->height),
                      size)
                << "page " << page;
            const int largest = std::atoi(compared.c_str() + compared.rfind(')') + 1);
            EXPECT_LE(largest, 1) << "page " << page << ": " << compared;
            EXPECT_EQ(compared.find("False"), std::string::npos) << compared;
        }
    }
}

// Pages of cairo documents whose red boxes are smaller than the page, and of one that sets its
// page with setpagedevice alone: each frame has the size and the red area Ghostscript gives
// the document alone. A PostScript page keeps its own
// coordinates; an EPS's box is its page, its corner moved to the page's as -dEPSCrop does.
// At 144 dots per inch every side is whole pixels, which both round alike.
TEST_F(ShadeviewTest, PostScriptPagesLargerThanTheirBoxesLoadAsGhostscriptRendersThem)
{
    // A page set only with setpagedevice, no media comment.
    FormatTestWriteFile(Made("setpage.ps"), "%!PS-Adobe-3.0\n%%BoundingBox: 20 20 170 120\n%%Pages: 1\n"
                                            "%%EndComments\n%%BeginSetup\n<< /PageSize [300 200] >> setpagedevice\n"
                                            "%%EndSetup\n%%Page: 1 1\n1 0 0 setrgbcolor 20 20 150 100 rectfill\n"
                                            "showpage\n%%EOF\n");
    const struct {
        const char* file;
        const char* reference; // Ghostscript's own options for the document
        int pages;
    } cases[] = {
        {"inked.ps", "", 1},           {"setpage.ps", "", 1},         {"inked3.ps", "", 3},
        {"inked.eps", "-dEPSCrop", 1}, {"cairo.eps", "-dEPSCrop", 1},
    };
    std::vector<PagePair> pairs;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.file);
        int code = 0;
        const std::wstring pages = L" Dpi=144 Pages=1-" + std::to_wstring(each.pages);
        auto loaded = LoadFile(Made(each.file), each.file, &code, pages);
        ASSERT_EQ(code, kErrNone) << Message();
        ASSERT_EQ(FrameCount(loaded), each.pages);
        const std::string prefix = std::string(each.file) + "-";
        Tool("gs -dSAFER -q -dBATCH -dNOPAUSE -dUseCIEColor -dTextAlphaBits=4 -dGraphicsAlphaBits=4 "
             "-sDEVICE=png16m -r144 " +
             std::string(each.reference) + " -sOutputFile=" + Made(prefix + "ref-%d.png") + " " + Made(each.file));
        for (int i = 0; i < each.pages; ++i) {
            const std::string page = std::to_string(i + 1);
            pairs.push_back({SavePng(FrameOf(loaded, i), prefix + "ours-" + page + ".png"),
                             Made(prefix + "ref-" + page + ".png"), prefix + "page " + page});
        }
    }
    ExpectGhostscriptsPages(pairs);
}

// PostScript pages of their own sizes, set by the pages as they run: each frame has the size
// Ghostscript gives that page of the file and its red square where Ghostscript puts it, at 72
// and 150 dots per inch (where sides are not whole pixels). A size in a procedure that is
// never called sizes nothing.
TEST_F(ShadeviewTest, PostScriptPagesLoadAtTheSizesGhostscriptGivesThem)
{
    FormatTestWriteFile(Made("setpage2.ps"), "%!PS-Adobe-3.0\n%%Pages: 2\n%%EndComments\n%%Page: 1 1\n"
                                             "<< /PageSize [400 300] >> setpagedevice\n"
                                             "1 0 0 setrgbcolor 340 10 50 50 rectfill showpage\n%%Page: 2 2\n"
                                             "<< /PageSize [250 500] >> setpagedevice\n"
                                             "1 0 0 setrgbcolor 190 10 50 50 rectfill showpage\n%%EOF\n");
    FormatTestWriteFile(Made("uncalled.ps"), "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n"
                                             "/big { << /PageSize [842 1191] >> setpagedevice } def\n"
                                             "1 0 0 setrgbcolor 552 10 50 50 rectfill showpage\n%%EOF\n");
    const struct {
        const char* file;
        int pages;
    } cases[] = {
        {"sizes.ps", 3}, {"same3.ps", 3}, {"device-sized.ps", 2}, {"setpage2.ps", 2}, {"uncalled.ps", 1},
    };
    std::vector<PagePair> pairs;
    for (const auto& each : cases) {
        for (int dpi : {72, 150}) {
            const std::string what = std::string(each.file) + " at " + std::to_string(dpi);
            SCOPED_TRACE(what);
            int code = 0;
            auto loaded = LoadFile(Made(each.file), each.file, &code,
                                   L" Dpi=" + std::to_wstring(dpi) + L" Pages=1-" + std::to_wstring(each.pages));
            ASSERT_EQ(code, kErrNone) << Message();
            ASSERT_EQ(FrameCount(loaded), each.pages);
            // A page the file does not size is the reader's 612 x 792 points, whatever paper
            // this Ghostscript was set up with.
            const std::string prefix = std::string(each.file) + "-" + std::to_string(dpi) + "-";
            Tool("gs -dSAFER -q -dBATCH -dNOPAUSE -dUseCIEColor -dTextAlphaBits=4 -dGraphicsAlphaBits=4 "
                 "-sDEVICE=png16m -sPAPERSIZE=letter -r" +
                 std::to_string(dpi) + " -sOutputFile=" + Made(prefix + "gs-%d.png") + " " + Made(each.file));
            for (int i = 0; i < each.pages; ++i) {
                const std::string page = std::to_string(i + 1);
                pairs.push_back({SavePng(FrameOf(loaded, i), prefix + "own-" + page + ".png"),
                                 Made(prefix + "gs-" + page + ".png"), what + ", page " + page});
            }
        }
    }
    ExpectGhostscriptsPages(pairs);
}

// Text that only looks like a page size sizes nothing, and is not held to the pixel limit: the
// page is the document's box. A size the document really sets is, once Ghostscript shows it.
TEST_F(ShadeviewTest, OnlyAPageSizeThatRunsSizesThePageAndMeetsTheLimit)
{
    const std::string start = "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 100 100\n%%EndComments\n";
    const std::string ink = "1 0 0 setrgbcolor 40 10 50 50 rectfill showpage\n";
    const struct {
        std::string name, document;
        int code, width, height;
    } cases[] = {
        {"string.ps", start + "(/PageSize [2000 2000] setpagedevice) pop\n" + ink, kErrNone, 208, 208},
        {"runs.ps", start + "<< /PageSize [2000 2000] >> setpagedevice\n" + ink, kErrRasterPixelLimit, 0, 0},
    };
    SetProperty(L"global.MaxRasterPixels", L"10000000"); // a side of 2000 points is 4167 pixels
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        int code = 0;
        auto loaded = LoadBytes(each.document, each.name, &code, L" Dpi=150");
        EXPECT_EQ(code, each.code) << Message();
        if (each.code != kErrNone) {
            EXPECT_EQ(loaded, nullptr);
            continue;
        }
        ASSERT_EQ(FrameCount(loaded), 1);
        EXPECT_EQ(FrameOf(loaded, 0)->width, each.width);
        EXPECT_EQ(FrameOf(loaded, 0)->height, each.height);
    }
    SetProperty(L"global.MaxRasterPixels", L"");
}

// The frames after the first of a read of several are kept packed until their pixels are
// first wanted. Touched in any order, from several threads at once, each is byte for byte
// the page a load of it alone gives: a whole PDF, a PDF page list and PostScript inks.
TEST_F(ShadeviewTest, PackedPagesTouchedInAnyOrderFromThreadsAreThePagesLoadedAlone)
{
    Tool("qpdf --empty --pages " + Made("mixed.pdf") + " 1-3,1-3 -- " + Made("six.pdf"));
    std::string inks = "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 300 200\n"
                       "%%DocumentProcessColors: Cyan Magenta Yellow Black\n%%Pages: 3\n";
    for (int page = 1; page <= 3; ++page)
        inks += "%%Page: " + std::to_string(page) + " " + std::to_string(page) + "\n0.1 0 0 0 setcmykcolor " +
                "0 0 300 200 rectfill\n0 0." + std::to_string(page * 3) + " 0.5 0.1 setcmykcolor 20 20 " +
                std::to_string(60 * page) + " 120 rectfill\nshowpage\n";
    FormatTestWriteFile(Made("inks.ps"), inks);
    const struct {
        const char* file;
        const wchar_t* extra;
        std::vector<int> pages;
        RasterType type;
    } cases[] = {
        {"six.pdf", L"", {1, 2, 3, 4, 5, 6}, kRasterTypeRGB24},
        {"mixed.pdf", L" Frames=\"3,1,2\"", {3, 1, 2}, kRasterTypeRGB24},
        {"inks.ps", L" Frames=\"2,3,1\"", {2, 3, 1}, kRasterTypeCMYK32},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.file);
        int code = 0;
        auto loaded = LoadFile(Made(each.file), each.file, &code, std::wstring(L" Dpi=100") + each.extra);
        ASSERT_EQ(code, kErrNone) << Message();
        const int frames = int(each.pages.size());
        ASSERT_EQ(FrameCount(loaded), frames);
        std::map<int, std::unique_ptr<PipeObj>> alone;
        for (int page : each.pages) {
            alone[page] = LoadFile(Made(each.file), each.file, &code, L" Dpi=100 Page=" + std::to_wstring(page));
            ASSERT_EQ(code, kErrNone) << Message();
            ASSERT_EQ(FrameOf(alone[page], 0)->pendingFillUser(), nullptr);
        }
        // The first frame is loaded; the others wait packed, their memory untouched.
        EXPECT_EQ(FrameOf(loaded, 0)->pendingFillUser(), nullptr);
        for (int i = 1; i < frames; ++i)
            EXPECT_NE(FrameOf(loaded, i)->pendingFillUser(), nullptr) << "frame " << i;
        // Each thread goes over the frames in an order of its own.
        std::vector<std::string> mismatches(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < frames; ++k) {
                    const int i = t % 2 ? (frames - 1 - (k + t) % frames) : (k + t) % frames;
                    const Raster* frame = FrameOf(loaded, i);
                    const Raster* reference = FrameOf(alone.at(each.pages[size_t(i)]), 0);
                    const uint8_t* pixels = frame->pixels;
                    const uint8_t* expected = reference->pixels;
                    if (frame->width != reference->width || frame->height != reference->height ||
                        frame->rasterType != each.type || reference->rasterType != each.type ||
                        std::memcmp(pixels, expected, frame->bufferBytes()) != 0)
                        mismatches[size_t(t)] += " frame " + std::to_string(i);
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(mismatches[size_t(t)], "") << "thread " << t;
        for (int i = 0; i < frames; ++i)
            EXPECT_EQ(FrameOf(loaded, i)->pendingFillUser(), nullptr);
    }
}

TEST_F(ShadeviewTest, ARotatedPageTurnsOnceAndCmykDocumentsStayCmyk)
{
    // A page of 200 x 100 points shown turned by 90 degrees: Ghostscript turns it already.
    const std::string content = "1 0 0 rg 0 0 50 100 re f\n";
    const std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                            "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                            "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Rotate 90 "
                            "/Contents 4 0 R >> endobj\n4 0 obj << /Length " +
                            std::to_string(content.size()) + " >>\nstream\n" + content +
                            "endstream\nendobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
    FormatTestWriteFile(Made("rotated.pdf"), pdf);
    int code = 0;
    auto rotated = LoadFile(Made("rotated.pdf"), "rotated.pdf", &code, L" Dpi=72");
    ASSERT_EQ(code, kErrNone) << Message();
    Raster* page = FrameOf(rotated, 0);
    ASSERT_NE(page, nullptr);
    Tool(std::string(kGs) + "-r72 -sOutputFile=" + Made("rotated.tif") + " " + Made("rotated.pdf"));
    EXPECT_EQ(DifferingPixels(SavePng(page, "rotated.png"), Made("rotated.tif")), "0");
    EXPECT_EQ(Tool("identify -format %wx%h " + Made("rotated.tif")),
              std::to_string(page->width) + "x" + std::to_string(page->height));
    // The first rendering asked gs -v for the version.
    const std::wstring version = Props::GetString(nullptr, L"local.ghostscript.version");
    EXPECT_GE(std::wcstod(version.c_str(), nullptr), 8.5)
        << "version '" << std::string(version.begin(), version.end()) << "'";

    const std::string cmyk = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 30\n"
                             "%%DocumentProcessColors: Cyan Magenta Yellow Black\n"
                             "0 1 0 0 setcmykcolor 0 0 20 30 rectfill\n";
    auto loaded = LoadBytes(cmyk, "cmyk.eps", &code, L" Dpi=72");
    ASSERT_EQ(code, kErrNone) << Message();
    Raster* inks = FrameOf(loaded, 0);
    ASSERT_NE(inks, nullptr);
    EXPECT_EQ(inks->rasterType, kRasterTypeCMYK32);
    EXPECT_EQ(inks->width, 40);
    EXPECT_EQ(inks->height, 30);
    // Inks as the raster keeps them (black, yellow, magenta, cyan): full magenta, then none.
    const uint8_t* painted = inks->pixelAddress(0, 10);
    EXPECT_EQ(std::vector<int>(painted, painted + 4), (std::vector<int>{0, 0, 255, 0}));
    const uint8_t* blank = inks->pixelAddress(30, 10);
    EXPECT_EQ(std::vector<int>(blank, blank + 4), (std::vector<int>{0, 0, 0, 0}));
    loaded = LoadBytes(cmyk, "rgb.eps", &code, L" Dpi=72 UseCMYK=false");
    ASSERT_EQ(code, kErrNone) << Message();
    EXPECT_EQ(FrameOf(loaded, 0)->rasterType, kRasterTypeRGB24);
}

TEST_F(ShadeviewTest, AKeptTiffGoesToItsNameWhateverItHolds)
{
    int code = 0;
    auto loaded = LoadFile(Made("cairo.eps"), "kept.eps", &code,
                           L" Dpi=72 IntermediateFileName=\"mem:/kept/a\\\" frames=\\\"9\"");
    ASSERT_EQ(code, kErrNone) << Message();
    EXPECT_EQ(FrameCount(loaded), 1);
    const std::string kept = ReadVirtualFile(L"mem:/kept/a\" frames=\"9.tif");
    EXPECT_EQ(kept.substr(0, 2), "II");
}

TEST_F(ShadeviewTest, HostileDocumentsAndOptionsGiveCodes)
{
    const std::string marker = m_files + "/written-by-document";
    const struct {
        std::string name, document;
        std::wstring extra;
        int code;
        const char* message;
    } cases[] = {
        {"passwd.ps", "%!PS\n(/etc/passwd) (r) file 100 string readstring pop print showpage\n", L"", -1,
         "Ghostscript failed to render the file"},
        {"write.ps", "%!PS\n(" + marker + ") (w) file (x) writestring showpage\n", L"", -1,
         "Ghostscript failed to render the file"},
        {"dcs.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n%%CyanPlate: c.eps\n", L"", -1,
         "Multi-Plate EPS (DCS) files are not supported"},
        {"huge.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 9000000 9000000\nshowpage\n", L"",
         int(kErrRasterMemoryLimit), nullptr},
        {"opts.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n", L" GSOpts=\"-dNOSAFER\"",
         int(kErrParameterBad), "Shadeview: the Ghostscript option '-dNOSAFER' is not allowed"},
        {"opts2.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n", L" GSOpts=\"-dA --permit-file-all=/\"",
         int(kErrParameterBad), "Shadeview: the Ghostscript option '--permit-file-all=/' is not allowed"},
        // A page that alone passes the output budget (15000 points a side at 72 dpi: 675 MB,
        // within the raster limits): ended at the budget. Pages not asked for cost nothing.
        {"big.ps", "%!PS\n<< /PageSize [15000 15000] >> setpagedevice showpage\n", L" Dpi=72",
         int(kErrRasterMemoryLimit), "Ghostscript's output passed local.ProgramOutputBudget; the rendering was ended"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        int code = 0;
        auto loaded = LoadBytes(each.document, each.name, &code, each.extra);
        EXPECT_EQ(code, each.code) << Message();
        EXPECT_EQ(loaded, nullptr);
        if (each.message) {
            EXPECT_EQ(Message(), each.message);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(marker));

    // A page past the pixel limit whose box the text does not show (in an object stream) is
    // refused with the pixel limit's code at its page header, as a page the text shows is
    // before Ghostscript runs, not at the output budget after rows of it were written.
    Tool("qpdf --qdf --object-streams=disable " + Made("a4.pdf") + " " + Made("a4.qdf"));
    std::string wide = FormatTestReadFile(Made("a4.qdf"));
    const size_t box = wide.find("    595\n    842\n");
    ASSERT_NE(box, std::string::npos);
    wide.replace(box, 16, "    14400\n    14400\n");
    FormatTestWriteFile(Made("wide.qdf"), wide);
    Tool("fix-qdf " + Made("wide.qdf") + " > " + Made("wide-plain.pdf"));
    Tool("qpdf --object-streams=generate " + Made("wide-plain.pdf") + " " + Made("wide.pdf"));
    ASSERT_EQ(FormatTestReadFile(Made("wide.pdf")).find("MediaBox"), std::string::npos);
    SetProperty(L"global.MaxRasterPixels", L"100000000");
    int refused = 0;
    auto wideLoaded = LoadFile(Made("wide.pdf"), "wide.pdf", &refused);
    SetProperty(L"global.MaxRasterPixels", L"");
    EXPECT_EQ(refused, int(kErrRasterPixelLimit)) << Message();
    EXPECT_EQ(wideLoaded, nullptr);

    // A loop ends at the time-out, and no Ghostscript of ours is left.
    const auto start = std::chrono::steady_clock::now();
    int code = 0;
    LoadBytes("%!PS\n{} loop\n", "loop.ps", &code, L" Timeout=2");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(code, -1);
    EXPECT_EQ(Message(), "Ghostscript failed to render the file");
    EXPECT_LT(seconds, 6);
    EXPECT_EQ(FormatTestShell("pgrep -x gs -P " + std::to_string(getpid())), "");
}

// A PDF's pages load while Ghostscript renders the later ones: a Ghostscript that fails or
// stalls after some pages, or a page file cut short, fails the whole read, with nothing
// left in temp: and nothing left running.
TEST_F(ShadeviewTest, PagesLoadedWhileGhostscriptRunsNeverMakeAPartialRead)
{
    // Three pages; the third calls a resource that is not there, which stops Ghostscript
    // there when it is told to stop on errors.
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    auto object = [&](const std::string& body) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R 5 0 R 7 0 R] /Count 3 >>");
    for (const std::string content : {"1 0 0 rg 0 0 50 100 re f", "0 1 0 rg 0 0 50 100 re f", "/Missing Do"}) {
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents " + std::to_string(offsets.size() + 2) +
               " 0 R >>");
        object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    const size_t table = pdf.size();
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer << /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(table) + "\n%%EOF\n";

    // Stand-ins for gs around the real one: one that renders every page and then waits
    // with a child of its own; two that render elsewhere and hand over pages 1 and 2, one
    // of them cut short (page 1 loads as it comes, page 2 is packed).
    const std::string stalls = m_files + "/stalling-gs";
    FormatTestWriteFile(stalls, "#!/bin/sh\ngs \"$@\" || exit 1\nsleep 4242 &\nwait\n");
    auto cutting = [this](int cut) {
        const std::string script = m_files + "/cutting-gs-" + std::to_string(cut);
        FormatTestWriteFile(script, "#!/usr/bin/python3\n"
                                    "import subprocess, sys, tempfile\n"
                                    "out = [a for a in sys.argv[1:] if a.startswith('-sOutputFile=')][0][13:]\n"
                                    "suffix = out[out.rindex('.'):]\n"
                                    "with tempfile.TemporaryDirectory() as work:\n"
                                    "    args = [a if not a.startswith('-sOutputFile=') else '-sOutputFile=' + work +\n"
                                    "            '/p%d' + suffix for a in sys.argv[1:]]\n"
                                    // gs reads the document by the descriptor it inherits.
                                    "    if subprocess.call(['gs'] + args, close_fds=False):\n"
                                    "        sys.exit(1)\n"
                                    "    for page in (1, 2):\n"
                                    "        data = open(work + '/p%d' % page + suffix, 'rb').read()\n"
                                    "        open(out.replace('%d', str(page)), 'wb').write(data[:3000] if page == " +
                                        std::to_string(cut) + " else data)\n");
        return script;
    };
    const std::string cuts = cutting(1), cutsPacked = cutting(2);
    for (const std::string& script : {stalls, cuts, cutsPacked})
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const std::wstring gs = Props::GetString(nullptr, L"paths.ghostscript.execpath");

    const struct {
        const char* name;
        std::string document, program;
        std::wstring extra;
        int code;
        double atMostSeconds;
    } cases[] = {
        {"stops at page 3", pdf, "", L" GSOpts=-dPDFSTOPONERROR", -1, 30},
        {"stalls with pages pending", FormatTestReadFile(Made("cairo.pdf")), stalls, L" Timeout=2", -1, 6},
        {"page 1 cut short", FormatTestReadFile(Made("cairo.pdf")), cuts, L"", int(kErrFileMangled), 30},
        {"page 2 cut short", FormatTestReadFile(Made("cairo.pdf")), cutsPacked, L"", int(kErrFileMangled), 30},
    };
    // A whole document first: every page loads, and what temp: holds after it is the mark.
    int whole = 0;
    EXPECT_EQ(FrameCount(LoadFile(Made("cairo.pdf"), "pages.pdf", &whole, L" Dpi=72")), 3);
    ASSERT_EQ(whole, kErrNone) << Message();
    const std::string listTemp = "find " + m_folder + "/temp | sort";
    const std::string before = FormatTestShell(listTemp);
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        SetProperty(L"paths.ghostscript.execpath",
                    each.program.empty() ? gs.c_str() : DeviceTestWide(each.program).c_str());
        const auto start = std::chrono::steady_clock::now();
        int code = 0;
        auto loaded = LoadBytes(each.document, "pages.pdf", &code, L" Dpi=72" + each.extra);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(code, each.code) << Message();
        EXPECT_EQ(loaded, nullptr);
        EXPECT_LT(seconds, each.atMostSeconds);
        if (code == -1) {
            EXPECT_EQ(Message(), "Ghostscript failed to render the file");
        }
        EXPECT_EQ(FormatTestShell(listTemp), before);
        EXPECT_EQ(FormatTestShell("pgrep -f 'slee[p] 4242'"), "");
        EXPECT_EQ(FormatTestShell("pgrep -x gs -P " + std::to_string(getpid())), "");
    }
    SetProperty(L"paths.ghostscript.execpath", gs.c_str());
}

// The device's own entry point, as the device host calls it.
TEST_F(ShadeviewTest, UnloadAnswersTheFirstFailedRemovalOfItsFormats)
{
    void* library = dlopen((m_folder + "/devices/Shadeview.pdv").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    auto entry = reinterpret_cast<int (*)(int, void*, const ApplicationInfo*)>(dlsym(library, "OxSDKDeviceEntrypoint"));
    ASSERT_NE(entry, nullptr);
    // The PDF format is taken away behind the device's back: its removal fails, the others go.
    FileFormatRegistry& formats = FileFormatRegistry::instance();
    ASSERT_EQ(formats.remove(formats.findById(L"PDFReader")), 0);
    EXPECT_EQ(entry(kDeviceUnload, nullptr, nullptr), -1);
    for (const wchar_t* id : {L"EPSReader", L"PostscriptReader", L"IllustratorReader"})
        EXPECT_EQ(formats.findById(id), nullptr);
    // Nothing is registered any more: a second unload has nothing to remove.
    EXPECT_EQ(entry(kDeviceUnload, nullptr, nullptr), 0);
    dlclose(library);
}

std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes)
        text += {kDigits[c >> 4], kDigits[c & 15]};
    return text;
}

std::string Ascii85(const std::string& bytes)
{
    std::string text;
    for (size_t at = 0; at < bytes.size(); at += 4) {
        const size_t count = std::min<size_t>(4, bytes.size() - at);
        uint32_t group = 0;
        for (size_t i = 0; i < 4; ++i)
            group = group << 8 | (i < count ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        if (group == 0 && count == 4) {
            text += 'z';
            continue;
        }
        char digits[5];
        for (int i = 4; i >= 0; --i, group /= 85)
            digits[i] = static_cast<char>('!' + group % 85);
        text.append(digits, count + 1);
    }
    return text + "~>";
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// An EPS of one red square carrying the profile text as data lines of 64 characters.
std::string EpsWithProfile(const std::string& text, const char* encoding, const std::string& header = "")
{
    std::string lines;
    for (size_t at = 0; at < text.size(); at += 64)
        lines += "% " + text.substr(at, 64) + "\n";
    return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 20 10\n" + header + "%%BeginICCProfile: (profile (1)) " +
           std::to_string(text.size() / 64 + 1) + " " + encoding + "\n" + lines +
           "%%EndICCProfile\n1 0 0 setrgbcolor 0 0 10 10 rectfill\n";
}

class ShadeviewProfileTest : public ShadeviewTest {
protected:
    void SetUp() override { Start({"Huekeeper.pdv", "Rasterloom.pdv", "Shadeview.pdv"}); }
};

// With the colour management device loaded, a document's embedded profile ends up on the
// loaded picture, byte for byte, unless a CMYK profile would describe RGB pixels.
TEST_F(ShadeviewProfileTest, EmbeddedProfilesAreAttachedThroughTheColourSuite)
{
    const auto* suite = reinterpret_cast<const OxSDK_HuekeeperSuite*>(OxSDK_MainGetSuite(OXSDK_HUEKEEPER_SUITE_NAME));
    ASSERT_NE(suite, nullptr);
    const std::string rgb = FormatTestReadFile("/usr/share/color/icc/sRGB.icc");
    const std::string cmyk = FormatTestReadFile("/usr/share/color/icc/ghostscript/default_cmyk.icc");
    ASSERT_FALSE(rgb.empty());
    ASSERT_FALSE(cmyk.empty());
    const std::string notAProfile(400, 'x');
    const struct {
        const char* name;
        std::string document;
        std::wstring extra;
        int code;
        const std::string* attached; // null: none
    } cases[] = {
        {"hex.eps", EpsWithProfile(Hex(rgb), "Hex"), L"", kErrNone, &rgb},
        {"ascii85.eps", EpsWithProfile(Ascii85(rgb), "ASCII"), L"", kErrNone, &rgb},
        {"lower.eps", EpsWithProfile(Lower(Hex(rgb)), "Hex"), L"", kErrNone, &rgb},
        // A CMYK profile stays off RGB pixels, and goes with CMYK ones.
        {"cmyk-rgb.eps", EpsWithProfile(Hex(cmyk), "Hex"), L" UseCMYK=false", kErrNone, nullptr},
        {"cmyk.eps", EpsWithProfile(Hex(cmyk), "Hex", "%%DocumentProcessColors: Cyan Magenta Yellow Black\n"),
         L" UseCMYK=true", kErrNone, &cmyk},
        // Damaged profile texts.
        {"odd.eps", EpsWithProfile(Hex(rgb).substr(1), "Hex"), L"", kErrFileMangled, nullptr},
        {"digit.eps", EpsWithProfile("ZZ" + Hex(rgb), "Hex"), L"", kErrFileMangled, nullptr},
        {"junk.eps", EpsWithProfile(Hex(notAProfile), "Hex"), L"", kErrFileMangled, nullptr},
        {"cut.eps", EpsWithProfile(Hex(rgb.substr(0, 100)), "Hex"), L"", kErrFileMangled, nullptr},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        int code = 0;
        auto loaded = LoadBytes(each.document, each.name, &code, L" Dpi=72" + each.extra);
        ASSERT_EQ(code, each.code) << Message();
        if (code != kErrNone) {
            EXPECT_EQ(loaded, nullptr);
            continue;
        }
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(FrameOf(loaded, 0)->rasterType, each.attached == &cmyk ? kRasterTypeCMYK32 : kRasterTypeRGB24);
        ProfileHandle* profile = suite->GetEmbeddedProfile(loaded.get());
        if (!each.attached) {
            EXPECT_EQ(profile, nullptr);
            continue;
        }
        ASSERT_NE(profile, nullptr);
        std::string bytes(suite->GetProfileSize(profile), '\0');
        EXPECT_EQ(suite->GetProfileData(profile, reinterpret_cast<uint8_t*>(bytes.data()), uint32_t(bytes.size())), 0);
        EXPECT_EQ(bytes, *each.attached);
        suite->ReleaseProfile(profile);
    }
}

} // namespace
