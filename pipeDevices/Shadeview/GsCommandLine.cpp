/*
 * Works out how Ghostscript should render a document, builds its argument list, and writes the
 * command that loads the result. PlanRender has to run first: it settles the resolution, page
 * range and pixel sizes, and writes the adjusted range back into the options, so that the
 * arguments, the page file numbers and the load command agree. Extra options given as text pass
 * through a separate screen that yields a word list of the kind the argument builder takes. The
 * remaining functions split page lists into ranges and cap how many pages one run renders.
 */
#include "pipeDevices/Shadeview/GsCommandLine.h"

#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/CommandText.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cwctype>

namespace shadeview {

namespace {

constexpr int kMaxResolution = 32767;

int Clamp(int value, int low, int high) { return std::min(std::max(value, low), high); }

// floor(image width / width × 72 + 0.5), 150 when that is 0.
int DerivedResolution(const DocumentFacts& facts)
{
    const double hiResWidth = facts.hiResBox.urx - facts.hiResBox.llx;
    const double pageBoxWidth = facts.pageBox.urx - facts.pageBox.llx;
    // The high-resolution box wins when it has a width; the page box stands in otherwise.
    const double width = hiResWidth > 0 ? hiResWidth : pageBoxWidth;
    // Written as a negation so that a NaN width takes the default as well.
    if (facts.imageWidth <= 0 || !(width > 0))
        return 150;
    // An image 1000 pixels wide on a box of 240 points gives 1000 / 240 * 72 = 300.
    const double resolution = std::floor(facts.imageWidth / width * 72 + 0.5);
    if (!(resolution >= 1))
        return 150;
    // The comparison is made on the double, because converting one too large for an int is
    // undefined.
    return resolution > kMaxResolution ? kMaxResolution : static_cast<int>(resolution);
}

// Rounds to the nearest pixel with halves going down: 612 points at 150 dpi are 1275, while 1
// point at 36 dpi is 0.5 and becomes 0.
int64_t Pixels(int points, int resolution)
{
    return static_cast<int64_t>(std::ceil(static_cast<double>(points) * resolution / 72.0 - 0.5));
}

// The limit of 128 keeps the test to ASCII; iswalnum alone may accept other letters, depending on
// the locale.
bool IsNameChar(wchar_t c) { return (c < 128 && std::iswalnum(c)) || c == L'_'; }
// Slashes, percent signs, quotes and spaces are left out, so a value cannot spell a directory path
// or a page number pattern.
bool IsValueChar(wchar_t c)
{
    return (c < 128 && std::iswalnum(c)) || c == L'.' || c == L'_' || c == L'#' || c == L'+' || c == L'-';
}

bool SameNoCase(const std::wstring& a, const wchar_t* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    // Both strings must end together, or a mere prefix would count as equal.
    return i == a.size() && !b[i];
}

// Accepts -dNAME, -dNAME=value and -sNAME=value, and refuses anything else, file names and other
// switches included.
bool Allowed(const std::wstring& word)
{
    if (word.size() < 3 || word[0] != L'-' || (word[1] != L'd' && word[1] != L's'))
        return false;
    const size_t equals = word.find(L'=');
    // For "-dFoo=1" the sign is at 5, so 5 - 2 = 3 characters are taken. "-d=1" gives an empty
    // name and is refused.
    const std::wstring name = word.substr(2, equals == std::wstring::npos ? std::wstring::npos : equals - 2);
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsNameChar))
        return false;
    // These names would alter the file access rules that -dSAFER sets or move the output that
    // GhostscriptArguments names itself. They are matched in any letter case.
    for (const wchar_t* banned : {L"SAFER", L"NOSAFER", L"DELAYSAFER", L"WRITESYSTEMDICT", L"OutputFile", L"stdout"})
        if (SameNoCase(name, banned))
            return false;
    // A bare -d word is a plain switch; -s defines a string and needs a value.
    if (equals == std::wstring::npos)
        return word[1] == L'd';
    const std::wstring value = word.substr(equals + 1);
    // A second equals sign is not a value character, so "-dA=1=2" is refused too.
    return !value.empty() && std::all_of(value.begin(), value.end(), IsValueChar);
}

// Ghostscript reads a percent sign in an output name as a page number format. Doubled, it stands
// for itself: "a%b" becomes "a%%b".
std::wstring DoublePercent(const std::wstring& path)
{
    std::wstring out;
    for (wchar_t c : path) {
        out += c;
        if (c == L'%')
            out += L'%';
    }
    return out;
}

// A reported box side in pixels (Ghostscript orders a box's corners itself), held at a
// size no raster allows.
int64_t SidePixels(double low, double high, double unit, int resolution)
{
    const double pixels = std::fabs(high - low) * unit * resolution / 72.0;
    // The negation catches NaN as well as huge sides, so the cast below stays defined.
    if (!(pixels < 1e15))
        return int64_t(1e15);
    return static_cast<int64_t>(std::ceil(pixels - 0.5));
}

// Each rendered page's pixels from its reported box (the crop box when the read asks for
// it and the page has one, as Ghostscript takes it); a page the report left out counts as
// the largest one reported. Sides past a 32-bit raster saturate the sum.
void PlanOwnPageSizes(const GsReadOptions& options, const PdfPageInfo& info, RenderPlan* plan)
{
    plan->ownPageSizes = true;
    plan->pixelWidth = plan->pixelHeight = 0;
    // An empty document leaves no page to measure, and the sizes stay 0.
    if (plan->pageCount <= 0) {
        plan->pagesRendered = 0;
        return;
    }
    uint64_t largest = 0;
    int reported = 0;
    for (const auto& [number, page] : info.pages) {
        if (number < plan->firstPage || number > plan->lastPage)
            continue;
        ++reported;
        const Box& box = options.useCropBox && page.hasCropBox ? page.cropBox : page.mediaBox;
        const double unit = page.userUnit;
        const int64_t width = SidePixels(box.llx, box.urx, unit, plan->resolution);
        const int64_t height = SidePixels(box.lly, box.ury, unit, plan->resolution);
        // With both sides inside 32 bits the product below fits 64 bits; anything larger is
        // counted as the maximum.
        const bool huge = width > INT32_MAX || height > INT32_MAX;
        const uint64_t pixels =
            huge ? UINT64_MAX : uint64_t(std::max<int64_t>(width, 1)) * uint64_t(std::max<int64_t>(height, 1));
        // The plan's width and height end up as those of the largest page in range, not of the
        // first.
        if (pixels >= largest) {
            largest = pixels;
            plan->pixelWidth = width;
            plan->pixelHeight = height;
        }
        // Compares against the room left before adding, since an unsigned sum would wrap to a
        // small number and slip under a limit.
        plan->allPagePixels = plan->allPagePixels > UINT64_MAX - pixels ? UINT64_MAX : plan->allPagePixels + pixels;
    }
    // With three pages rendered and reports of 100 and 400 pixels for two of them, the third
    // counts as 400 and the total is 900. The min keeps surplus reports from making the difference
    // negative.
    const uint64_t unreported = uint64_t(plan->pagesRendered - std::min(reported, plan->pagesRendered));
    // Dividing the room left tests for overflow without multiplying. When no page was reported,
    // largest is 0: the division is skipped and nothing is added.
    if (unreported > 0)
        plan->allPagePixels = largest > 0 && unreported > (UINT64_MAX - plan->allPagePixels) / largest
                                  ? UINT64_MAX
                                  : plan->allPagePixels + unreported * largest;
}

} // namespace

RenderPlan PlanRender(GsReadOptions& options, const DocumentFacts& facts)
{
    RenderPlan plan;
    // A single sign of RGB content is enough to render in RGB, even when CMYK was asked for and
    // seen.
    plan.cmyk = options.useCmyk && facts.cmykSeen && !facts.rgbSeen;
    // The page report wins, even with a count of 0; then a nonzero page count, then the largest
    // count seen.
    plan.pageCount = facts.pdfInfoKnown ? facts.pdfInfo.pageCount : facts.pages != 0 ? facts.pages : facts.largestCount;
    // The box's corner moves to the page's only when the page is that box; a page sized from
    // elsewhere (a media comment, a larger box) keeps the document's own coordinates.
    plan.translate = !facts.isPdf && facts.pageIsBox && (facts.pageBox.llx != 0 || facts.pageBox.lly != 0);
    plan.resolution = options.dpi != 0 ? Clamp(options.dpi, 1, kMaxResolution) : DerivedResolution(facts);

    int first = options.firstPage;
    int last = options.lastPage;
    // With 10 pages, a request for 12 to the end becomes 10 to 10, and 4 to 2 becomes 4 to 4. When
    // the count is unknown the requested range stays as it is.
    if (plan.pageCount > 0) {
        first = Clamp(first, 1, plan.pageCount);
        if (last > 0 && last < plan.pageCount)
            last = std::max(last, first);
        else
            last = plan.pageCount;
        plan.pagesRendered = last - first + 1;
    }
    // The options are changed too, so that code reading the range from either place sees the same
    // pages.
    options.firstPage = plan.firstPage = first;
    options.lastPage = plan.lastPage = last;

    // The report gives each page its own size, so the single page size worked out below does not
    // apply.
    if (facts.pdfInfoKnown) {
        PlanOwnPageSizes(options, facts.pdfInfo, &plan);
        return plan;
    }
    plan.pixelWidth = Pixels(facts.pageWidth, plan.resolution);
    plan.pixelHeight = Pixels(facts.pageHeight, plan.resolution);
    // A PostScript page is the document's size until the document sets one as it runs; an EPS
    // (also one inside a DOS EPS, or read as Illustrator) is its box whatever it sets.
    plan.pagesSizeThemselves =
        options.mode == kModePostScript && !facts.isPdf && !facts.dosSection && !options.loadIllustrator;
    // Ghostscript turns a page by its /Rotate itself, so a quarter turn swaps the sides.
    if (facts.isPdf && options.ghostscriptTurns && (facts.rotation % 180 + 180) % 180 == 90)
        std::swap(plan.pixelWidth, plan.pixelHeight);
    if (options.pagesAsRendered) {
        // Every page from the first, at its own size (no -g, no last page): the limits
        // hold the first page the text shows before rendering and every page as it comes.
        plan.pageCount = 0;
        plan.firstPage = options.firstPage = 1;
        plan.lastPage = options.lastPage = 0;
        plan.pagesRendered = 1;
        plan.ownPageSizes = true;
        // A side that rounded to 0 would make the product 0 and hide the page from a pixel limit.
        plan.pixelWidth = std::max<int64_t>(plan.pixelWidth, 1);
        plan.pixelHeight = std::max<int64_t>(plan.pixelHeight, 1);
        plan.allPagePixels = plan.pixelWidth > INT32_MAX || plan.pixelHeight > INT32_MAX
                                 ? UINT64_MAX
                                 : uint64_t(plan.pixelWidth) * uint64_t(plan.pixelHeight);
    }
    return plan;
}

// Splits at white space outside quotes and stops at the first word refused. By then the list
// already holds the words before it, so it must not be used when the result is false. Empty text
// gives true and no words.
bool ScreenGhostscriptOptions(const std::wstring& text, std::vector<std::wstring>* words, std::wstring* refused)
{
    words->clear();
    size_t p = 0;
    while (p < text.size()) {
        while (p < text.size() && std::iswspace(text[p]))
            ++p;
        if (p >= text.size())
            break;
        std::wstring word;
        wchar_t quote = 0;
        // Quotes are dropped without ending the word: -sA="b" becomes -sA=b. A quoted space stays
        // in the word, which Allowed then refuses, and an unclosed quote runs to the end of the
        // text.
        for (; p < text.size() && (quote || !std::iswspace(text[p])); ++p) {
            const wchar_t c = text[p];
            if (quote && c == quote)
                quote = 0;
            else if (!quote && (c == L'"' || c == L'\''))
                quote = c;
            else
                word += c;
        }
        if (!Allowed(word)) {
            if (refused)
                *refused = word;
            return false;
        }
        words->push_back(word);
    }
    return true;
}

// Builds the list in the order Ghostscript reads it; the program name is put in front at the end.
// A given `pages` replaces the plan's page range, in whatever mode.
std::vector<std::wstring> GhostscriptArguments(const std::wstring& program, const std::vector<std::wstring>& gsOpts,
                                               const GsReadOptions& options, const RenderPlan& plan,
                                               const std::wstring& outputPath, const std::wstring& inputPath,
                                               bool filePerPage, const PageRange* pages)
{
    std::vector<std::wstring> args;
    args.push_back(L"-dSAFER");
    args.insert(args.end(), gsOpts.begin(), gsOpts.end());
    if (options.useCropBox)
        args.push_back(L"-dUseCropBox");
    args.push_back(L"-q");
    args.push_back(L"-dBATCH");
    if (options.useCieColor && !plan.cmyk)
        args.push_back(L"-dUseCIEColor");
    if (filePerPage) {
        // Raw pixels: the pages go into rasters as they are, with no encoding between.
        args.push_back(plan.cmyk ? L"-sDEVICE=pamcmyk32" : L"-sDEVICE=ppmraw");
    } else {
        args.push_back(plan.cmyk ? L"-sDEVICE=tiff32nc" : L"-sDEVICE=tiff24nc");
        if (plan.cmyk)
            args.push_back(L"-dGrayValues=256");
    }
    if (options.loadIllustrator) {
        args.push_back(L"-dEPSCrop");
        wchar_t colour[40];
        // A negative colour means none was chosen and gives ff0000; otherwise the low 24 bits are
        // used, so 255 is written as 16#0000ff.
        const unsigned rgb = options.backColor < 0 ? 0xff0000u : static_cast<unsigned>(options.backColor & 0xffffff);
        swprintf(colour, 40, L"-dBackgroundColor=16#%06x", rgb);
        args.push_back(colour);
    }
    args.push_back(L"-dNOPAUSE");
    // Ghostscript takes 1 as no smoothing and 4 as its strongest.
    const int alphaBits = options.antiAlias ? 4 : 1;
    args.push_back(L"-dTextAlphaBits=" + std::to_wstring(alphaBits));
    args.push_back(L"-dGraphicsAlphaBits=" + std::to_wstring(alphaBits));
    if (plan.pagesSizeThemselves) {
        // The size Ghostscript starts with; -g would also fix the medium (FIXEDMEDIA).
        args.push_back(L"-dDEVICEWIDTH=" + std::to_wstring(plan.pixelWidth));
        args.push_back(L"-dDEVICEHEIGHT=" + std::to_wstring(plan.pixelHeight));
    } else if (!plan.ownPageSizes) {
        // One fixed size for all pages, hence skipped when each page keeps its own.
        args.push_back(L"-g" + std::to_wstring(plan.pixelWidth) + L"x" + std::to_wstring(plan.pixelHeight));
    }
    args.push_back(L"-r" + std::to_wstring(plan.resolution) + L"x" + std::to_wstring(plan.resolution));
    if (pages) {
        // The range {3, 5} yields both options, while {1, 0} is the whole document and yields
        // neither.
        if (pages->first > 1 || pages->last > 0)
            args.push_back(L"-dFirstPage=" + std::to_wstring(std::max(pages->first, 1)));
        if (pages->last > 0)
            args.push_back(L"-dLastPage=" + std::to_wstring(pages->last));
    } else if (options.mode == kModePdf) {
        if (plan.firstPage > 0 && plan.lastPage != 0)
            args.push_back(L"-dFirstPage=" + std::to_wstring(plan.firstPage));
        if (plan.lastPage > 0)
            args.push_back(L"-dLastPage=" + std::to_wstring(plan.lastPage));
    }
    // The %d is added after the doubling, so it stays a page number: "out" becomes "out%d.ppm",
    // the pattern whose names PageFileName spells out.
    args.push_back(L"-sOutputFile=" + DoublePercent(outputPath) +
                   (filePerPage ? (plan.cmyk ? L"%d.pam" : L"%d.ppm") : L""));
    args.push_back(Util::ChildProcess::PathArgument(inputPath));
    // The quit runs after the input file, so Ghostscript ends instead of waiting for more.
    args.push_back(L"-c");
    args.push_back(L"quit");
    args.insert(args.begin(), program);
    return args;
}

// Gathers pages into runs without gaps, each fit for one rendering: {5, 3, 4, 4, 9, 0} gives 3 to
// 5 and 9 to 9. Sorting and removing duplicates come first, since each page is compared with the
// last run alone.
std::vector<PageRange> PageStretches(std::vector<int> pages)
{
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    std::vector<PageRange> stretches;
    for (int page : pages) {
        if (page < 1)
            continue;
        if (!stretches.empty() && stretches.back().last == page - 1)
            stretches.back().last = page;
        else
            stretches.push_back({page, page});
    }
    return stretches;
}

int RunLastPage(int first, int last, int64_t budget, uint64_t pageBytes)
{
    // An open end or a missing budget leaves the range unlimited.
    if (last <= 0 || budget <= 0)
        return last;
    // At least one page is rendered, even if it exceeds the budget. A budget of 1000 with pages of
    // 300 bytes fits 3, so a run from 4 to 20 ends at 4 + 3 - 1 = 6.
    const uint64_t fit = std::max<uint64_t>(1, uint64_t(budget) / std::max<uint64_t>(pageBytes, 1));
    // The comparison comes before the cast, so a count too large for an int is not converted. It
    // relies on last not being below first.
    return fit > uint64_t(last - first) ? last : first + int(fit) - 1;
}

std::vector<int> PagesKept(const GsReadOptions& options, const RenderPlan& plan)
{
    std::vector<int> kept;
    // Order and repeats of the requested list are kept.
    for (int page : options.pageList)
        if (plan.lastPage <= 0 || (page >= plan.firstPage && page <= plan.lastPage))
            kept.push_back(page);
    // The result is not empty: a list of 12 and 14 against pages 1 to 10 falls back to page 10.
    if (kept.empty())
        kept.push_back(plan.lastPage > 0 ? plan.lastPage : plan.firstPage);
    return kept;
}

// Gives the numbers of the rendered files to load; an empty list means no selection is needed.
std::vector<int> PdfPageFiles(const GsReadOptions& options, const RenderPlan& plan)
{
    if (options.hasPageList) {
        // Only rendered pages are asked for, numbered from the first one rendered.
        std::vector<int> rendered = PagesKept(options, plan);
        const int first = std::max(plan.firstPage, 1);
        // With pages 4 to 6 rendered, a request for 4 and 6 means files 1 and 3.
        for (int& page : rendered)
            page = page - first + 1;
        return rendered;
    }
    if (plan.firstPage == 1 && (plan.lastPage == 0 || plan.lastPage == plan.pagesRendered))
        return {};
    return {1};
}

// Has to match the output pattern in GhostscriptArguments, but takes the plain prefix, with no
// percent sign doubled.
std::wstring PageFileName(const std::wstring& prefix, int page, bool cmyk)
{
    return prefix + std::to_wstring(page) + (cmyk ? L".pam" : L".ppm");
}

std::wstring LoadCommand(const GsReadOptions& options, const RenderPlan& plan, const std::wstring& virtualPath)
{
    const std::wstring name = L"load name=\"" + oxsdk::EscapeCommandText(virtualPath) + L"\"";
    std::wstring frames;
    if (options.mode == kModePdf) {
        const std::vector<int> files = PdfPageFiles(options, plan);
        // Without a frames attribute the command makes no selection of pages.
        if (files.empty())
            return name;
        return name + L" frames=\"" + oxsdk::EscapeCommandText(RenumberPages(files, 1)) + L"\"";
    }
    // Outside PDF mode the plan's range is not passed to Ghostscript, so the pages keep their
    // document numbers here; with no list the first one is loaded.
    frames = options.hasPageList ? RenumberPages(PagesKept(options, plan), 1) : L"1";
    std::wstring command = name + L" frames=\"" + oxsdk::EscapeCommandText(frames) + L"\"";
    // The planned size is stated for CMYK alone, and not when pages may set their own size, since
    // it could then differ from what was rendered.
    if (plan.cmyk && !plan.pagesSizeThemselves)
        command += L" Width=\"" + std::to_wstring(plan.pixelWidth) + L"\" Height=\"" +
                   std::to_wstring(plan.pixelHeight) + L"\"";
    return command;
}

} // namespace shadeview
