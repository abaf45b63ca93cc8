// The document parsers and the command line without Ghostscript: header probes, the page
// count read in blocks, the version line, the pre-pass's copy and facts, embedded profile
// decoding, page renumbering, the sizes and pages a render gets, the Ghostscript argument
// vector and the screening of user-given options.
#include "pipeDevices/Shadeview/GsCommandLine.h"
#include "pipeDevices/Shadeview/GsDocument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace shadeview;

// A stream over bytes in memory, read in pieces of at most `piece` bytes.
class MemoryStream : public Util::Stream {
public:
    // Pieces of 7 bytes by default hand a reader its text in short reads, so a 14-byte first line
    // such as "%!PS-Adobe-3.0" never arrives whole. A reader that took a short read for the end of
    // the input would fail the tests.
    explicit MemoryStream(std::string bytes = {}, size_t piece = 7) : m_bytes(std::move(bytes)), m_piece(piece) {}
    // Writing appends at the end whatever m_at is, so the read position and Seek have no effect on
    // where output goes.
    void Write(const void* bytes, size_t count) override { m_bytes.append(static_cast<const char*>(bytes), count); }
    size_t Read(void* buffer, size_t count) override
    {
        // The inner min holds the position to the size, so after a Seek past the end the
        // subtraction gives 0 instead of wrapping to a huge size_t. With 10 bytes held, m_at at 7
        // and a request for 100, the three limits are 100, 7 and 3, so 3 bytes are taken.
        const size_t take = std::min({count, m_piece, m_bytes.size() - std::min(m_at, m_bytes.size())});
        std::memcpy(buffer, m_bytes.data() + m_at, take);
        m_at += take;
        return take;
    }
    int Seek(int64_t offset, int origin) override
    {
        // Only absolute offsets from the start are served. A refused seek returns -1 and leaves
        // the position as it was, while an offset past the end is accepted and later reads return
        // 0.
        if (origin != 0 || offset < 0)
            return -1;
        m_at = size_t(offset);
        return 0;
    }
    const std::string& bytes() const { return m_bytes; }

private:
    std::string m_bytes;
    size_t m_piece;
    size_t m_at = 0;
};

// Runs the pre-pass over a document held in memory and returns the facts it gathered. The copy is
// stored only when a string is given, and only after the pass has finished, so when a PrePassError
// is thrown it goes through to the test and the string keeps its old content.
DocumentFacts Pass(const std::string& document, std::string* copy = nullptr, PrePassOptions options = {})
{
    MemoryStream in(document);
    MemoryStream out;
    DocumentFacts facts;
    // The length given is that of the whole document, so a DOS EPS also counts its header and
    // preview here; the pass has to find the PostScript section by itself.
    RunPrePass(in, int64_t(document.size()), out, options, &facts);
    if (copy)
        *copy = out.bytes();
    return facts;
}

TEST(GsDocument, HeadersProbeAsTheirFormats)
{
    const struct {
        std::string header;
        int mode;
        int code;
        // In this table 1 goes with a header that names its format, 0 with a bare "%!" line, which
        // is accepted but says little, and -1 with every refusal, code 8.
        int score;
    } cases[] = {
        {"%!PS-Adobe-3.0 EPSF-3.0\n", kModeEps, 0, 1},
        {"%!PS-Adobe-3.0 EPSF-3.0\n", kModePostScript, 8, -1},
        {"%!ps-adobe-3.0\n%%Pages: 2\n", kModePostScript, 0, 1},
        {"%!PS-Adobe-3.0\n", kModeEps, 8, -1},
        {"%!PS-Adobe-3.0 epsf-3.0\n", kModeEps, 8, -1}, // the EPSF mark is case-sensitive
        {"%!\n/x 1 def", kModePostScript, 0, 0},
        {"%!\r/x 1 def", kModePostScript, 0, 0},
        {"%!\n/x 1 def", kModeEps, 8, -1},
        {std::string("\xC5\xD0\xD3\xC6\x20\0\0\0", 8), kModeEps, 0, 1},
        {"%pdf-1.4\n", kModePdf, 0, 1},
        {"%PDF-1.7\n", kModeEps, 8, -1},
        {"%!P", kModePostScript, 8, -1}, // three bytes
        {"", kModePdf, 8, -1},
        {"%PDF-1.4", 7, 8, -1},
        // "EPSF-" past the 32 bytes looked at does not count.
        {"%!PS-Adobe-3.0                   EPSF-3.0\n", kModePostScript, 0, 1},
    };
    for (const auto& each : cases) {
        // The score starts at -1, the value expected of a refusal, so a refusing probe may leave
        // it alone. An accepting probe has to write 0 or 1, or the comparison below fails.
        int score = -1;
        EXPECT_EQ(ProbeHeader(each.header, each.mode, &score), each.code) << each.header << " " << each.mode;
        EXPECT_EQ(score, each.score) << each.header;
    }
}

TEST(GsDocument, ThePageCountIsTheLargestCountAcrossBlockEdges)
{
    // The largest count stands in the middle: a scanner keeping the first would give 3, and one
    // keeping the last would give 9. The negative number, the "x" and the key cut off at the end
    // must not disturb the 12.
    const std::string pdf = "%PDF-1.4\n<< /Type /Pages /Count 3 >>\n<< /Count 12 /Kids [] >> /Count -40 /Count\n7"
                            "/Count +9/Count x /Coun";
    // Small blocks cut both the key and its number. The digits of "12" are at offsets 47 and 48,
    // so blocks of two put them in different calls, and the scanner must carry its state from one
    // Feed to the next.
    for (size_t block : {size_t(1), size_t(2), size_t(5), size_t(64)}) {
        CountScanner scanner;
        for (size_t at = 0; at < pdf.size(); at += block)
            scanner.Feed(pdf.data() + at, std::min(block, pdf.size() - at));
        // Finish is called once all blocks are in, because a number that touches the end of the
        // input has no following byte to close it.
        EXPECT_EQ(scanner.Finish(), 12) << block;
    }
    CountScanner none;
    // "/Counts" is a longer name that merely begins like the key, so its 5 is not taken. A result
    // of 0 means that no count was found.
    none.Feed("%PDF-1.4 /Counts 5", 18);
    EXPECT_EQ(none.Finish(), 0);
    CountScanner atEnd;
    // The number runs to the last byte, so Finish has to settle it. It is past 32 bits and is held
    // at the largest int rather than wrapping to a small or negative count.
    atEnd.Feed("/Count 99999999999", 18);
    EXPECT_EQ(atEnd.Finish(), 2147483647);
}

TEST(GsDocument, TheVersionTakesTwoOrThreeParts)
{
    // Only the first two parts are returned, with their digits as written: "10.00.0" becomes
    // "10.00", not "10.0".
    EXPECT_EQ(ParseGhostscriptVersion("GPL Ghostscript 10.00.0 (2022-09-21)\nCopyright"), L"10.00");
    EXPECT_EQ(ParseGhostscriptVersion("GPL Ghostscript 9.53 (2020-10-01)\n"), L"9.53");
    EXPECT_EQ(ParseGhostscriptVersion("Ghostscript 8.15\n"), L"8.15");
    // A lone number without a dot is not a version, and neither is one with a letter in front.
    // Both give an empty string, the same answer as empty output.
    EXPECT_EQ(ParseGhostscriptVersion("Ghostscript 10 (none)\n"), L"");
    EXPECT_EQ(ParseGhostscriptVersion("Ghostscript v10.0 \n"), L"");
    EXPECT_EQ(ParseGhostscriptVersion(""), L"");
}

TEST(GsDocument, TheCopyKeepsEveryByteAndTheLastLineWithoutABreak)
{
    // Mixed line ends and runs of empty lines are here because a pass that works line by line
    // could easily normalise or drop them. The text ends without a break, and the copy must not
    // gain one.
    const std::string document = "%!PS-Adobe-3.0\r\n\r\n/a 1 def\n\n\nx\0y\nlast";
    std::string copy;
    Pass(std::string(document.data(), document.size()), &copy);
    EXPECT_EQ(copy, document);
    // The length is given because a string built from a bare literal would stop at the NUL. The
    // count is 5 for the first line, 6 for "ab", NUL, "cd" and the break, and 3 for "end", 14 in
    // all.
    const std::string withNul("%!PS\nab\0cd\nend", 14);
    Pass(withNul, &copy);
    EXPECT_EQ(copy, withNul);
}

// The size is the difference between the box's corners, so 10 20 110 220 gives 100 by 200. A box
// that is absent, deferred, empty, reversed or not a number leaves US Letter, 612 by 792 points.
TEST(GsDocument, BoxesSetThePageSize)
{
    const struct {
        std::string comments;
        // Whole points: a fraction goes up, so 100.5 becomes 101. Each side is kept on its own,
        // which is why boxes of 300 by 400 and 500 by 100 together give 500 by 400. The 1e300 case
        // is held at 1000000000, which still fits an int.
        int width, height;
    } cases[] = {
        {"%%BoundingBox: 10 20 110 220\n", 100, 200},
        {"%%BoundingBox: 0 0 100.5 50\n", 101, 50},
        {"%%BoundingBox: (atend)\n", 612, 792},
        {"", 612, 792},
        {"%%BoundingBox: 0 0 0 0\n", 612, 792},                                     // a box of width 0
        {"%%BoundingBox: 0 0 300 400\n%%PageBoundingBox: 0 0 500 100\n", 500, 400}, // the largest seen
        {"%%BoundingBox: 50 50 10 10\n", 612, 792},                                 // reversed
        {"%%DocumentMedia: A4 595 842 0 () ()\n", 595, 842},
        {"%%BoundingBox: 0 0 1e300 1e300\n", 1000000000, 1000000000},
        {"%%BoundingBox: 0 0 nan 5\n", 612, 792},
    };
    for (const auto& each : cases) {
        const DocumentFacts facts = Pass("%!PS-Adobe-3.0 EPSF-3.0\n" + each.comments + "showpage\n");
        EXPECT_EQ(facts.pageWidth, each.width) << each.comments;
        EXPECT_EQ(facts.pageHeight, each.height) << each.comments;
    }
}

// In a PDF the first rotation and the first media box win, unlike PostScript boxes, where the
// largest counts. The second object is larger and turned by 180 to show that neither value
// replaces the earlier one.
TEST(GsDocument, PdfKeysGiveRotationBoxCountAndColour)
{
    const std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Page /Rotate 90 /MediaBox [0 0 200 300] >>\n"
                            "2 0 obj << /MediaBox[0 0 900 900] /CropBox [10 10 50 60] /Rotate 180 >>\n"
                            "3 0 obj << /Type /Pages /Count 4 >> /ColorSpace /DeviceCMYK\n";
    DocumentFacts facts = Pass(pdf);
    EXPECT_TRUE(facts.isPdf);
    EXPECT_EQ(facts.rotation, 90);
    // The quarter turn does not swap the sides: the box of 200 by 300 is reported as written and
    // the rotation is given separately.
    EXPECT_EQ(facts.pageWidth, 200);
    EXPECT_EQ(facts.pageHeight, 300);
    EXPECT_EQ(facts.largestCount, 4);
    EXPECT_TRUE(facts.cmykSeen);
    // With UseCropBox the crop box counts once the media box of its line was taken.
    facts = Pass(pdf, nullptr, PrePassOptions{false, true, false});
    // The crop box of 40 by 50 shares its line with the second media box, which was not taken as
    // the first had already set the size. So the size stays at 200 by 300, and the flag alone
    // records that a crop box went by.
    EXPECT_EQ(facts.pageWidth, 200);
    EXPECT_EQ(facts.pageHeight, 300);
    EXPECT_TRUE(facts.cropBoxSeen);
    // Only "%PDF" exactly makes a PDF.
    EXPECT_FALSE(Pass("%pdf-1.4\n/Rotate 90\n").isPdf);
}

TEST(GsDocument, CommentsGivePagesImageDataAndColourModel)
{
    // The facts come from separate comment lines, so one pass over a single header can check them
    // together. The image width is the first number after "%ImageData:", here 1000.
    DocumentFacts facts = Pass("%!PS-Adobe-3.0\n%%Pages: 3\n%ImageData: 1000 500 8 3 0 1 1 \"beginimage\"\n"
                               "%%CMYKProcessColor: 1 0 0 0 (x)\n%%HiResBoundingBox: 0 0 1000 500\n");
    EXPECT_EQ(facts.pages, 3);
    EXPECT_EQ(facts.imageWidth, 1000);
    EXPECT_TRUE(facts.cmykSeen);
    EXPECT_FALSE(facts.rgbSeen);
    // Two numbers are too few for an image data line, so the line is ignored and the width stays
    // 0, which means that none is known.
    EXPECT_EQ(Pass("%!PS\n%ImageData: 1000 500\n").imageWidth, 0);
    EXPECT_TRUE(Pass("%!PS\n%%RGBProcessColor: 1 0 0 (x)\n").rgbSeen);
    // A try block rather than EXPECT_THROW, because the code and the message are checked as well.
    // ADD_FAILURE catches the case where the pass returns normally.
    try {
        Pass("%!PS-Adobe-3.0 EPSF-3.0\n%%BlackPlate: black.eps\n");
        ADD_FAILURE() << "a plate comment passed";
    } catch (const PrePassError& error) {
        EXPECT_EQ(error.code, -1);
        EXPECT_STREQ(error.message, L"Multi-Plate EPS (DCS) files are not supported");
    }
}

TEST(GsDocument, NoClipFollowsClipOperatorsWithInitclip)
{
    std::string copy;
    // The first option turns the clip rewriting on. The addition goes directly after the operator
    // and before the rest of its line, so "clip newpath" becomes "clip initclip newpath", and the
    // blanks before an indented "clip" are kept.
    Pass("%!PS\nclip newpath\neoclip\nclippath stroke\n  clip\nclipsave\n", &copy, PrePassOptions{true, false, false});
    EXPECT_EQ(copy, "%!PS\nclip initclip newpath\neoclip initclip\nclippath initclip stroke\n  clip\n"
                    "clipsave initclip\n");
}

TEST(GsDocument, ADosEpsPassCoversItsPostScriptSectionOnly)
{
    const std::string postscript = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 30 40\nshowpage\n";
    // The four bytes of the DOS EPS signature come first; the section's offset and its length
    // follow as 32-bit numbers.
    std::string dos("\xC5\xD0\xD3\xC6", 4);
    // Writes the low byte first whatever the byte order of the host: 40 becomes the bytes 28 00 00
    // 00 in hex.
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    // The header is 4 signature bytes, two fields of 4 and 28 zero bytes, 40 in all. That is the
    // offset stored in the first field, so the PostScript must follow directly; changing the
    // filler means changing the offset too.
    dos += le32(40) + le32(uint32_t(postscript.size())) + std::string(28, '\0');
    // The bytes after the section hold a box of 900 by 900. As the largest box wins, a pass that
    // read on past the section's length would report 900 instead of 30 by 40.
    dos += postscript + "TIFF PREVIEW BYTES %%BoundingBox: 0 0 900 900\n";
    std::string copy;
    const DocumentFacts facts = Pass(dos, &copy);
    EXPECT_EQ(copy, postscript);
    EXPECT_TRUE(facts.dosSection); // Ghostscript must read the copy, not the file
    EXPECT_FALSE(Pass(postscript).dosSection);
    EXPECT_EQ(facts.pageWidth, 30);
    EXPECT_EQ(facts.pageHeight, 40);
    // The signature followed by a single byte is a header cut short. There is no offset or length
    // to go by, so the pass must throw rather than treat the bytes as plain text.
    EXPECT_THROW(Pass(std::string("\xC5\xD0\xD3\xC6\x01", 5)), PrePassError);
}

TEST(GsDocument, AHugeLineIsExaminedInItsFirstMebibyteAndCopiedWhole)
{
    // The box stands at the start of a line of a little over 3 MiB, inside the part that is
    // examined. The short line after it shows that copying goes on once the long line has ended.
    std::string document = "%!PS\n%%BoundingBox: 0 0 80 90 " + std::string(3 << 20, 'x') + "\nnext\n";
    std::string copy;
    const DocumentFacts facts = Pass(document, &copy);
    EXPECT_EQ(copy, document);
    EXPECT_EQ(facts.pageWidth, 80);
}

// A 200 MB line made on the fly, and a sink that only counts: the pass holds the line's
// first mebibyte, never the line.
class LongLineStream : public Util::Stream {
public:
    // 209715200 bytes; the size_t before the shift keeps the arithmetic out of int.
    static constexpr size_t kLine = size_t(200) << 20;
    void Write(const void*, size_t) override {}
    size_t Read(void* buffer, size_t count) override
    {
        static const std::string head = "%!PS\n%%BoundingBox: 0 0 80 90 ";
        static const std::string tail = "\nshowpage\n";
        auto* out = static_cast<char*>(buffer);
        size_t put = 0;
        // Each byte is worked out from its position, so no buffer of the line's size exists here.
        // The head is 30 bytes long: positions 0 to 29 come from it, 30 to 209715229 are "x", and
        // the 10 bytes of the tail follow. Past them the loop puts nothing and Read returns 0, the
        // end of the input.
        for (; put < count && m_at < head.size() + kLine + tail.size(); ++put, ++m_at)
            out[put] = m_at < head.size()           ? head[m_at]
                       : m_at < head.size() + kLine ? 'x'
                                                    : tail[m_at - head.size() - kLine];
        return put;
    }
    // The comma expression moves the position and yields 0 for success. Any origin but the start
    // gives -1 and moves nothing.
    int Seek(int64_t offset, int origin) override { return origin == 0 ? (m_at = size_t(offset), 0) : -1; }
    // Public so that the test can compare the position reached with the number of bytes copied.
    size_t m_at = 0;
};

class CountingSink : public Util::Stream {
public:
    // Only the count is kept. Storing the bytes would itself take the 200 MB that the pass is
    // meant to avoid.
    void Write(const void*, size_t count) override { m_count += count; }
    size_t Read(void*, size_t) override { return 0; }
    size_t m_count = 0;
};

TEST(GsDocument, ALineOf200MegabytesIsCopiedInBoundedMemory)
{
    LongLineStream in;
    CountingSink copy;
    DocumentFacts facts;
    // The length is given as -1 here, where Pass gives the real one, so the pass has to find the
    // end from the stream itself.
    RunPrePass(in, -1, copy, PrePassOptions{}, &facts);
    // The sink must have received as many bytes as the source handed out. Comparing with the
    // source's position saves writing out a total that would change with the head or the tail.
    EXPECT_EQ(copy.m_count, in.m_at);
    EXPECT_EQ(facts.pageWidth, 80);
    EXPECT_EQ(facts.pageHeight, 90);
}

TEST(GsDocument, EmbeddedProfilesDecode)
{
    bool hex = false;
    // The name holds brackets of its own, so the parser has to match them in pairs; stopping at
    // the first ")" would leave ") 12 Hex" to be read as the rest.
    EXPECT_TRUE(ParseIccHeader(" (sRGB (v2)) 12 Hex", &hex));
    EXPECT_TRUE(hex);
    // The flag is still true from the check before, so this also shows that "ASCII" writes false
    // rather than leaving the flag alone.
    EXPECT_TRUE(ParseIccHeader(" (sRGB) 12 ASCII", &hex));
    EXPECT_FALSE(hex);
    // The encoding word may be left out. The refusals that follow are a name without brackets, a
    // bracket that is never closed and an unknown encoding.
    EXPECT_TRUE(ParseIccHeader(" (sRGB) 12", &hex));
    EXPECT_FALSE(ParseIccHeader(" sRGB 12 Hex", &hex));
    EXPECT_FALSE(ParseIccHeader(" (sRGB 12 Hex", &hex));
    EXPECT_FALSE(ParseIccHeader(" (sRGB) 12 Binary", &hex));

    std::vector<uint8_t> bytes;
    // Blanks and line breaks between digits are skipped, and either letter case is taken.
    EXPECT_TRUE(DecodeHex("00 ff\n7A", &bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0xff, 0x7a}));
    // A character that is no hex digit fails the whole text, and so does an odd number of digits,
    // which would leave half a byte.
    EXPECT_FALSE(DecodeHex("0g", &bytes));
    EXPECT_FALSE(DecodeHex("abc", &bytes));
    // "Man " and "sure." in ASCII85, with a "z" group and a short final group.
    EXPECT_TRUE(DecodeAscii85("9jqo^ z F*2M7/c~>", &bytes));
    // The length of 13 is needed because of the NULs: 4 bytes of "Man ", 4 zero bytes from "z" and
    // 5 of "sure.". The final group "/c" has two characters and gives one byte, the full stop.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("Man \0\0\0\0sure.", 13));
    // ASCII85 digits run from "!" to "u", so "{" lies outside the alphabet.
    EXPECT_FALSE(DecodeAscii85("9jq{o", &bytes));
    // The largest full group is "s8W-!", which stands for 2^32 - 1. One step more in its last
    // digit no longer fits in four bytes.
    EXPECT_FALSE(DecodeAscii85("s8W-\"", &bytes)); // past 2^32

    // Collected only where the colour-management suite is there; a bad data line is 6.
    const std::string eps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BeginICCProfile: (p) 1 Hex\n% 0102\n%%EndICCProfile\n";
    // The same document is passed with the third option off and then on, so the option alone
    // decides whether profile text is kept. The kept text has lost the "% " that leads its data
    // line.
    EXPECT_EQ(Pass(eps).iccText, "");
    EXPECT_EQ(Pass(eps, nullptr, PrePassOptions{false, false, true}).iccText, "0102");
    try {
        // The data line lacks its leading "%", so the collected text could not be told from
        // PostScript. The pass throws instead of skipping the line.
        Pass("%!PS\n%%BeginICCProfile: (p) 1 Hex\n0102\n", nullptr, PrePassOptions{false, false, true});
        ADD_FAILURE();
    } catch (const PrePassError& error) {
        EXPECT_EQ(error.code, 6);
    }
}

// The headers of Ghostscript's raw page files, as gs 10 writes them, and damaged ones.
TEST(GsDocument, RawPageHeadersGiveSizeChannelsAndWhereTheRowsStart)
{
    // The strings are built apart from the table so that the expected header length can be taken
    // from size() instead of being counted by hand.
    const std::string ppm = "P6\n# Image generated by GPL Ghostscript (device=ppmraw)\n612 792\n255\n";
    const std::string pam = "P7\nWIDTH 10\nHEIGHT 20\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\n"
                            "# Image generated by GPL Ghostscript (device=pamcmyk32)\nENDHDR\n";
    const struct {
        std::string bytes;
        bool parsed;
        int width, height, channels;
        // The offset of the first pixel byte, counting the one whitespace character that ends the
        // header. For "P6 1 1 255 " that is 11, and without the last blank the header would count
        // as cut short.
        size_t headerBytes;
    } cases[] = {
        {ppm + "\xff\xff\xff", true, 612, 792, 3, ppm.size()},
        {pam + "\x01\x02", true, 10, 20, 4, pam.size()},
        {"P6 1 1 255 ", true, 1, 1, 3, 11},
        {"P6\n612 792\n65535\n", false, 0, 0, 0, 0},    // 16-bit samples
        {"P6\n0 792\n255\n", false, 0, 0, 0, 0},        // no width
        {"P6\n2147483648 1\n255\n", false, 0, 0, 0, 0}, // past 32 bits
        {"P6\n612 792\n255", false, 0, 0, 0, 0},        // cut before the rows
        {"P5\n612 792\n255\n", false, 0, 0, 0, 0},      // grey
        {"P7\nWIDTH 10\nHEIGHT 20\nDEPTH 3\nMAXVAL 255\nENDHDR\n", false, 0, 0, 0, 0},
        {"P7\nWIDTH 10\nHEIGHT 20\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", false, 0, 0, 0, 0},
        {"P7\nWIDTH 10\nDEPTH 4\nMAXVAL 255\nENDHDR\n", false, 0, 0, 0, 0}, // no height
        {"P7\nWIDTH 10\nHEIGHT 20\nDEPTH 4\nMAXVAL 255\n", false, 0, 0, 0, 0},
        {"P6\n" + std::string(5000, '#') + "\n1 1\n255\n", false, 0, 0, 0, 0}, // past the bound
    };
    for (const auto& each : cases) {
        // The trace is cut to 40 characters because one of the headers holds a comment of 5000.
        SCOPED_TRACE(each.bytes.substr(0, 40));
        RawPageHeader header;
        // An ASSERT, because the header's fields mean nothing once the result differs from what
        // was expected. For refused headers the zeros in the table are fillers and are not
        // compared.
        ASSERT_EQ(ParseRawPageHeader(each.bytes, &header), each.parsed);
        if (!each.parsed)
            continue;
        EXPECT_EQ(header.width, each.width);
        EXPECT_EQ(header.height, each.height);
        EXPECT_EQ(header.channels, each.channels);
        // The pixel bytes put after the header, such as 0xff and 0x01, must not move this offset,
        // or every row would be read shifted.
        EXPECT_EQ(header.headerBytes, each.headerBytes);
    }
}

// A page's new number is its document page less the first page plus one: 3, 4, 5 and 8 from page 3
// become 1, 2, 3 and 6. Neighbours are then joined into ranges, giving "1-3,6". An empty list
// gives an empty string.
TEST(GsDocument, PagesRenumberFromTheFirst)
{
    EXPECT_EQ(RenumberPages({3, 4, 5, 8}, 3), L"1-3,6");
    EXPECT_EQ(RenumberPages({}, 3), L"");
    EXPECT_EQ(RenumberPages({5}, 5), L"1");
    EXPECT_EQ(RenumberPages({2, 4, 5, 6, 9, 10}, 2), L"1,3-5,8-9");
}

// The copy starts with a translate by the box's corner only when the page is that box.
TEST(GsCommandLine, OnlyAPageThatIsItsBoxMovesToTheBoxCorner)
{
    // The box is 150 by 100 points with its corner at 20 80. Each text added to it holds a
    // /PageSize, and the plan must come out the same with all of them.
    const std::string setup = "%!PS-Adobe-3.0\n%%BoundingBox: 20 80 170 180\n%%EndComments\n";
    const struct {
        std::string document;
        // True where the page is the box and the box does not start at 0 0. With a media comment
        // it is false even where both have the same size, as in the 100 by 100 case.
        bool translate;
        int width, height; // points: the page Ghostscript makes of the text alone
    } cases[] = {
        {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 10 20 110 220\n", true, 100, 200},
        {"%!PS-Adobe-3.0\n%%BoundingBox: 10 20 110 220\n%%PageBoundingBox: 10 20 110 220\n", true, 100, 200},
        {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 110 220\n", false, 110, 220},
        // A media comment sizes the page, before or after the box.
        {"%!PS-Adobe-3.0\n%%DocumentMedia: x 300 200 0 () ()\n%%BoundingBox: 20 80 170 180\n", false, 300, 200},
        {"%!PS-Adobe-3.0\n%%BoundingBox: 20 80 170 180\n%%DocumentMedia: x 300 200 0 () ()\n", false, 300, 200},
        {"%!PS-Adobe-3.0\n%%DocumentMedia: x 300 200 0 () ()\n%%BoundingBox: 20 80 170 180\n"
         "%%PageBoundingBox: 50 70 200 170\n",
         false, 300, 200},
        {"%!PS-Adobe-3.0\n%%DocumentMedia: x 100 100 0 () ()\n%%BoundingBox: 20 20 120 120\n", false, 100, 100},
        // A page size in the text is not the plan's: only Ghostscript knows whether the text runs
        // (a procedure never called, a string). One that runs sizes the page as Ghostscript
        // renders it, and resets the translate with the rest of the graphics state.
        {setup + "<< /PageSize [300 200] >> setpagedevice\n", true, 150, 100},
        {setup + "/big { << /PageSize [842 1191] >> setpagedevice } def\n", true, 150, 100},
        {setup + "(/PageSize [2000 2000] setpagedevice) pop\n", true, 150, 100},
        {setup + "currentpagedevice /PageSize get aload pop\n", true, 150, 100},
        // A larger box earlier sizes the page.
        {"%!PS-Adobe-3.0\n%%BoundingBox: 0 0 300 400\n%%PageBoundingBox: 20 20 120 120\n", false, 300, 400},
        {"%PDF-1.4\n/MediaBox [10 10 110 110]\n", false, 100, 100},
    };
    for (const auto& each : cases) {
        GsReadOptions options;
        // At 72 dots an inch a point is one pixel, so the pixel sizes below can be compared with
        // the sizes in points.
        options.dpi = 72;
        const RenderPlan plan = PlanRender(options, Pass(each.document));
        EXPECT_EQ(plan.translate, each.translate) << each.document;
        EXPECT_EQ(plan.pixelWidth, each.width) << each.document;
        EXPECT_EQ(plan.pixelHeight, each.height) << each.document;
    }
}

// A PostScript page starts at the planned size and takes any size the document sets as it
// runs (no fixed medium, which -g would make); an EPS, an Illustrator read and a DOS EPS keep
// their box as a fixed medium.
TEST(GsCommandLine, OnlyPostScriptPagesSizeThemselves)
{
    // The page is 300 by 200 points. The colour comment is there to make the plan CMYK, which the
    // check on the load command relies on.
    const std::string page = "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 300 200\n%%CMYKProcessColor: 1 0 0 0 (c)\n";
    const struct {
        int mode;
        bool illustrator;
        bool dos;
        bool sizesThemselves;
    } cases[] = {
        {kModePostScript, false, false, true},
        {kModeEps, false, false, false},
        {kModePostScript, true, false, false},
        {kModePostScript, false, true, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::to_string(each.mode) + (each.illustrator ? " illustrator" : "") + (each.dos ? " dos" : ""));
        DocumentFacts facts = Pass(page);
        // Set by hand so that all four cases share one text and differ only in the mode and the
        // two flags.
        facts.dosSection = each.dos;
        GsReadOptions options;
        options.mode = each.mode;
        options.loadIllustrator = each.illustrator;
        // At 150 dots an inch the page is 300 * 150 / 72 = 625 pixels wide, and 200 * 150 / 72 =
        // 416.67 goes up to 417 high. These numbers are spelled out in the arguments checked
        // below.
        options.dpi = 150;
        const RenderPlan plan = PlanRender(options, facts);
        EXPECT_EQ(plan.pagesSizeThemselves, each.sizesThemselves);
        const auto args = GhostscriptArguments(L"gs", {}, options, plan, L"/t/p", L"/t/in", true);
        // Counts exact matches instead of looking for one, so an argument given twice fails as
        // well.
        const auto given = [&args](const wchar_t* arg) { return std::count(args.begin(), args.end(), arg); };
        // The fixed size and the pair of starting sizes exclude each other: each case must have
        // one form and none of the other.
        EXPECT_EQ(given(L"-g625x417"), each.sizesThemselves ? 0 : 1);
        EXPECT_EQ(given(L"-dDEVICEWIDTH=625"), each.sizesThemselves ? 1 : 0);
        EXPECT_EQ(given(L"-dDEVICEHEIGHT=417"), each.sizesThemselves ? 1 : 0);
        EXPECT_EQ(given(L"-dFIXEDMEDIA"), 0);
        // A kept TIFF's pages load at their own sizes, not brought to the planned one.
        ASSERT_TRUE(plan.cmyk);
        // The search finding nothing has to coincide with pages that size themselves. For the
        // others the load command carries the planned width.
        EXPECT_EQ(LoadCommand(options, plan, L"temp:/a.tif").find(L" Width=") == std::wstring::npos,
                  each.sizesThemselves);
    }
}

TEST(GsCommandLine, SizesResolutionAndPagesFollowTheDocument)
{
    // The corner at 10 20 is away from the origin, so besides the size of 100 by 200 the plan must
    // ask for the translate.
    DocumentFacts eps = Pass("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 10 20 110 220\n");
    GsReadOptions options;
    options.dpi = 72;
    RenderPlan plan = PlanRender(options, eps);
    EXPECT_EQ(plan.pixelWidth, 100);
    EXPECT_EQ(plan.pixelHeight, 200);
    EXPECT_TRUE(plan.translate);

    // Default options ask for no resolution and the document suggests none, so 150 is used. US
    // Letter then gives 612 * 150 / 72 = 1275 by 792 * 150 / 72 = 1650 pixels.
    options = GsReadOptions{};
    plan = PlanRender(options, Pass("%!PS-Adobe-3.0 EPSF-3.0\n"));
    EXPECT_EQ(plan.resolution, 150);
    EXPECT_EQ(plan.pixelWidth, 1275);
    EXPECT_EQ(plan.pixelHeight, 1650);
    EXPECT_FALSE(plan.translate);

    DocumentFacts imageData = Pass("%!PS\n%ImageData: 1000 500 8 3 0 1 1 x\n%%HiResBoundingBox: 0 0 1000 500\n");
    // The resolution follows the image: 1000 pixels across a box of 1000 points is one pixel a
    // point, 72 dots an inch.
    EXPECT_EQ(PlanRender(options, imageData).resolution, 72);
    // With an empty box there is no width to divide by, so the image data is not used and the
    // default of 150 returns.
    imageData.hiResBox = Box{};
    EXPECT_EQ(PlanRender(options, imageData).resolution, 150);
    // 100000000 pixels across a page box 1 point wide would ask for 7200000000 dots an inch. The
    // plan holds it at 32767. The page box serves here because the high-resolution one was emptied
    // above.
    imageData.imageWidth = 100000000;
    imageData.pageBox = Box{0, 0, 1, 1};
    EXPECT_EQ(PlanRender(options, imageData).resolution, 32767);

    // The facts are filled in by hand, so the plan is tested apart from the parsing. The count of
    // 10 is what the page numbers below are held against.
    DocumentFacts pdf;
    pdf.isPdf = true;
    pdf.largestCount = 10;
    GsReadOptions pages;
    pages.mode = kModePdf;
    pages.hasPageList = true;
    pages.pageList = {3, 4, 5};
    pages.firstPage = 3;
    pages.lastPage = 5;
    plan = PlanRender(pages, pdf);
    const auto args = GhostscriptArguments(L"/usr/bin/gs", {}, pages, plan, L"/t/out.tif", L"/t/in");
    EXPECT_NE(std::find(args.begin(), args.end(), L"-dFirstPage=3"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), L"-dLastPage=5"), args.end());
    // The file starts with document page 3, so the frames are numbered from there: pages 3 to 5
    // are its frames 1 to 3.
    EXPECT_EQ(LoadCommand(pages, plan, L"temp:/a.tif"), L"load name=\"temp:/a.tif\" frames=\"1-3\"");
    // One file a page: the prefix's "%" doubled, Ghostscript's page number after it.
    const auto perPage = GhostscriptArguments(L"/usr/bin/gs", {}, pages, plan, L"/t/5%/p", L"/t/in", true);
    EXPECT_NE(std::find(perPage.begin(), perPage.end(), L"-sOutputFile=/t/5%%/p%d.ppm"), perPage.end());
    EXPECT_NE(std::find(perPage.begin(), perPage.end(), L"-sDEVICE=ppmraw"), perPage.end());
    // This is the name of a real file, not a pattern for Ghostscript, so the "%" stays single and
    // the number 12 stands in place of "%d".
    EXPECT_EQ(PageFileName(L"/t/5%/p", 12, false), L"/t/5%/p12.ppm");
    EXPECT_EQ(PageFileName(L"/t/5%/p", 12, true), L"/t/5%/p12.pam");
    // The page files are numbered from the first page rendered, as the frames are, so the list
    // holds 1 to 3 and not 3 to 5.
    EXPECT_EQ(PdfPageFiles(pages, plan), (std::vector<int>{1, 2, 3}));

    // Page 12 does not exist in a document of 10, so both ends of the range fall back to the last
    // page instead of asking Ghostscript for nothing.
    GsReadOptions beyond;
    beyond.mode = kModePdf;
    beyond.hasPageList = true;
    beyond.pageList = {12};
    beyond.firstPage = beyond.lastPage = 12;
    plan = PlanRender(beyond, pdf);
    EXPECT_EQ(plan.firstPage, 10);
    EXPECT_EQ(plan.lastPage, 10);

    GsReadOptions all;
    all.mode = kModePdf;
    plan = PlanRender(all, pdf);
    EXPECT_EQ(plan.pagesRendered, 10);
    // A quote inside the path is escaped with a backslash, or it would end the name early. No
    // frames are named, as no page list was given.
    EXPECT_EQ(LoadCommand(all, plan, L"temp:/a\"b.tif"), L"load name=\"temp:/a\\\"b.tif\"");
    EXPECT_TRUE(PdfPageFiles(all, plan).empty()); // every page
}

// Ghostscript's page report (lines as gs 10 writes them) settles the count and each page's
// size: no -g, the largest page and the sum of pages held against the raster limits.
TEST(GsCommandLine, GhostscriptsPageReportGivesEveryPageItsOwnSize)
{
    // The report mixes in lines that must not mislead the parser: blank lines, a producer, fonts,
    // a box with "nan", and pages numbered past the count. Page 2 carries all the optional parts,
    // a user unit, a crop box and a rotation.
    const std::string report = "\n        File has 4 pages\n\nProducer: cairo\n\n"
                               "Page 1 MediaBox: [0 0 612 792]\n"
                               "Page 2 UserUnit: 2.000000  MediaBox: [0 0 200 300] CropBox: [10 20 110.500000 220]"
                               "    Rotate = 270 \n"
                               "Page 3 MediaBox: [0 0 595 842]     Page contains Annotations\n"
                               "    Fonts used: \n        Page 9 MediaBox: [0 0 1 1]\n"
                               "Page 4 MediaBox: [0 0 nan 1]\nPage 5 MediaBox: [0 0 9 9]\n";
    PdfPageInfo info;
    ASSERT_TRUE(ParsePdfInfo(report, &info));
    EXPECT_EQ(info.pageCount, 4);
    ASSERT_EQ(info.pages.size(), 2u + 1u); // 4 has no finite box, 5 and 9 are past the count
    // Pages are looked up by document page number, so 2 is page 2 and not the third entry.
    EXPECT_EQ(info.pages[2].mediaBox.urx, 200);
    EXPECT_TRUE(info.pages[2].hasCropBox);
    EXPECT_EQ(info.pages[2].cropBox.urx, 110.5);
    EXPECT_EQ(info.pages[2].rotation, 270);
    EXPECT_EQ(info.pages[2].userUnit, 2);
    // Page 1 gives neither a crop box nor a rotation, so these must stay at "none" and 0 and not
    // take over what page 2 says.
    EXPECT_FALSE(info.pages[1].hasCropBox);
    EXPECT_EQ(info.pages[1].rotation, 0);
    // Without the "File has" line there is no page count, and the report is refused even though
    // its page line can be read.
    EXPECT_FALSE(ParsePdfInfo("Page 1 MediaBox: [0 0 612 792]\n", &info));
    EXPECT_FALSE(ParsePdfInfo("", &info));

    // A /Count of 99 in the text does not count: the report does.
    DocumentFacts pdf;
    pdf.isPdf = true;
    pdf.largestCount = 99;
    // The flag tells the plan that the report was read. The text's count of 99 is set as well, to
    // show which of the two wins.
    pdf.pdfInfoKnown = true;
    ParsePdfInfo(report, &pdf.pdfInfo);
    GsReadOptions all;
    all.mode = kModePdf;
    all.dpi = 72;
    RenderPlan plan = PlanRender(all, pdf);
    EXPECT_TRUE(plan.ownPageSizes);
    EXPECT_EQ(plan.pageCount, 4);
    EXPECT_EQ(plan.pagesRendered, 4);
    // The largest page is chosen by area, not side by side: A4 has 595 * 842 = 500990 pixels and
    // US Letter 612 * 792 = 484704, though Letter is the wider one.
    EXPECT_EQ(plan.pixelWidth, 595); // the largest page, A4
    EXPECT_EQ(plan.pixelHeight, 842);
    // Pages 1-3 by their boxes (page 2 in user units), page 4 as the largest.
    EXPECT_EQ(plan.allPagePixels, 612u * 792 + 400u * 600 + 595u * 842 + 595u * 842);
    const auto args = GhostscriptArguments(L"/usr/bin/gs", {}, all, plan, L"/t/p", L"/t/in", true);
    // rfind with position 0 tests for a prefix, so this catches a fixed size of any value.
    EXPECT_EQ(std::count_if(args.begin(), args.end(), [](const std::wstring& a) { return a.rfind(L"-g", 0) == 0; }), 0);
    EXPECT_TRUE(PdfPageFiles(all, plan).empty());

    // Page 2 alone, by its crop box: 110.5 - 10 = 100.5 points wide and 220 - 20 = 200 high. In
    // units of 2 that makes 201 by 400 pixels, and the rotation of 270 does not swap them.
    GsReadOptions crop = all;
    crop.useCropBox = true;
    crop.hasPageList = true;
    crop.pageList = {2};
    crop.firstPage = crop.lastPage = 2;
    plan = PlanRender(crop, pdf);
    EXPECT_EQ(plan.pagesRendered, 1);
    EXPECT_EQ(plan.pixelWidth, 201); // 100.5 points of 2 units
    EXPECT_EQ(plan.pixelHeight, 400);
    EXPECT_EQ(plan.allPagePixels, 201u * 400);

    // A box past any raster saturates rather than wrapping.
    ParsePdfInfo("File has 2 pages\nPage 1 MediaBox: [0 0 1e300 1e300]\nPage 2 MediaBox: [0 0 1e300 1e300]\n",
                 &pdf.pdfInfo);
    plan = PlanRender(all, pdf);
    // The side must come out above the 32-bit limit, so that a later size check sees it as too
    // large. A side that had wrapped could look like a small page.
    EXPECT_GT(plan.pixelWidth, INT32_MAX);
    // There are two such pages, so the sum over the pages has to stop at the maximum as well as
    // the product of each page's sides.
    EXPECT_EQ(plan.allPagePixels, UINT64_MAX);
}

// A whole PDF read without the report: every page from the first at its own size, none
// held to a count the text claims; the limits hold the first page the text shows.
TEST(GsCommandLine, AWholePdfRendersEveryPageWhateverTheTextCounts)
{
    DocumentFacts pdf;
    pdf.isPdf = true;
    // A count this large would make any total multiplied by it huge, so the pixel check below
    // shows that the claim is not used.
    pdf.largestCount = 2000000000;
    pdf.pageWidth = 612;
    pdf.pageHeight = 792;
    GsReadOptions whole;
    whole.mode = kModePdf;
    whole.dpi = 150;
    whole.pagesAsRendered = true;
    const RenderPlan plan = PlanRender(whole, pdf);
    EXPECT_TRUE(plan.ownPageSizes);
    // Just one page of 612 by 792 points at 150 dots an inch, 2103750 pixels in all.
    EXPECT_EQ(plan.allPagePixels, 1275u * 1650);
    const auto args = GhostscriptArguments(L"/usr/bin/gs", {}, whole, plan, L"/t/p", L"/t/in", true);
    // All three are prefixes, so a fixed size or a page limit is caught whatever its value.
    for (const std::wstring refused : {L"-g", L"-dFirstPage", L"-dLastPage"}) {
        const auto given = [&refused](const std::wstring& a) { return a.rfind(refused, 0) == 0; };
        EXPECT_EQ(std::count_if(args.begin(), args.end(), given), 0) << std::string(refused.begin(), refused.end());
    }
    EXPECT_TRUE(PdfPageFiles(whole, plan).empty());
}

// Pages past the end of a document that gives its page count are left out, and a list of
// none but those keeps the last page: a PostScript file's "%%Pages:" clamps as a PDF's count
// does, the frames Ghostscript's TIFF gives included. Without a count every page stays.
TEST(GsCommandLine, PagesPastTheEndClampAlikeForPdfAndPostScript)
{
    DocumentFacts pdf;
    pdf.isPdf = true;
    pdf.largestCount = 130;
    // The count of 130 comes from the parsed comment here, while the PDF facts above have it set
    // by hand. The document after it differs only in lacking that line.
    const DocumentFacts postScript = Pass("%!PS-Adobe-3.0\n%%Pages: 130\n%%BoundingBox: 0 0 612 792\n");
    const DocumentFacts uncounted = Pass("%!PS-Adobe-3.0\n%%BoundingBox: 0 0 612 792\n");
    const struct {
        std::vector<int> list;
        // Order and repeats are kept: 130, 129, 131, 130 loses the 131 and nothing else. The
        // fallback to the last page applies only when nothing is left, so 131, 1, 200 gives page 1
        // alone.
        std::vector<int> kept;     // with the count, by document page
        const wchar_t* tiffFrames; // a PostScript read's frames of a TIFF from page 1
    } cases[] = {
        {{128, 129, 130, 131, 132, 133, 134, 135}, {128, 129, 130}, L"128-130"},
        {{200}, {130}, L"130"},
        {{131, 1, 200}, {1}, L"1"},
        {{130, 129, 131, 130}, {130, 129, 130}, L"130,129-130"},
        {{2, 3}, {2, 3}, L"2-3"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(::testing::PrintToString(each.list));
        // Builds the options for one list in either mode. First and last are the smallest and
        // largest page asked, not the ends of the list, since a list such as 131, 1, 200 is in no
        // order.
        auto asked = [&each](int mode) {
            GsReadOptions options;
            options.mode = mode;
            options.hasPageList = true;
            options.pageList = each.list;
            options.firstPage = *std::min_element(each.list.begin(), each.list.end());
            options.lastPage = *std::max_element(each.list.begin(), each.list.end());
            return options;
        };
        GsReadOptions fromPdf = asked(kModePdf);
        const RenderPlan pdfPlan = PlanRender(fromPdf, pdf);
        GsReadOptions fromPostScript = asked(kModePostScript);
        const RenderPlan postScriptPlan = PlanRender(fromPostScript, postScript);
        EXPECT_EQ(PagesKept(fromPdf, pdfPlan), each.kept);
        EXPECT_EQ(PagesKept(fromPostScript, postScriptPlan), each.kept);
        // Both plans must name the same range, as the count is the same and only the kind of
        // document differs.
        EXPECT_EQ(postScriptPlan.firstPage, pdfPlan.firstPage);
        EXPECT_EQ(postScriptPlan.lastPage, pdfPlan.lastPage);
        EXPECT_EQ(LoadCommand(fromPostScript, postScriptPlan, L"temp:/a.tif"),
                  std::wstring(L"load name=\"temp:/a.tif\" frames=\"") + each.tiffFrames + L"\"");
        // The same list in a document without a count: even page 200 stays, because there is
        // nothing to hold it against.
        GsReadOptions unknown = asked(kModePostScript);
        EXPECT_EQ(PagesKept(unknown, PlanRender(unknown, uncounted)), each.list);
    }
}

// A page list renders as stretches of consecutive pages, a page between two asked for never;
// a stretch is split into runs that fit the output budget, and a run's range goes to
// Ghostscript whatever the document (PostScript too).
TEST(GsCommandLine, PagesAskedRenderInStretchesAndRunsWithinTheBudget)
{
    using Ranges = std::vector<std::pair<int, int>>;
    // Turns the ranges into pairs, which can be compared with the table by ==.
    auto ranges = [](const std::vector<PageRange>& stretches) {
        Ranges out;
        for (const PageRange& range : stretches)
            out.emplace_back(range.first, range.last);
        return out;
    };
    // The pages are put in order and repeats fall together, so 3, 1, 2, 2, 7, 6 gives 1-3 and 6-7.
    // Numbers below 1 are dropped, and an empty list has no stretches.
    const struct {
        std::vector<int> pages;
        Ranges stretches;
    } lists[] = {
        {{1}, {{1, 1}}},
        {{120}, {{120, 120}}},
        {{1, 120}, {{1, 1}, {120, 120}}},
        {{3, 1, 2, 2, 7, 6}, {{1, 3}, {6, 7}}},
        {{0, -4, 5}, {{5, 5}}},
        {{}, {}},
    };
    for (const auto& each : lists)
        EXPECT_EQ(ranges(PageStretches(each.pages)), each.stretches) << each.pages.size();

    // The bytes of a US Letter page at 150 dots an inch with three bytes a pixel: 6311250. A
    // budget of 256 MiB, 268435456 bytes, holds 42 of them, so a run starting at page 1 ends at
    // page 42.
    const uint64_t letter150 = 1275u * 1650u * 3u;
    const struct {
        int first, last;
        int64_t budget;
        uint64_t pageBytes;
        // The last page of the run, or 0 when the range is open-ended. In the overflow case
        // 671088640 pages fit the budget, and adding that to a first page near 2000000000 would
        // pass the largest int, so the sum must not be formed in 32 bits.
        int runLast;
    } runs[] = {
        {1, 120, 256LL << 20, letter150, 42},                 // 42 pages of 6.3 MB fit 256 MiB
        {85, 120, 256LL << 20, letter150, 120},               // the rest fits
        {120, 120, 1, letter150, 120},                        // one page at least
        {1, 120, 0, letter150, 120},                          // no budget
        {1, 0, 256LL << 20, letter150, 0},                    // to the end: the run renders to the end
        {1999999990, 2000000000, 640LL << 20, 1, 2000000000}, // no overflow
        {1, 120, 256LL << 20, 0, 120},                        // an unknown size
    };
    for (const auto& each : runs)
        EXPECT_EQ(RunLastPage(each.first, each.last, each.budget, each.pageBytes), each.runLast)
            << each.first << "-" << each.last;

    DocumentFacts facts = Pass("%!PS-Adobe-3.0\n%%Pages: 120\n%%BoundingBox: 0 0 612 792\n");
    GsReadOptions options;
    options.mode = kModePostScript;
    options.dpi = 150;
    const RenderPlan plan = PlanRender(options, facts);
    // Keeps only the page arguments of the vector, so the checks do not depend on the others. The
    // range may be null, which leaves the choice to the plan.
    auto pageArgs = [&](const PageRange* range) {
        std::vector<std::wstring> given;
        for (const std::wstring& arg : GhostscriptArguments(L"gs", {}, options, plan, L"/t/p", L"/t/in", true, range))
            if (arg.rfind(L"-dFirstPage", 0) == 0 || arg.rfind(L"-dLastPage", 0) == 0)
                given.push_back(arg);
        return given;
    };
    // A last page of 0 means up to the end, so a range from 43 gives only a first page, and one
    // from 1 to the end needs no argument at all.
    const PageRange one{120, 120}, later{43, 0}, whole{1, 0};
    EXPECT_EQ(pageArgs(&one), (std::vector<std::wstring>{L"-dFirstPage=120", L"-dLastPage=120"}));
    EXPECT_EQ(pageArgs(&later), (std::vector<std::wstring>{L"-dFirstPage=43"}));
    EXPECT_TRUE(pageArgs(&whole).empty());
    EXPECT_TRUE(pageArgs(nullptr).empty()); // a PostScript plan names no pages
}

TEST(GsCommandLine, TheArgumentVectorStartsSafeAndKeepsPathsWhole)
{
    // A box of 72 points is one inch, so at 100 dots an inch both sides come to 100 pixels. The
    // colour comment makes the plan CMYK.
    DocumentFacts facts = Pass("%!PS-Adobe-3.0 EPSF-3.0\n%%CMYKProcessColor: 1 0 0 0 (c)\n%%BoundingBox: 0 0 72 72\n");
    GsReadOptions options;
    options.dpi = 100;
    RenderPlan plan = PlanRender(options, facts);
    EXPECT_TRUE(plan.cmyk);
    // The two paths test what Ghostscript would misread: a "%" in the output name starts a page
    // number pattern and is doubled, and an input name starting with "-" would be taken for an
    // option and gets "./" in front.
    auto args = GhostscriptArguments(L"/usr/bin/gs", {L"-dNOINTERPOLATE"}, options, plan, L"/tmp/100%.tif", L"-x.ps");
    // The whole vector is compared, so the order is held too: -dSAFER comes before the user's
    // options, and the input file follows all the options that shape the output.
    const std::vector<std::wstring> expected = {L"/usr/bin/gs",
                                                L"-dSAFER",
                                                L"-dNOINTERPOLATE",
                                                L"-q",
                                                L"-dBATCH",
                                                L"-sDEVICE=tiff32nc",
                                                L"-dGrayValues=256",
                                                L"-dNOPAUSE",
                                                L"-dTextAlphaBits=4",
                                                L"-dGraphicsAlphaBits=4",
                                                L"-g100x100",
                                                L"-r100x100",
                                                L"-sOutputFile=/tmp/100%%.tif",
                                                L"./-x.ps",
                                                L"-c",
                                                L"quit"};
    EXPECT_EQ(args, expected);
    EXPECT_EQ(LoadCommand(options, plan, L"temp:/a.tif"),
              L"load name=\"temp:/a.tif\" frames=\"1\" Width=\"100\" Height=\"100\"");

    // CMYK is now refused although the document still mentions it, so the device changes from
    // tiff32nc to tiff24nc. Without antialiasing both alpha settings drop from 4 bits to 1. The
    // plan is made again because it depends on these options.
    options.useCmyk = false;
    options.loadIllustrator = true;
    options.antiAlias = false;
    plan = PlanRender(options, facts);
    args = GhostscriptArguments(L"gs", {}, options, plan, L"/o.tif", L"/i.ps");
    const std::vector<std::wstring> rgb = {L"gs",
                                           L"-dSAFER",
                                           L"-q",
                                           L"-dBATCH",
                                           L"-dUseCIEColor",
                                           L"-sDEVICE=tiff24nc",
                                           L"-dEPSCrop",
                                           L"-dBackgroundColor=16#ff0000",
                                           L"-dNOPAUSE",
                                           L"-dTextAlphaBits=1",
                                           L"-dGraphicsAlphaBits=1",
                                           L"-g100x100",
                                           L"-r100x100",
                                           L"-sOutputFile=/o.tif",
                                           L"/i.ps",
                                           L"-c",
                                           L"quit"};
    EXPECT_EQ(args, rgb);
}

TEST(GsCommandLine, OnlyPlainDefinesPassAsGhostscriptOptions)
{
    std::vector<std::wstring> words;
    std::wstring refused;
    // Blanks at the ends and between words are skipped, and quotes around a word are removed. The
    // last word shows the marks a value may hold besides letters and digits: "#", "+", "." and
    // "_".
    EXPECT_TRUE(ScreenGhostscriptOptions(L"  -dNOINTERPOLATE -sPAPERSIZE=a4 \"-dFIXEDMEDIA\" -dMaxBitmap=1#0+1.5_x ",
                                         &words, &refused));
    EXPECT_EQ(words, (std::vector<std::wstring>{L"-dNOINTERPOLATE", L"-sPAPERSIZE=a4", L"-dFIXEDMEDIA",
                                                L"-dMaxBitmap=1#0+1.5_x"}));
    // Empty text is accepted and must also clear the four words left by the call before.
    EXPECT_TRUE(ScreenGhostscriptOptions(L"", &words, &refused));
    EXPECT_TRUE(words.empty());
    // Each text is paired with the word that must be named. In "-dA -c quit" the first word passes
    // and "-c" is the one refused. The quoted "-dA -dNOSAFER" is a single word with a blank in it,
    // so it is refused whole.
    const std::vector<std::pair<std::wstring, std::wstring>> bad = {
        {L"-dNOSAFER", L"-dNOSAFER"},
        {L"-dnosafer", L"-dnosafer"},
        {L"-dDELAYSAFER", L"-dDELAYSAFER"},
        {L"-dSAFER=false", L"-dSAFER=false"},
        {L"-dWRITESYSTEMDICT", L"-dWRITESYSTEMDICT"},
        {L"-sOUTPUTFILE=x", L"-sOUTPUTFILE=x"},
        {L"-sstdout=x", L"-sstdout=x"},
        {L"--permit-file-all=/", L"--permit-file-all=/"},
        {L"-dA -c quit", L"-c"},
        {L"-f/etc/passwd", L"-f/etc/passwd"},
        {L"@options", L"@options"},
        {L"/etc/passwd", L"/etc/passwd"},
        {L"-sFONTPATH=/etc", L"-sFONTPATH=/etc"},
        {L"-sDEVICE", L"-sDEVICE"},
        {L"\"-dA -dNOSAFER\"", L"-dA -dNOSAFER"},
        {L"-dA=", L"-dA="},
        {L"-dA;B", L"-dA;B"},
    };
    for (const auto& [text, word] : bad) {
        EXPECT_FALSE(ScreenGhostscriptOptions(text, &words, &refused)) << std::string(text.begin(), text.end());
        // The string is shared by all the cases, so each refusal has to overwrite the word left by
        // the one before.
        EXPECT_EQ(refused, word);
    }
}

} // namespace
