// gleanerpdf: what the Gleaner device reads from a PDF, through Poppler.
//
//   gleanerpdf count DOCUMENT                 "pages N"
//   gleanerpdf text DOCUMENT FIRST LAST OUT   the pages' text into OUT, UTF-8, LF line ends,
//                                             a form feed after each page; LAST 0 or past
//                                             the end is the last page
//   gleanerpdf links DOCUMENT PAGE            the link records of PAGE (0: every page)
//
// Link records, one a line, numbers in C notation:
//   pages N
//   page P ROTATION WIDTH HEIGHT              rotation 0/90/180/270, the crop box in points
//   link TYPE X1 Y1 X2 Y2 L T R B DESTPAGE ACTION ZOOM TARGET
// TYPE: 0 no action, 1 URI, 2 launch or remote go-to (TARGET its file), 3 go-to in the
// document, 4 any other action. The link rectangle is relative to the crop box of its page,
// the destination (left, top, right, bottom; -1 when unset) to the crop box of its page.
// ACTION is 1 for a go-to whose page was found. TARGET is hex ("-" when empty), at most
// 4096 bytes of it. A page that cannot be read is "nopage P".
//
// Exit 0 on success; 2 for bad arguments, 3 for a document Poppler cannot open, 4 for a
// page range outside the document, 5 when the output cannot be written.
#include <GlobalParams.h>
#include <Link.h>
#include <PDFDoc.h>
#include <Page.h>
#include <TextOutputDev.h>
#include <goo/GooString.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr size_t kMostTargetBytes = 4096;

enum LinkType { kNoAction = 0, kUri = 1, kFileTarget = 2, kGoTo = 3, kOther = 4 };

bool ReadInt(const char* text, int* value)
{
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    *value = static_cast<int>(parsed);
    return true;
}

std::string Hex(const std::string& bytes)
{
    static const char* kDigits = "0123456789abcdef";
    if (bytes.empty())
        return "-";
    std::string hex;
    const size_t kept = std::min(bytes.size(), kMostTargetBytes);
    for (size_t i = 0; i < kept; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

int NormalRotation(int rotation)
{
    rotation %= 360;
    if (rotation < 0)
        rotation += 360;
    return rotation / 90 * 90;
}

struct Record {
    int type = kNoAction;
    std::string target;
    double left = -1, top = -1, right = -1, bottom = -1;
    int destPage = 0;
    int action = 0;
    double zoom = 0;
};

// A go-to's destination: the page, and the position kept relative to that page's crop box.
void Destination(PDFDoc* doc, const LinkDest* dest, Record* record)
{
    if (!dest || !dest->isOk())
        return;
    const int page = dest->isPageRef() ? doc->findPage(dest->getPageRef()) : dest->getPageNum();
    if (page < 1 || page > doc->getNumPages())
        return;
    record->destPage = page;
    record->action = 1;
    const PDFRectangle* crop = doc->getPage(page) ? doc->getPage(page)->getCropBox() : nullptr;
    const double x0 = crop ? crop->x1 : 0, y0 = crop ? crop->y1 : 0;
    if (dest->getKind() == destXYZ) {
        if (dest->getChangeLeft())
            record->left = dest->getLeft() - x0;
        if (dest->getChangeTop())
            record->top = dest->getTop() - y0;
        if (dest->getChangeZoom() && dest->getZoom() > 0)
            record->zoom = dest->getZoom();
    } else if (dest->getKind() == destFitR) {
        record->left = dest->getLeft() - x0;
        record->top = dest->getTop() - y0;
        record->right = dest->getRight() - x0;
        record->bottom = dest->getBottom() - y0;
    }
}

Record Describe(PDFDoc* doc, const LinkAction* action)
{
    Record record;
    if (!action)
        return record;
    switch (action->getKind()) {
    case actionURI:
        record.type = kUri;
        record.target = static_cast<const LinkURI*>(action)->getURI();
        break;
    case actionLaunch:
    case actionGoToR: {
        const GooString* file = action->getKind() == actionLaunch
                                    ? static_cast<const LinkLaunch*>(action)->getFileName()
                                    : static_cast<const LinkGoToR*>(action)->getFileName();
        record.type = kFileTarget;
        if (file)
            record.target = file->toStr();
        break;
    }
    case actionGoTo: {
        record.type = kGoTo;
        const auto* goTo = static_cast<const LinkGoTo*>(action);
        if (goTo->getDest()) {
            Destination(doc, goTo->getDest(), &record);
        } else if (goTo->getNamedDest()) {
            record.target = goTo->getNamedDest()->toStr();
            const std::unique_ptr<LinkDest> named = doc->findDest(goTo->getNamedDest());
            Destination(doc, named.get(), &record);
        }
        break;
    }
    default:
        record.type = kOther;
        break;
    }
    return record;
}

void PageLinks(PDFDoc* doc, int number)
{
    Page* page = doc->getPage(number);
    if (!page) {
        std::printf("nopage %d\n", number);
        return;
    }
    const PDFRectangle* crop = page->getCropBox();
    std::printf("page %d %d %.17g %.17g\n", number, NormalRotation(page->getRotate()), crop->x2 - crop->x1,
                crop->y2 - crop->y1);
    const std::unique_ptr<Links> links = page->getLinks();
    if (!links)
        return;
    for (AnnotLink* link : links->getLinks()) {
        if (!link)
            continue;
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        link->getRect(&x1, &y1, &x2, &y2);
        const Record r = Describe(doc, link->getAction());
        std::printf("link %d %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %d %d %.17g %s\n", r.type, x1 - crop->x1,
                    y1 - crop->y1, x2 - crop->x1, y2 - crop->y1, r.left, r.top, r.right, r.bottom, r.destPage, r.action,
                    r.zoom, Hex(r.target).c_str());
    }
}

void WriteText(void* stream, const char* text, int length)
{
    if (length > 0)
        std::fwrite(text, 1, static_cast<size_t>(length), static_cast<FILE*>(stream));
}

int Text(PDFDoc* doc, int first, int last, const char* outPath)
{
    const int pages = doc->getNumPages();
    if (last == 0 || last > pages)
        last = pages;
    if (first < 1 || first > pages || last < first)
        return 4;
    FILE* out = std::fopen(outPath, "wb");
    if (!out)
        return 5;
    {
        TextOutputDev device(WriteText, out, false, 0, false, false);
        if (!device.isOk()) {
            std::fclose(out);
            return 5;
        }
        device.setTextEOL(eolUnix);
        device.setTextPageBreaks(true);
        doc->displayPages(&device, first, last, 72, 72, 0, true, false, false);
    }
    const bool written = std::ferror(out) == 0;
    return std::fclose(out) == 0 && written ? 0 : 5;
}

void Quiet(ErrorCategory, Goffset, const char*) {}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: gleanerpdf count|text|links DOCUMENT ...\n");
        return 2;
    }
    const std::string mode = argv[1];
    globalParams = std::make_unique<GlobalParams>();
    globalParams->setTextEncoding("UTF-8");
    setErrorCallback(Quiet);
    auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(argv[2]));
    if (!doc->isOk()) {
        std::fprintf(stderr, "gleanerpdf: the document cannot be read (error %d)\n", doc->getErrorCode());
        return 3;
    }
    int first = 0, last = 0, page = 0;
    if (mode == "count" && argc == 3) {
        std::printf("pages %d\n", doc->getNumPages());
    } else if (mode == "text" && argc == 6 && ReadInt(argv[3], &first) && ReadInt(argv[4], &last)) {
        if (const int code = Text(doc.get(), first, last, argv[5]); code != 0) {
            std::fprintf(stderr, "gleanerpdf: pages %d to %d of %d cannot be written (%d)\n", first, last,
                         doc->getNumPages(), code);
            return code;
        }
    } else if (mode == "links" && argc == 4 && ReadInt(argv[3], &page)) {
        const int pages = doc->getNumPages();
        if (page < 0 || page > pages)
            return 4;
        std::printf("pages %d\n", pages);
        for (int p = page ? page : 1; p <= (page ? page : pages); ++p)
            PageLinks(doc.get(), p);
    } else {
        std::fprintf(stderr, "usage: gleanerpdf count|text|links DOCUMENT ...\n");
        return 2;
    }
    return std::fflush(stdout) == 0 ? 0 : 5;
}
