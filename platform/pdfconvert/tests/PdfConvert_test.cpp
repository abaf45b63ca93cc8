// The PDF conversion library over real Ghostscript, on a three-page PDF that Ghostscript's
// ps2pdf makes: the page count, a range written with one-pixel placeholders before it
// (tiffinfo reads the pages back), the whole document, and the answers to bad calls.
#include "platform/pdfconvert/PdfConvert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Returns what the command prints on standard output. Its exit code is dropped and a failed start
// gives an empty string, so a failure shows only when the caller compares the text.
std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char block[4096];
    for (size_t got; (got = fread(block, 1, sizeof block, pipe)) > 0;)
        out.append(block, got);
    pclose(pipe);
    return out;
}

class PdfConvertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/pdfconvert-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before ps2pdf reads it.
        std::ofstream(m_folder + "/three.ps") << "%!PS\n/Helvetica findfont 40 scalefont setfont\n"
                                                 "1 1 3 { 100 400 moveto 20 string cvs show showpage } for\n";
        ASSERT_EQ(std::system(("ps2pdf " + m_folder + "/three.ps " + m_folder + "/three.pdf").c_str()), 0);
        m_library = pdfconvert::OpenGhostscriptLibrary("/usr/bin/gs", 60);
        // At 72 dpi one point is one pixel, so the sizes expected below are the page sizes in
        // points, and a placeholder of 72.0 / 72 = 1 point comes out as 1x1.
        m_library->SetResolution(72);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // "width x height" of every page tiffinfo finds.
    std::string Pages(const std::string& tiff)
    {
        const std::string out = Shell("tiffinfo " + tiff + " 2>/dev/null | grep 'Image Width'");
        std::string pages;
        // The step of one moves past the match just read; without it find would return the same
        // place for ever.
        for (size_t at = 0; (at = out.find("Image Width: ", at)) != std::string::npos; ++at) {
            int width = 0, height = 0;
            // A line that doesn't fit the pattern leaves zeros, which then show up as a wrong size
            // in the comparison.
            std::sscanf(out.c_str() + at, "Image Width: %d Image Length: %d", &width, &height);
            pages += std::to_string(width) + "x" + std::to_string(height) + " ";
        }
        return pages;
    }

    std::string m_folder;
    std::unique_ptr<pdfconvert::Library> m_library;
};

TEST_F(PdfConvertTest, CountsThePages) { EXPECT_EQ(m_library->CountPages(m_folder + "/three.pdf"), 3); }

TEST_F(PdfConvertTest, RangeKeepsDocumentPageNumbers)
{
    const std::string tiff = m_folder + "/range.tif";
    EXPECT_GE(m_library->Convert(m_folder + "/three.pdf", tiff, pdfconvert::kTiffRgb, 2, 3), 0);
    // One placeholder stands for page 1 (first - 1 = 1), so document pages 2 and 3 are also TIFF
    // pages 2 and 3.
    EXPECT_EQ(Pages(tiff), "1x1 595x842 595x842 ");
}

TEST_F(PdfConvertTest, WholeDocumentAndAPercentInTheName)
{
    // Ghostscript would take a bare "%d" as a page number and write a file per page; Convert
    // doubles the "%", so all pages land in one file of exactly this name.
    const std::string tiff = m_folder + "/all%d.tif";
    EXPECT_GE(m_library->Convert(m_folder + "/three.pdf", tiff, pdfconvert::kTiffRgb, 0, 0), 0);
    EXPECT_EQ(Pages("'" + tiff + "'"), "595x842 595x842 595x842 ");
}

TEST_F(PdfConvertTest, BadCallsAreRefused)
{
    const std::string pdf = m_folder + "/three.pdf";
    const std::string tiff = m_folder + "/bad.tif";
    // The first three calls fail on their arguments, before the PDF is opened: a format other than
    // kTiffRgb, a range that ends before it starts, and a zero on one side only.
    EXPECT_LT(m_library->Convert(pdf, tiff, 7, 0, 0), 0);
    EXPECT_LT(m_library->Convert(pdf, tiff, pdfconvert::kTiffRgb, 3, 2), 0);
    EXPECT_LT(m_library->Convert(pdf, tiff, pdfconvert::kTiffRgb, 0, 2), 0);
    EXPECT_LT(m_library->Convert(m_folder + "/missing.pdf", tiff, pdfconvert::kTiffRgb, 0, 0), 0);
    // This file exists and opens, so the failure has to come from the Ghostscript run: a nonzero
    // exit or no count above 0.
    EXPECT_LT(m_library->CountPages(m_folder + "/three.ps"), 0);
}

} // namespace
