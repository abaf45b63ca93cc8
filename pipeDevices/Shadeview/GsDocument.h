// What the device reads from a document without Ghostscript: the header probes, the page
// count of a PDF, Ghostscript's version line, and the pre-pass that copies a document line
// by line while it gathers the facts that set the page size, resolution, pages, colour
// model, rotation and embedded profile. Nothing here knows the engine: bytes come from
// and go to Util::Stream objects, so the parsers run alone on memory input.
#pragma once

#include "sdk/glue/PdfCountScanner.h"
#include "sdk/glue/Stream.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace shadeview {

// The read modes of the four formats.
enum ReadMode : int { kModeEps = 0, kModePostScript = 1, kModePdf = 2 };

// ---- Probes and page count -------------------------------------------------------------

// The probe's answer for the first bytes of a file (at most 32 are looked at): 0 with
// *score set, or 8 when the file is not of the mode's kind.
int ProbeHeader(std::string_view header, int mode, int* score);

// The largest "/Count " value of a PDF, read in blocks (the glue's scanner).
using CountScanner = oxsdk::PdfCountScanner;

// Ghostscript's version from its "-v" output: the first number of two or three parts
// between white space, as major.minor ("10.00"); empty when there is none.
std::wstring ParseGhostscriptVersion(std::string_view output);

// ---- The pre-pass ------------------------------------------------------------------------

struct Box {
    double llx = 0, lly = 0, urx = 0, ury = 0;
};

// One page as Ghostscript reports it.
struct PdfPage {
    Box mediaBox;
    Box cropBox;
    bool hasCropBox = false;
    int rotation = 0;
    double userUnit = 1;
};

// Ghostscript's page report of a PDF: its page count (the page tree walked, whatever /Count
// says) and each page's boxes and turn; pages the report leaves out are absent.
struct PdfPageInfo {
    int pageCount = 0;
    std::map<int, PdfPage> pages; // by page number from 1
};

struct PrePassOptions {
    bool noClip = false;
    bool useCropBox = false;
    // The colour-management suite is there: embedded profiles are collected.
    bool collectIcc = false;
};

struct DocumentFacts {
    Box pageBox;
    int pageWidth = 612; // points
    int pageHeight = 792;
    // A "%%DocumentMedia:" comment gave a page size. A size the text sets with setpagedevice
    // is not looked for: only Ghostscript knows whether that text runs (GsCommandLine.h).
    bool mediaSeen = false;
    // The page box, as it stands after the pass, is the page: the page size is its size and
    // no medium had a say in it.
    bool pageIsBox = false;
    int widestSeen = 0;
    int tallestSeen = 0;
    Box hiResBox;
    int imageWidth = 0;
    int imageHeight = 0;
    int pages = 0;        // "%%Pages:"
    int largestCount = 0; // "/Count"
    int rotation = 0;
    bool rotationSeen = false;
    bool cmykSeen = false;
    bool rgbSeen = false;
    bool mediaBoxSeen = false;
    bool cropBoxSeen = false;
    bool isPdf = false;
    // A DOS EPS: the copy holds its PostScript section alone, not the file.
    bool dosSection = false;
    std::string iccText;
    bool iccHex = false;
    // Ghostscript's own page report, when it gave one: it settles the page count and each
    // page's size, and the text's guesses are not used for them.
    bool pdfInfoKnown = false;
    PdfPageInfo pdfInfo;
    bool collectingIcc = false;
};

// The pre-pass's failures: a code (6 for a damaged profile section) and, for -1, the
// message the read reports.
struct PrePassError {
    int code;
    const wchar_t* message;
};

// Bounds: a line is examined in its first kLineExamined bytes (and copied whole); the
// profile text stops at kIccTextLimit (6).
constexpr size_t kLineExamined = size_t(1) << 20;
constexpr size_t kIccTextLimit = size_t(16) << 20;

// Copies the document's PostScript section (a DOS EPS's own, else the whole file of
// fileLength bytes, -1 when unknown) from in to copy and fills *facts. Throws
// PrePassError; the streams' own exceptions pass through.
void RunPrePass(Util::Stream& in, int64_t fileLength, Util::Stream& copy, const PrePassOptions& options,
                DocumentFacts* facts);

// ---- Ghostscript's page report ---------------------------------------------------------------

// Reads what "gs -dPDFINFO -dNODISPLAY" writes: "File has N pages" and a line a page,
// "Page K [UserUnit: U] MediaBox: [a b c d] [CropBox: [a b c d]] ... [Rotate = R]". False
// without the count line. Page numbers past the count or past kMaxReportedPages are left out.
bool ParsePdfInfo(std::string_view report, PdfPageInfo* info);
constexpr int kMaxReportedPages = 1000000;

// ---- Embedded profiles ---------------------------------------------------------------------

// The text after "%%BeginICCProfile:": false for a missing or unbalanced string or an
// unknown encoding; *hex says hex (else ASCII85).
bool ParseIccHeader(std::string_view rest, bool* hex);
// The profile's bytes; false for a bad digit or an odd digit count.
bool DecodeHex(std::string_view text, std::vector<uint8_t>* out);
bool DecodeAscii85(std::string_view text, std::vector<uint8_t>* out);

// ---- Raw pages -------------------------------------------------------------------------------

// The header of a page file of Ghostscript's raw devices: "P6" (ppmraw: red, green, blue)
// or "P7" with DEPTH 4, MAXVAL 255 and TUPLTYPE CMYK (pamcmyk32: cyan, magenta, yellow and
// black inks), 8-bit samples; the rows follow headerBytes.
struct RawPageHeader {
    int width = 0;
    int height = 0;
    int channels = 0; // 3 or 4
    size_t headerBytes = 0;
};

// The header at the start of bytes (only the first kRawPageHeaderLimit are looked at);
// false for anything else, a side of 0 or one past 32 bits.
bool ParseRawPageHeader(std::string_view bytes, RawPageHeader* header);
constexpr size_t kRawPageHeaderLimit = 4096;

// ---- Pages -----------------------------------------------------------------------------------

// The list renumbered from the first page as a frames text: 3,4,5,8 from 3 gives "1-3,6".
std::wstring RenumberPages(const std::vector<int>& pages, int firstPage);

} // namespace shadeview
