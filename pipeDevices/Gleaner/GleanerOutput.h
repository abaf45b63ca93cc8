// What the Gleaner device makes of gleanerpdf's answers and of converted text: the bounded
// reader of the link records and the page count, the text line rule, text files by their
// byte-order mark, URL decoding, and the links written as XML or JSON scaled to a raster
// size. None of it touches the engine but the log stubs, so the tests and the fuzz target
// run it in process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gleaner {

// Link types as gleanerpdf reports them.
enum LinkType { kNoLink = 0, kWebLink = 1, kFileLink = 2, kPageLink = 3 };

struct LinkEntry {
    int type = kNoLink;
    std::string target;                                  // UTF-8
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;               // left, bottom, right, top in points
    double left = -1, top = -1, right = -1, bottom = -1; // the destination, -1 unset
    int destPage = 0;
    int action = 0;
    double zoom = 0;
};

struct PageLinks {
    int page = 0;
    int rotation = 0;
    double width = 0, height = 0; // points
    std::vector<LinkEntry> links;
};

struct LinkReport {
    int pageCount = 0;
    std::vector<PageLinks> pages; // in the order reported, each page once
    const PageLinks* Find(int page) const;
};

// Bounds of what is believed: more is cut off, never allocated for.
constexpr size_t kMostReportBytes = size_t(64) << 20;
constexpr size_t kMostLinksPerPage = 100000;
constexpr size_t kMostTargetBytes = 4096;
constexpr int kMostPages = 10000000;

// gleanerpdf's link records. Lines that are not records (or not whole: the last line
// without its line feed) are skipped; a page reported twice keeps its first record;
// numbers must be finite. False when no "pages" line came.
bool ReadLinkReport(std::string_view text, LinkReport* report);
// The "pages N" answer; false unless it is one.
bool ReadPageCount(std::string_view text, int* count);

// The plain conversion's rule: each line (up to a line feed; a last one without it too)
// decoded from UTF-8 and followed by "\n"; a line that is not valid UTF-8 becomes empty.
std::wstring TextLines(std::string_view bytes);
// A whole UTF-8 text as it was written (malformed sequences as U+FFFD).
std::wstring WholeText(std::string_view bytes);
// A converted text file: UTF-16 by its byte-order mark (either order), else UTF-8 (a
// UTF-8 mark dropped).
std::wstring DecodeTextFile(std::string_view bytes);

// "+" a blank, %uXXXX a 16-bit unit, %XX a byte (a two- or three-byte UTF-8 sequence of
// escapes as its character). An escape of non-hex digits or of value 0 ends the text there,
// with an error line.
std::wstring UrlDecode(const std::wstring& text);

// The raster size a page is scaled to: s the dpi (0 is 72), f the factor of the maxima.
struct RasterScale {
    double s = 72;
    double f = 1;
    double w = 0, h = 0; // pixels
    // A length in points as whole pixels, truncated toward zero.
    int Pixels(double points) const;
};
RasterScale ScalePage(double width, double height, int dpi, int maxWidth, int maxHeight);

// The pages wanted, in order; a page missing from the report is left out with a debug line.
std::wstring LinksXml(const LinkReport& report, const std::vector<int>& pages, int dpi, int maxWidth, int maxHeight);
std::wstring LinksJson(const LinkReport& report, const std::vector<int>& pages, int dpi, int maxWidth, int maxHeight);

} // namespace gleaner
