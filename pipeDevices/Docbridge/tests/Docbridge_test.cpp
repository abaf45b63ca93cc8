// The office device against real LibreOffice, Ghostscript, exiftool and poppler: documents
// LibreOffice made from flat OpenDocument sources load with the pages of soffice's own PDF
// of them (count, size at 150 dpi, pixels close to pdftoppm's), page ranges pick those
// pages, a kept PDF passes qpdf, the oo2pdf converter gives the same pages and properties,
// and the info gives the properties the sources set.
#include "pipeDevices/Docbridge/tests/DocbridgeSupport.h"

#include "pixmill/foundation/StringDict.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Helpers that run command-line tools and hand back numbers, paths or text for the tests to
// compare. The files they write go to m_files under the name the caller gives, so two pages
// checked in one test need two names or they share a file.
class DocbridgeTest : public DocbridgeFixture {
protected:
    // pdfinfo's page count of soffice's PDF of the made document.
    int PdfPages(const std::string& pdf)
    {
        const std::string out = Tool("pdfinfo " + pdf);
        // "Pages:" has six characters, so at + 6 points just past the label, and atoi skips the
        // blanks before the number: "Pages:   3" gives 3. A missing label gives -1, which stays
        // apart from the 0 that atoi returns for text without a number.
        const size_t at = out.find("Pages:");
        return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 6);
    }

    // pdftoppm's rendering of one page at the resolution, as PNG; its path.
    std::string Reference(const std::string& pdf, int page, int dpi, const std::string& name)
    {
        // With -singlefile pdftoppm adds no page number to the name, so the result is simply the
        // stem with ".png", however many pages the PDF has.
        const std::string stem = m_files + "/" + name;
        Tool("pdftoppm -r " + std::to_string(dpi) + " -f " + std::to_string(page) + " -l " + std::to_string(page) +
             " -singlefile -png " + pdf + " " + stem);
        return stem + ".png";
    }

    std::string SavePng(Raster* raster, const std::string& name)
    {
        std::string bytes;
        // EXPECT rather than ASSERT, because a fatal gtest assertion can't be used in a function
        // that returns a value. After a failed save the file is still written, with whatever bytes
        // holds.
        EXPECT_EQ(SaveBytes(reinterpret_cast<PipeObj*>(raster), name, &bytes, L" Type=PNG"), kErrNone) << Message();
        const std::string path = m_files + "/" + name;
        FormatTestWriteFile(path, bytes);
        return path;
    }

    // ImageMagick's mean absolute difference (0 to 1); 1 when the sizes differ.
    double MeanDifference(const std::string& a, const std::string& b)
    {
        const std::string out = FormatTestShell("compare -metric MAE " + a + " " + b + " null: 2>&1");
        // The compare tool prints the absolute error and then the scaled one in brackets, on
        // stderr, hence the 2>&1. "655.35 (0.01)" gives 0.01, as atof stops at the closing
        // bracket. Output without a bracket counts as the greatest difference, so a failed
        // comparison can't pass as a match.
        const size_t open = out.find('(');
        return open == std::string::npos ? 1.0 : std::atof(out.c_str() + open + 1);
    }

    // The frame's size against pdftoppm's page at the resolution (poppler rounds sides up,
    // Ghostscript to the nearest pixel: one pixel apart at most), and its pixels within
    // two percent of the full scale on average over the part both cover (the renderers
    // anti-alias text edges differently).
    void ExpectPage(Raster* frame, const std::string& pdf, int page, int dpi, const std::string& name)
    {
        // A fatal assertion leaves this helper but not the test that called it, so the caller goes
        // on to its next check.
        ASSERT_NE(frame, nullptr);
        const std::string reference = Reference(pdf, page, dpi, name + "-ref");
        // Both stay 0 when identify's output holds no numbers, and the size checks then fail for
        // any frame more than a pixel wide or high.
        int width = 0, height = 0;
        std::sscanf(Tool("identify -format '%w %h' " + reference).c_str(), "%d %d", &width, &height);
        EXPECT_LE(std::abs(frame->width - width), 1) << name;
        EXPECT_LE(std::abs(frame->height - height), 1) << name;
        // Both pictures are cut from the top left corner to the smaller of the two sizes, so that
        // MeanDifference compares equal sizes. An A4 page at 150 dpi may be 1240x1754 here and
        // 1241x1754 in the reference; both then become 1240x1754. The +repage drops the old canvas
        // size from the cropped file.
        const std::string crop = " -crop " + std::to_string(std::min(width, frame->width)) + "x" +
                                 std::to_string(std::min(height, frame->height)) + "+0+0 +repage ";
        const std::string ours = SavePng(frame, name + ".png");
        Tool("convert " + ours + crop + ours + "-c.png");
        Tool("convert " + reference + crop + reference + "-c.png");
        EXPECT_LT(MeanDifference(ours + "-c.png", reference + "-c.png"), 0.02) << name;
    }

    // The info dictionary's value for the key ("-" when unset).
    std::wstring InfoOf(const std::string& path, const wchar_t* formatId, const wchar_t* key)
    {
        // An unknown format, or one without a path reader, gives "no info", which stays distinct
        // from the "-" of a key that is not set.
        FileFormatDescriptor* format = FileFormatRegistry::instance().findById(formatId);
        if (!format || !FileFormatInfoPathOf(*format))
            return L"no info";
        StringDict* out = StringDictNew(1);
        const std::wstring native = DeviceTestWide(path);
        EXPECT_EQ(FileFormatInfoPathOf(*format)(nullptr, native.c_str(), out), kErrNone);
        // The value is copied into a std::wstring before the dictionary is freed, so the result
        // doesn't depend on the dictionary's memory.
        std::wstring value = StringDictGet(out, key, L"-");
        StringDictFree(out);
        return value;
    }
};

// One load and the PDF it is held against. The dpi is what the pages are expected to have and
// isn't passed to the load: a row that sets DPI= in extra has to repeat the number here, and a row
// with an empty extra expects 150.
struct DocumentCase {
    const char* file;
    const char* pdf;
    const wchar_t* extra;
    int dpi;
};

TEST_F(DocbridgeTest, DocumentsLoadAsThePagesOfTheirPdf)
{
    // Two formats of one document share a PDF, so three.docx and three.odt have to give the same
    // pages.
    const DocumentCase cases[] = {
        {"three.docx", "three.pdf", L"", 150},         {"three.odt", "three.pdf", L"", 150},
        {"sheet.xlsx", "sheet.pdf", L" DPI=100", 100}, {"slides.pptx", "slides.pdf", L"", 150},
        {"slides.odp", "slides.pdf", L"", 150},        {"drawing.odg", "drawing.pdf", L"", 150},
    };
    for (const DocumentCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string pdf = Made(std::string("pdf/") + c.pdf);
        int code = -1;
        auto object = LoadFile(Made(c.file), &code, c.extra);
        // Fatal, since the lines below need a loaded object; a failure here also skips the
        // remaining rows. The trace above tells which file it was.
        ASSERT_EQ(code, kErrNone) << Message();
        EXPECT_EQ(FrameCount(object), PdfPages(pdf));
        ExpectPage(FrameOf(object, 0), pdf, 1, c.dpi, std::string(c.file) + "-1");
        // Looking at the first and last page, together with the count, shows a shifted or cut page
        // sequence without rendering every page. For a single page the last is the first, which
        // has just been compared.
        if (FrameCount(object) > 1)
            ExpectPage(FrameOf(object, FrameCount(object) - 1), pdf, FrameCount(object), c.dpi,
                       std::string(c.file) + "-last");
    }
    // Checked once after the loop, so what any of the loads left behind shows up here.
    EXPECT_EQ(TempLeftovers(), "");
    EXPECT_EQ(OfficeProcessesLeft(), "");
}

TEST_F(DocbridgeTest, PageRangeGivesThosePages)
{
    int code = -1;
    // Pages count from 1 and frames from 0, so with Pages=2-3 frame 0 is page 2 and frame 1 is
    // page 3. The references come from the PDF of the whole document, which keeps its own
    // numbering.
    auto object = LoadFile(Made("three.odt"), &code, L" Pages=2-3");
    ASSERT_EQ(code, kErrNone) << Message();
    ASSERT_EQ(FrameCount(object), 2);
    ExpectPage(FrameOf(object, 0), Made("pdf/three.pdf"), 2, 150, "range-2");
    ExpectPage(FrameOf(object, 1), Made("pdf/three.pdf"), 3, 150, "range-3");
}

TEST_F(DocbridgeTest, IntermediateFileNameKeepsACheckedPdfAndLoadsNothing)
{
    std::filesystem::create_directories(m_folder + "/kept");
    VirtualFileSystem::mountNative(L"kept", DeviceTestWide(m_folder + "/kept").c_str(), true, false);
    int code = -1;
    auto object = LoadFile(Made("three.docx"), &code, L" IntermediateFileName=kept:/doc.pdf");
    // This call comes before the assertions because a failed ASSERT leaves the test at once and
    // would skip it, and the mount would outlast the test.
    VirtualFileSystem::mountNative(L"kept", nullptr, true, false);
    ASSERT_EQ(code, kErrNone) << Message();
    // Success without an object: with IntermediateFileName the kept PDF is the load's whole
    // result.
    EXPECT_EQ(object, nullptr);
    const std::string kept = m_folder + "/kept/doc.pdf";
    Tool("qpdf --check " + kept);
    EXPECT_EQ(PdfPages(kept), 3);
    EXPECT_EQ(TempLeftovers(), "");

    // A header's file-name field shows the document's own name.
    const std::string named =
        R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2"
 office:mimetype="application/vnd.oasis.opendocument.text"><office:master-styles>
<style:master-page style:name="Standard"><style:header><text:p>Header <text:file-name text:display="name">x</text:file-name>
</text:p></style:header></style:master-page></office:master-styles>
<office:body><office:text><text:p>Body</text:p></office:text></office:body></office:document>
)";
    VirtualFileSystem::mountNative(L"kept", DeviceTestWide(m_folder + "/kept").c_str(), true, false);
    // The field shows the document's name without its extension, so the PDF must read
    // "QuarterlyFigures". Had the office program opened the bytes under a temporary name, the
    // header would show that name instead.
    object = LoadBytes(named, "QuarterlyFigures.fodt", &code, L" Type=MSWord IntermediateFileName=kept:/named.pdf");
    VirtualFileSystem::mountNative(L"kept", nullptr, true, false);
    ASSERT_EQ(code, kErrNone) << Message();
    // The "-" makes pdftotext write to standard output, which Tool returns.
    const std::string text = Tool("pdftotext " + m_folder + "/kept/named.pdf -");
    EXPECT_NE(text.find("Header QuarterlyFigures"), std::string::npos) << text;
}

TEST_F(DocbridgeTest, ConverterRouteGivesTheSamePagesAndProperties)
{
    // Set before the first load, because the load and the InfoOf calls below are all meant to go
    // by the converter.
    SetProperty(L"local.OfficeServer.BatchMode", L"false");
    int code = -1;
    auto object = LoadFile(Made("three.odt"), &code);
    ASSERT_EQ(code, kErrNone) << Message();
    ASSERT_EQ(FrameCount(object), 3);
    ExpectPage(FrameOf(object, 1), Made("pdf/three.pdf"), 2, 150, "converter-2");
    EXPECT_EQ(InfoOf(Made("three.docx"), L"MSWordReader", L"Title"), L"Quarterly Figures");
    EXPECT_EQ(InfoOf(Made("three.docx"), L"MSWordReader", L"Subject"), L"Office reading");
    EXPECT_EQ(InfoOf(Made("three.docx"), L"MSWordReader", L"Author"), L"Ada Byron");
    EXPECT_EQ(InfoOf(Made("three.docx"), L"MSWordReader", L"Keywords"), L"alpha beta");
    // Here it is enough that statistics are set; the other route's test looks for the page count
    // in them.
    EXPECT_NE(InfoOf(Made("three.odt"), L"MSWordReader", L"Statistics"), L"-");
    // The converter route leaves Format unset, whereas InfoGivesTheDocumentProperties expects
    // "RGB-24" for a presentation.
    EXPECT_EQ(InfoOf(Made("three.odt"), L"MSWordReader", L"Format"), L"-");
    EXPECT_EQ(TempLeftovers(), "");
    EXPECT_EQ(OfficeProcessesLeft(), "");
}

TEST_F(DocbridgeTest, InfoGivesTheDocumentProperties)
{
    EXPECT_EQ(InfoOf(Made("three.docx"), L"MSWordReader", L"Title"), L"Quarterly Figures");
    EXPECT_EQ(InfoOf(Made("three.docx"), L"MSWordReader", L"Subject"), L"Office reading");
    EXPECT_EQ(InfoOf(Made("three.docx"), L"MSWordReader", L"Author"), L"Ada Byron");
    EXPECT_EQ(InfoOf(Made("three.docx"), L"MSWordReader", L"Keywords"), L"alpha beta");
    // The expected number is read from soffice's own PDF instead of being written here, so it
    // follows the made document.
    EXPECT_EQ(InfoOf(Made("three.odt"), L"MSWordReader", L"Frames"), std::to_wstring(PdfPages(Made("pdf/three.pdf"))));
    // Statistics packs several name=value pairs into one text, so the test searches for the pair
    // it knows and leaves the other counts open.
    EXPECT_NE(InfoOf(Made("three.odt"), L"MSWordReader", L"Statistics").find(L"PageCount=3"), std::wstring::npos);
    EXPECT_EQ(InfoOf(Made("slides.pptx"), L"PowerPointReader", L"Format"), L"RGB-24");
}

} // namespace
