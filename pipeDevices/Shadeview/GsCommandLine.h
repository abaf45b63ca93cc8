// From a read's options and the document's facts to what runs: the resolution, pages and
// pixel size, the Ghostscript argument vector (never a command text for a shell), the
// screening of user-given Ghostscript options, and the load command that takes the TIFF.
#pragma once

#include "pipeDevices/Shadeview/GsDocument.h"

#include <cstdint>
#include <string>
#include <vector>

namespace shadeview {

// One read's options (the format's parameters).
struct GsReadOptions {
    int mode = kModeEps;
    int dpi = 0; // 0: derived from the document
    bool antiAlias = true;
    int firstPage = 1;
    int lastPage = 0; // 0: to the end
    std::wstring intermediateFileName;
    std::wstring gsOpts;
    bool noClip = false;
    bool useCropBox = false;
    bool useCieColor = true;
    bool useCmyk = true;
    bool loadIllustrator = false;
    int64_t backColor = -1;
    int timeout = 0; // seconds, 0: no limit of its own
    // Ghostscript 8.5 and later turn pages by /Rotate themselves.
    bool ghostscriptTurns = true;
    bool hasPageList = false;
    std::vector<int> pageList;
    // A whole PDF read: nothing is asked of Ghostscript before it renders; its pages are
    // counted as they come, each at its own size.
    bool pagesAsRendered = false;
};

// What the pass and the options decide.
struct RenderPlan {
    bool cmyk = false;
    int pageCount = 0; // 0: unknown
    int resolution = 150;
    int firstPage = 1;
    int lastPage = 0;
    int pagesRendered = 1;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    bool translate = false; // the copy starts with a translate by the box's lower left corner
    // Ghostscript's page report is known: each page renders at its own size and turn (no
    // -g), pixelWidth x pixelHeight is the largest page rendered and allPagePixels the sum.
    bool ownPageSizes = false;
    uint64_t allPagePixels = 0;
    // A PostScript page (not an EPS): pixelWidth x pixelHeight is the page Ghostscript starts
    // with, not a fixed medium, so a page the document sizes with setpagedevice as it runs
    // has the size Ghostscript gives it, read from the page's own header.
    bool pagesSizeThemselves = false;
};

RenderPlan PlanRender(GsReadOptions& options, const DocumentFacts& facts);

// Pages of the document by number (from 1) that one Ghostscript run renders; last 0: to the end.
struct PageRange {
    int first = 1;
    int last = 0;
};

// The stretches of consecutive pages a page list names, in page order, each page once: one
// Ghostscript run each, so a page between two asked for is never rendered.
std::vector<PageRange> PageStretches(std::vector<int> pages);

// The last page of a run from first within a stretch ending at last (0: to the end, which
// a run renders to its end): as many pages as fit the output budget at pageBytes each, at
// least one. A budget of 0 bounds nothing.
int RunLastPage(int first, int last, int64_t budget, uint64_t pageBytes);

// Splits GSOpts into words (double or single quotes group) and keeps only -dNAME,
// -dNAME=VALUE and -sNAME=VALUE, NAME of letters, digits and "_" (not one that switches
// the sandbox off or names the output), VALUE of letters, digits and "._#+-". False with
// the first word refused in *refused.
bool ScreenGhostscriptOptions(const std::wstring& text, std::vector<std::wstring>* words, std::wstring* refused);

// The argument vector: the program, -dSAFER, the screened options and the rendering
// switches (-g, or -dDEVICEWIDTH and -dDEVICEHEIGHT for pages that size themselves), the
// output (a "%" doubled, since Ghostscript reads it as a page pattern) and the input.
// Without filePerPage one TIFF holds every page; with it the output is a prefix and page k
// goes to PageFileName(prefix, k, plan.cmyk) as raw pixels (ppmraw, pamcmyk32). A page
// range, for any document, takes the place of the plan's pages (a PDF's); page k of the
// output is then the range's k-th page.
std::vector<std::wstring> GhostscriptArguments(const std::wstring& program, const std::vector<std::wstring>& gsOpts,
                                               const GsReadOptions& options, const RenderPlan& plan,
                                               const std::wstring& outputPath, const std::wstring& inputPath,
                                               bool filePerPage = false, const PageRange* pages = nullptr);

// The file of the k-th page Ghostscript wrote (from 1) when it writes one file a page.
std::wstring PageFileName(const std::wstring& prefix, int page, bool cmyk);

// The pages of a page list a read keeps, by their number in the document, in the order of
// the frames. With the page count known (the plan's range clamped to it), pages past the
// document are left out, and a list of none but those keeps the last page: page 200 of 130
// pages is page 130, "128-135" pages 128 to 130, for PDF and PostScript alike.
std::vector<int> PagesKept(const GsReadOptions& options, const RenderPlan& plan);

// The rendered pages a PDF read keeps, as numbers of Ghostscript's output pages (the
// first rendered is 1), in the order of the frames; empty for every page rendered.
std::vector<int> PdfPageFiles(const GsReadOptions& options, const RenderPlan& plan);

// The load command for the rendered TIFF at its virtual path (escaped into the quotes).
std::wstring LoadCommand(const GsReadOptions& options, const RenderPlan& plan, const std::wstring& virtualPath);

} // namespace shadeview
