/*
 * Parses document bytes and Ghostscript's text output into plain values, with no engine calls of
 * its own. The largest part is the pre-pass: RunPrePass picks the section to read, SectionReader
 * hands out its bytes, and PrePass cuts them into lines, examines each non-empty one and writes it
 * to the copy. What the lines say accumulates in one DocumentFacts, whose "seen" fields decide
 * whether a later line may still change a value, so the order of lines matters. Once the last line
 * is through, RunPrePass compares the final box with the page size. The other parsers stand alone
 * and work on text or bytes already in memory.
 */
#include "pipeDevices/Shadeview/GsDocument.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace shadeview {

namespace {

bool StartsNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    // The casts matter: std::tolower is undefined for a negative char, and header bytes may be
    // above 127.
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// A fixed set, independent of the locale; a NUL byte is not blank, so loops over C texts stop at
// the terminator.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Points spanned by a box side: whole points, one more when the far edge is not whole.
// Sides past any sensible size are held at a billion points, which no raster allows.
int Points(double low, double high)
{
    // Worked through: 0 to 612 gives 612; 10.5 to 20.2 spans 9.7, cut to 9, and the uneven far
    // edge makes it 10; 0.5 to 10 spans 9.5 and stays 9, since its far edge is whole.
    const double span = high - low;
    // Written as a negation so that a NaN span gives 0 too, not only a reversed side.
    if (!(span >= 0))
        return 0;
    // Must come before the cast: converting a double outside int's range is undefined.
    if (span >= 1e9)
        return 1000000000;
    int whole = static_cast<int>(span);
    if (high != std::floor(high))
        ++whole;
    return whole;
}

// Reads a section of a stream through a 64 KiB buffer.
class SectionReader {
public:
    // A length of -1 reads to the stream's end. The stream is borrowed and must already stand at
    // the section's first byte.
    SectionReader(Util::Stream& in, int64_t length) : m_in(in), m_left(length) {}

    // The next byte, or -1 at the section's or the stream's end.
    int Next()
    {
        if (m_at == m_filled && !Fill())
            return -1;
        // Goes through unsigned char so that byte 0xFF comes back as 255 and is not mistaken for
        // the end mark -1.
        return static_cast<unsigned char>(m_block[m_at++]);
    }

private:
    bool Fill()
    {
        if (m_left == 0)
            return false;
        size_t want = sizeof m_block;
        // Clips the request to what is left of the section, so bytes behind it are not read; a
        // negative m_left skips the clipping.
        if (m_left > 0 && static_cast<uint64_t>(m_left) < want)
            want = static_cast<size_t>(m_left);
        m_filled = m_in.Read(m_block, want);
        m_at = 0;
        // Counts the bytes really read, not those asked for, so a short read only leads to another
        // Fill. With an unknown length m_left stays -1 and never reaches the 0 that ends a
        // section.
        if (m_left > 0)
            m_left -= static_cast<int64_t>(m_filled);
        return m_filled > 0;
    }

    Util::Stream& m_in;
    int64_t m_left; // -1: to the stream's end
    char m_block[65536];
    // Bytes m_at up to m_filled of m_block are still to be handed out; when the two are equal the
    // block is used up.
    size_t m_filled = 0;
    size_t m_at = 0;
};

uint32_t LittleEndian32(const unsigned char* p)
{
    // Each byte is widened to 32 bits before its shift, so the result does not depend on the
    // machine's byte order: 20 00 00 00 is 32.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The integer after the first "/Count" of a line (white space skipped), saturated.
int CountAfter(const char* p)
{
    // Steps over the six characters of "/Count"; the caller has found the key at p. Text that is
    // no number gives 0, which cannot raise the largest count.
    p += 6;
    while (IsBlank(*p))
        ++p;
    const long value = std::strtol(p, nullptr, 10);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// A PDF box key of the line into the page box: "/Key [a b c d" or "/Key[a b c d".
int ParseBoxKey(const char* line, const char* key, Box* box)
{
    // The key must occur in the line: both callers test for it first, and sscanf gets this pointer
    // unchecked.
    const char* at = std::strstr(line, key);
    // The longest key passed, "/MediaBox", makes a format of 26 characters and its NUL; a longer
    // key must still fit in 32.
    char spaced[32], tight[32];
    std::snprintf(spaced, sizeof spaced, "%s [%%lf %%lf %%lf %%lf", key);
    std::snprintf(tight, sizeof tight, "%s[%%lf %%lf %%lf %%lf", key);
    int parsed = std::sscanf(at, spaced, &box->llx, &box->lly, &box->urx, &box->ury);
    if (parsed <= 0)
        parsed = std::sscanf(at, tight, &box->llx, &box->lly, &box->urx, &box->ury);
    // Sides are stored as they are parsed, so only a result of 4 means that the whole box comes
    // from this line. The EOF answer of sscanf, -1, becomes 0.
    return std::max(parsed, 0);
}

// One pass over one section. Lines are examined before they are written, because the examination
// may insert text into them.
class PrePass {
public:
    PrePass(Util::Stream& copy, const PrePassOptions& options, DocumentFacts* facts)
        : m_copy(copy), m_options(options), m_facts(*facts)
    {
    }

    // CR and LF each end a line, so the LF of a CR LF pair meets an empty line, which is not
    // examined; both bytes are copied as they came. The copy therefore differs from the section
    // only by the inserted "initclip" words.
    void Run(SectionReader& reader)
    {
        std::string line;
        bool overlong = false; // the line's examined part is written; the rest goes straight on
        std::string straight;
        for (int byte; (byte = reader.Next()) >= 0;) {
            const char c = static_cast<char>(byte);
            if (c == '\r' || c == '\n') {
                if (overlong) {
                    Put(straight);
                    straight.clear();
                    overlong = false;
                } else if (!line.empty()) {
                    Examine(line);
                    Put(line);
                }
                line.clear();
                m_copy.Write(&c, 1);
                continue;
            }
            if (overlong) {
                straight += c;
                if (straight.size() >= 65536) {
                    Put(straight);
                    straight.clear();
                }
                continue;
            }
            line += c;
            // Caps memory for documents with huge lines, such as binary data: after the first
            // kLineExamined bytes the rest of the line is copied in 64 KiB pieces without being
            // examined.
            if (line.size() == kLineExamined) {
                Examine(line);
                Put(line);
                line.clear();
                overlong = true;
            }
        }
        // The section may end without a line break; what is still held must be examined and
        // written here or the copy would lose its tail.
        if (overlong)
            Put(straight);
        else if (!line.empty()) {
            Examine(line);
            Put(line);
        }
    }

private:
    void Put(const std::string& bytes)
    {
        if (!bytes.empty())
            m_copy.Write(bytes.data(), bytes.size());
    }

    // A PDF line is searched for keys first, then the line takes one of three ways: profile data,
    // comment or program text. While a profile is collected its lines start with "%" as well, so
    // that test has to come before the one for comments.
    void Examine(std::string& line)
    {
        const char* text = line.c_str(); // comparisons stop at a NUL byte, as C texts do
        int boxCount = 0;
        if (m_facts.isPdf)
            boxCount = ExaminePdf(text);
        if (m_facts.collectingIcc) {
            CollectIcc(line);
        } else if (text[0] == '%') {
            boxCount = ExamineComment(text, boxCount);
        } else if (m_options.noClip) {
            // May reallocate the line and leave text dangling, so text must not be used after this
            // call.
            InsertInitclip(line);
        }
        // Fewer than four numbers, as with "%%BoundingBox: (atend)", leave the page size alone.
        if (boxCount == 4)
            EvaluateBox();
    }

    // Searches anywhere in the line, since PDF keys need not start one. Returns how many numbers
    // of a page box the line gave.
    int ExaminePdf(const char* text)
    {
        int boxCount = 0;
        // The first "/Rotate " of the document decides; later ones are ignored even when no number
        // followed the first.
        if (!m_facts.rotationSeen) {
            if (const char* at = std::strstr(text, "/Rotate ")) {
                m_facts.rotationSeen = true;
                std::sscanf(at, "/Rotate %d", &m_facts.rotation);
            }
        }
        if (!m_facts.mediaBoxSeen && !m_facts.cropBoxSeen && std::strstr(text, "/MediaBox")) {
            boxCount = ParseBoxKey(text, "/MediaBox", &m_facts.pageBox);
            m_facts.mediaBoxSeen = true;
        }
        if (!m_facts.cmykSeen && std::strstr(text, "/DeviceCMYK"))
            m_facts.cmykSeen = true;
        // Nodes of a page tree count the pages below them, so the largest value is the best guess
        // at the total. Only the first "/Count" of a line is looked at.
        if (const char* at = std::strstr(text, "/Count"))
            m_facts.largestCount = std::max(m_facts.largestCount, CountAfter(at));
        // Comes after the media box so that on a line with both keys the crop box overwrites it.
        // Once a crop box is seen, the test above keeps a later media box from replacing it.
        if (m_options.useCropBox && !m_facts.cropBoxSeen && std::strstr(text, "/CropBox")) {
            boxCount = ParseBoxKey(text, "/CropBox", &m_facts.pageBox);
            m_facts.cropBoxSeen = true;
        }
        return boxCount;
    }

    // Takes one line between the begin and end comments. Data lines read "% " and then digits, so
    // "% 4A4B" adds "4A4B"; any other line ends the pass with code 6. A profile without its end
    // comment leaves collectingIcc set after the pass.
    void CollectIcc(const std::string& line)
    {
        if (line.compare(0, 15, "%%EndICCProfile") == 0) {
            m_facts.collectingIcc = false;
            return;
        }
        if (line.size() < 2 || line[0] != '%' || line[1] != ' ')
            throw PrePassError{6, nullptr};
        // Tested before the append, so the text does not grow past the limit; the check above
        // guarantees at least two characters, so the subtraction cannot wrap.
        if (m_facts.iccText.size() + line.size() - 2 > kIccTextLimit)
            throw PrePassError{6, nullptr};
        m_facts.iccText.append(line, 2);
    }

    // Handles a line starting with "%". In the sscanf formats "%%" stands for one percent sign,
    // hence "%%%%" for the two of a structuring comment. boxCount comes in from the PDF search and
    // is replaced only by a bounding box comment.
    int ExamineComment(const char* text, int boxCount)
    {
        Box& page = m_facts.pageBox;
        auto starts = [text](const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; };
        if (starts("%%BoundingBox:")) {
            // For "(atend)" no number is read and the box keeps its values; the pass runs to the
            // end of the section, so the real box in the trailer is still met.
            boxCount =
                std::sscanf(text, "%%%%BoundingBox: %lf %lf %lf %lf", &page.llx, &page.lly, &page.urx, &page.ury);
        } else if (starts("%%DocumentMedia:")) {
            double width = 0, height = 0;
            // "%*s" skips the medium's name without counting it, so 2 means that both sides were
            // read: "%%DocumentMedia: A4 595 842" gives 595 by 842.
            const int parsed = std::sscanf(text, "%%%%DocumentMedia: %*s %lf %lf", &width, &height);
            if (parsed == 2)
                Medium(width, height);
            m_facts.mediaSeen = m_facts.mediaSeen || parsed > 0;
        } else if (starts("%%PageBoundingBox:")) {
            boxCount =
                std::sscanf(text, "%%%%PageBoundingBox: %lf %lf %lf %lf", &page.llx, &page.lly, &page.urx, &page.ury);
        } else if (starts("%%HiResBoundingBox:")) {
            Box& hiRes = m_facts.hiResBox;
            // An incomplete box is reset to zeros so that it cannot mix sides from two comments.
            if (std::sscanf(text, "%%%%HiResBoundingBox: %lf %lf %lf %lf", &hiRes.llx, &hiRes.lly, &hiRes.urx,
                            &hiRes.ury) != 4)
                hiRes = Box{};
        } else if (starts("%%Pages:")) {
            std::sscanf(text, "%%%%Pages: %d", &m_facts.pages);
        } else if (starts("%ImageData:")) {
            int values[6] = {};
            // All six numbers must be there for the first two to be taken as the image's size;
            // otherwise any earlier size is dropped too.
            if (std::sscanf(text, "%%ImageData: %d %d %d %d %d %d", &values[0], &values[1], &values[2], &values[3],
                            &values[4], &values[5]) == 6) {
                m_facts.imageWidth = values[0];
                m_facts.imageHeight = values[1];
            } else {
                m_facts.imageWidth = m_facts.imageHeight = 0;
            }
        } else if (starts("%%BeginICCProfile:")) {
            // Only the first profile with data is collected: once iccText holds something, later
            // sections pass as ordinary comments.
            if (m_facts.iccText.empty() && m_options.collectIcc) {
                m_facts.collectingIcc = true;
                // 18 is the length of "%%BeginICCProfile:"; the text behind it holds the name, the
                // line count and the encoding.
                if (!ParseIccHeader(text + 18, &m_facts.iccHex))
                    throw PrePassError{6, nullptr};
            }
        } else if (starts("%%CyanPlate:") || starts("%%MagentaPlate:") || starts("%%YellowPlate:") ||
                   starts("%%BlackPlate:")) {
            throw PrePassError{-1, L"Multi-Plate EPS (DCS) files are not supported"};
        }
        // The process colours must be listed in exactly this order and wording, since this is a
        // plain prefix test.
        if (starts("%%DocumentProcessColors: Cyan Magenta Yellow Black") || starts("%%CMYKProcessColor:"))
            m_facts.cmykSeen = true;
        else if (starts("%%RGBProcessColor:"))
            m_facts.rgbSeen = true;
        // A bounding box comment with nothing behind its colon makes sscanf return EOF, -1, which
        // counts as no numbers.
        return std::max(boxCount, 0);
    }

    // A medium of width x height points: the page is as large as the largest box or medium
    // seen, whatever box came before it.
    void Medium(double width, double height)
    {
        // sscanf reads "inf" and "nan" as numbers, and neither may become a page side.
        if (!std::isfinite(width) || !std::isfinite(height))
            return;
        const int wide = Points(0, width);
        const int tall = Points(0, height);
        // Each side grows by itself: 595 by 842 followed by 842 by 595 makes a page of 842 by 842.
        // The widest seen starts at 0, not at the default 612, so the first medium can also make
        // the page smaller than the default.
        if (wide > m_facts.widestSeen)
            m_facts.pageWidth = m_facts.widestSeen = wide;
        if (tall > m_facts.tallestSeen)
            m_facts.pageHeight = m_facts.tallestSeen = tall;
    }

    void InsertInitclip(std::string& line)
    {
        // "clip" has to stay last, because the names before it that begin with "clip" would match
        // it: "clippath" would become "clip initclippath". Only an operator at the very start of a
        // line is found; "eoclip newpath" becomes "eoclip initclip newpath".
        static const char* const kOperators[] = {"eoclip", "rectclip", "clippath", "cliprestore", "clipsave", "clip"};
        for (const char* op : kOperators) {
            const size_t length = std::strlen(op);
            if (line.compare(0, length, op) == 0) {
                line.insert(length, " initclip");
                return;
            }
        }
    }

    void EvaluateBox()
    {
        const Box& box = m_facts.pageBox;
        // Skips a reversed box, and through the negation one with a NaN side.
        if (!(box.llx <= box.urx && box.lly <= box.ury))
            return;
        const int width = Points(box.llx, box.urx);
        const int height = Points(box.lly, box.ury);
        // A box of 200 by 300 followed by one of 100 by 400 gives a page of 200 by 400. A first
        // box of width 0 keeps the default 612 and makes that the widest seen, so from then on
        // only a wider box changes it.
        if (width > m_facts.widestSeen)
            m_facts.pageWidth = width;
        m_facts.widestSeen = m_facts.pageWidth;
        if (height > m_facts.tallestSeen)
            m_facts.pageHeight = height;
        m_facts.tallestSeen = m_facts.pageHeight;
    }

    // All three are borrowed and must outlive the pass.
    Util::Stream& m_copy;
    const PrePassOptions& m_options;
    DocumentFacts& m_facts;
};

// Maps "!" to "u" onto 0 to 84.
int Ascii85Digit(char c) { return c >= '!' && c <= 'u' ? c - '!' : -1; }

} // namespace

int ProbeHeader(std::string_view header, int mode, int* score)
{
    header = header.substr(0, 32);
    // Also guarantees that the single characters read below exist.
    if (header.size() < 4)
        return 8;
    const bool adobe = StartsNoCase(header, "%!PS-Adobe-");
    const bool epsf = header.find("EPSF-") != std::string_view::npos;
    int found = -1;
    switch (mode) {
    case kModeEps:
        // Either the four-byte signature of a DOS EPS or an Adobe header that names EPSF. An Adobe
        // header without EPSF belongs to the PostScript mode, so the two modes do not both claim
        // it.
        if (header.substr(0, 4) == std::string_view("\xC5\xD0\xD3\xC6", 4) || (adobe && epsf))
            found = 1;
        break;
    case kModePostScript:
        if (adobe && !epsf)
            found = 1;
        else if (header[0] == '%' && header[1] == '!' && (header[2] == '\n' || header[2] == '\r'))
            found = 0;
        break;
    case kModePdf:
        if (StartsNoCase(header, "%PDF-"))
            found = 1;
        break;
    default:
        break;
    }
    if (found < 0)
        return 8;
    if (score)
        *score = found;
    return 0;
}

std::wstring ParseGhostscriptVersion(std::string_view output)
{
    // Tries a number after each blank. " 10.00.0 " has three parts and gives "10.00"; a number
    // directly behind a bracket is not tried, as no blank precedes it.
    for (size_t i = 0; i + 1 < output.size(); ++i) {
        if (!IsBlank(output[i]))
            continue;
        size_t p = i + 1;
        size_t parts = 0;
        size_t majorMinorEnd = 0;
        while (parts < 3) {
            const size_t start = p;
            while (p < output.size() && IsDigit(output[p]))
                ++p;
            if (p == start)
                break;
            ++parts;
            if (parts == 2)
                majorMinorEnd = p;
            // A dot is taken only when a digit follows. In "10.00. " the scan stops at the second
            // dot, which is no blank, so the number is refused; a fourth part is refused the same
            // way.
            if (parts < 3 && p < output.size() && output[p] == '.' && p + 1 < output.size() && IsDigit(output[p + 1]))
                ++p;
            else
                break;
        }
        if (parts >= 2 && p < output.size() && IsBlank(output[p])) {
            const std::string_view version = output.substr(i + 1, majorMinorEnd - i - 1);
            // Widening char by char is enough here, since the range holds only digits and a dot.
            return std::wstring(version.begin(), version.end());
        }
    }
    return {};
}

// The facts are filled on top of what *facts holds, so it should come in freshly constructed: a
// "seen" flag already set would suppress values.
void RunPrePass(Util::Stream& in, int64_t fileLength, Util::Stream& copy, const PrePassOptions& options,
                DocumentFacts* facts)
{
    unsigned char head[12] = {};
    size_t got = 0;
    // A read may deliver fewer bytes than asked for, so it is repeated until four are there or the
    // stream ends.
    while (got < 4) {
        const size_t more = in.Read(head + got, 4 - got);
        if (more == 0)
            break;
        got += more;
    }
    int64_t offset = 0;
    int64_t length = fileLength;
    if (got == 4 && std::memcmp(head, "\xC5\xD0\xD3\xC6", 4) == 0) {
        size_t extra = 0;
        while (extra < 8) {
            const size_t more = in.Read(head + 4 + extra, 8 - extra);
            if (more == 0)
                break;
            extra += more;
        }
        if (extra < 8)
            throw PrePassError{6, nullptr};
        facts->dosSection = true;
        // In a DOS EPS header bytes 4 to 7 hold the start of the PostScript section and bytes 8 to
        // 11 its length, both little-endian.
        offset = LittleEndian32(head + 4);
        length = LittleEndian32(head + 8);
    } else {
        facts->isPdf = got == 4 && std::memcmp(head, "%PDF", 4) == 0;
        if (got < 4)
            length = -1;
    }
    // The probe has consumed the first bytes, so even a plain file must be taken back to its start
    // or the copy would lack them.
    if (in.Seek(offset, 0) != 0)
        throw PrePassError{6, nullptr};
    SectionReader reader(in, length < 0 ? -1 : length);
    PrePass(copy, options, facts).Run(reader);
    const Box& box = facts->pageBox;
    // Compared only now because later boxes may have replaced the one that set the size: after 200
    // by 300 and then 100 by 400 the page is 200 by 400, the box left is 100 by 400, and the
    // answer is false.
    facts->pageIsBox = !facts->mediaSeen && box.llx <= box.urx && box.lly <= box.ury &&
                       Points(box.llx, box.urx) == facts->pageWidth && Points(box.lly, box.ury) == facts->pageHeight;
}

namespace {

// The four numbers of "[a b c d]" after key in line; false when they are not all there.
bool ReportedBox(std::string_view line, std::string_view key, Box* box)
{
    const size_t at = line.find(key);
    if (at == std::string_view::npos)
        return false;
    // sscanf needs a terminated text, which a view does not promise; 200 characters bound the
    // copy.
    const std::string rest(line.substr(at + key.size(), 200));
    Box read;
    if (std::sscanf(rest.c_str(), " [%lf %lf %lf %lf", &read.llx, &read.lly, &read.urx, &read.ury) != 4)
        return false;
    for (double side : {read.llx, read.lly, read.urx, read.ury})
        if (!std::isfinite(side))
            return false;
    *box = read;
    return true;
}

} // namespace

bool ParsePdfInfo(std::string_view report, PdfPageInfo* info)
{
    *info = PdfPageInfo{};
    bool counted = false;
    size_t start = 0;
    while (start < report.size()) {
        size_t end = report.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = report.size();
        std::string_view line = report.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && IsBlank(line.front()))
            line.remove_prefix(1);
        int number = 0;
        const std::string head(line.substr(0, 40));
        // Page lines are considered only after this one, since their numbers are checked against
        // the count. "page" in the format serves for "pages" as well.
        if (!counted && std::sscanf(head.c_str(), "File has %d page", &number) == 1) {
            if (number < 0)
                return false;
            info->pageCount = number;
            counted = true;
            continue;
        }
        char after = 0;
        // The character after the number must be a space. The limit on page numbers bounds the map
        // whatever count the report claims.
        if (!counted || std::sscanf(head.c_str(), "Page %d%c", &number, &after) != 2 || after != ' ' || number < 1 ||
            number > info->pageCount || number > kMaxReportedPages)
            continue;
        PdfPage page;
        // A page without a readable media box stays absent from the map instead of getting a
        // made-up size.
        if (!ReportedBox(line, "MediaBox:", &page.mediaBox))
            continue;
        page.hasCropBox = ReportedBox(line, "CropBox:", &page.cropBox);
        if (const size_t at = line.find("Rotate = "); at != std::string_view::npos) {
            const std::string rest(line.substr(at + 9, 20));
            long turn = std::strtol(rest.c_str(), nullptr, 10);
            // Brings any turn into 0 to 359: -90 becomes 270 and 450 becomes 90. The added 360 is
            // needed because % keeps the sign in C++.
            page.rotation = static_cast<int>(((turn % 360) + 360) % 360);
        }
        if (const size_t at = line.find("UserUnit: "); at != std::string_view::npos) {
            const std::string rest(line.substr(at + 10, 40));
            const double unit = std::strtod(rest.c_str(), nullptr);
            if (std::isfinite(unit) && unit > 0)
                page.userUnit = unit;
        }
        info->pages[number] = page;
    }
    return counted;
}

// For " (My profile) 2 Hex" the bracketed name and the line count are skipped and *hex becomes
// true. A header that ends after the name counts as ASCII85.
bool ParseIccHeader(std::string_view rest, bool* hex)
{
    size_t p = 0;
    while (p < rest.size() && IsBlank(rest[p]))
        ++p;
    if (p >= rest.size() || rest[p] != '(')
        return false;
    int depth = 0;
    for (; p < rest.size(); ++p) {
        // An escaped character is skipped, so "\)" does not close the string; unescaped brackets
        // nest through depth.
        if (rest[p] == '\\') {
            ++p;
            continue;
        }
        if (rest[p] == '(')
            ++depth;
        else if (rest[p] == ')' && --depth == 0)
            break;
    }
    if (depth != 0 || p >= rest.size())
        return false;
    ++p;
    // White space, one token (the line count), white space, then the encoding.
    while (p < rest.size() && IsBlank(rest[p]))
        ++p;
    while (p < rest.size() && !IsBlank(rest[p]))
        ++p;
    while (p < rest.size() && IsBlank(rest[p]))
        ++p;
    size_t end = p;
    while (end < rest.size() && !IsBlank(rest[end]))
        ++end;
    const std::string_view type = rest.substr(p, end - p);
    if (type == "Hex") {
        *hex = true;
        return true;
    }
    if (type.empty() || type == "ASCII") {
        *hex = false;
        return true;
    }
    return false;
}

bool DecodeHex(std::string_view text, std::vector<uint8_t>* out)
{
    out->clear();
    out->reserve(text.size() / 2);
    // Holds the first digit of a pair, or -1 between bytes: "4A" stores 4, then writes 0x4A. A
    // digit still held at the end means an odd count and failure.
    int high = -1;
    for (char c : text) {
        if (IsBlank(c))
            continue;
        int digit = IsDigit(c)               ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
        if (digit < 0)
            return false;
        if (high < 0) {
            high = digit;
        } else {
            out->push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    return high < 0;
}

bool DecodeAscii85(std::string_view text, std::vector<uint8_t>* out)
{
    out->clear();
    uint32_t group[5];
    int count = 0;
    // Turns a group of n digits into n - 1 bytes, missing digits counting as 84. "5l" has the
    // digits 20 and 75 and gives the byte 0x41; filled up with zeros it would come out as 0x40.
    auto flush = [&](int digits) {
        uint64_t value = 0;
        for (int i = 0; i < 5; ++i)
            value = value * 85 + (i < digits ? group[i] : 84);
        // Five digits can exceed 32 bits, "uuuuu" for one, and such a group is refused.
        if (value > 0xFFFFFFFFull)
            return false;
        for (int i = 0; i < digits - 1; ++i)
            out->push_back(static_cast<uint8_t>(value >> (24 - 8 * i)));
        return true;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (IsBlank(c))
            continue;
        if (c == '~') {
            // End of data, "~>".
            break;
        }
        // Short for four zero bytes, allowed only between groups; inside one it is no digit and
        // fails below.
        if (c == 'z' && count == 0) {
            out->insert(out->end(), 4, 0);
            continue;
        }
        const int digit = Ascii85Digit(c);
        if (digit < 0)
            return false;
        group[count++] = static_cast<uint32_t>(digit);
        if (count == 5) {
            if (!flush(5))
                return false;
            count = 0;
        }
    }
    // A single digit left over cannot form a byte.
    if (count == 1)
        return false;
    return count == 0 || flush(count);
}

std::wstring RenumberPages(const std::vector<int>& pages, int firstPage)
{
    std::wstring text;
    bool open = false;
    long previous = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        // Traced for 3,4,5,8 from 3: 1 is written, 2 adds the dash, 3 adds nothing, and 6 first
        // closes the run with 3 and then adds ",6". A repeated or smaller page starts a new item.
        const long n = static_cast<long>(pages[i]) - firstPage + 1;
        if (i == 0) {
            text += std::to_wstring(n);
        } else if (n == previous + 1) {
            if (!open)
                text += L'-';
            open = true;
        } else {
            if (open)
                text += std::to_wstring(previous);
            open = false;
            text += L',' + std::to_wstring(n);
        }
        previous = n;
    }
    // A run still open after the last page lacks its end number.
    if (open)
        text += std::to_wstring(previous);
    return text;
}

namespace {

// Reads a raw page header's numbers and words: white space and "#" comments between them.
class HeaderScanner {
public:
    explicit HeaderScanner(std::string_view bytes) : m_bytes(bytes.substr(0, kRawPageHeaderLimit)) {}

    // Skips white space and comments; false at the end.
    bool SkipBlanks()
    {
        while (m_at < m_bytes.size()) {
            // Stops on the line feed, which the next round skips as a blank.
            if (m_bytes[m_at] == '#') {
                while (m_at < m_bytes.size() && m_bytes[m_at] != '\n')
                    ++m_at;
            } else if (IsBlank(m_bytes[m_at])) {
                ++m_at;
            } else {
                return true;
            }
        }
        return false;
    }

    // A decimal number from 1 to INT_MAX; 0 for anything else.
    int Number()
    {
        if (!SkipBlanks())
            return 0;
        int64_t value = 0;
        const size_t start = m_at;
        for (; m_at < m_bytes.size() && IsDigit(m_bytes[m_at]); ++m_at) {
            value = value * 10 + (m_bytes[m_at] - '0');
            // Checked at each digit, so the 64-bit value cannot overflow however long the digits
            // run.
            if (value > INT_MAX)
                return 0;
        }
        // A blank must follow, so "640x" is refused, and so is a number cut off where the bytes
        // end. The blank itself is left for the next call.
        return m_at > start && m_at < m_bytes.size() && IsBlank(m_bytes[m_at]) ? static_cast<int>(value) : 0;
    }

    // The next run of bytes up to white space.
    std::string_view Word()
    {
        if (!SkipBlanks())
            return {};
        const size_t start = m_at;
        while (m_at < m_bytes.size() && !IsBlank(m_bytes[m_at]))
            ++m_at;
        return m_bytes.substr(start, m_at - start);
    }

    // Takes the one white-space byte that ends a header; false when there is none.
    bool EndByte()
    {
        // Takes exactly one byte, because samples follow at once and may themselves look like
        // blanks or "#".
        if (m_at >= m_bytes.size() || !IsBlank(m_bytes[m_at]))
            return false;
        ++m_at;
        return true;
    }

    size_t At() const { return m_at; }
    void Skip(size_t count) { m_at += count; }

private:
    std::string_view m_bytes;
    size_t m_at = 0;
};

} // namespace

bool ParseRawPageHeader(std::string_view bytes, RawPageHeader* header)
{
    *header = RawPageHeader{};
    // On false the header may be partly filled and must not be used.
    if (bytes.size() < 3 || bytes[0] != 'P' || (bytes[1] != '6' && bytes[1] != '7'))
        return false;
    HeaderScanner scan(bytes);
    scan.Skip(2);
    if (bytes[1] == '6') {
        // The scanner moves forward with each call, so the order of these calls is the order of
        // the fields. "P6", "640 480" and "255", each with a line feed, give 640 by 480 and
        // headerBytes 15.
        header->width = scan.Number();
        header->height = scan.Number();
        const int maxValue = scan.Number();
        header->channels = 3;
        if (header->width == 0 || header->height == 0 || maxValue != 255 || !scan.EndByte())
            return false;
        header->headerBytes = scan.At();
        return true;
    }
    // "KEY value" lines up to ENDHDR and its line end.
    int depth = 0, maxValue = 0;
    // Keys may come in any order; an unknown key, a value of 0 or the end of the bytes before
    // ENDHDR refuses the header.
    for (;;) {
        const std::string_view key = scan.Word();
        if (key.empty())
            return false;
        if (key == "ENDHDR") {
            if (!scan.EndByte())
                return false;
            break;
        }
        // Handled before Number, since its value is a word.
        if (key == "TUPLTYPE") {
            if (scan.Word() != "CMYK")
                return false;
            continue;
        }
        const int value = scan.Number();
        if (value == 0)
            return false;
        if (key == "WIDTH")
            header->width = value;
        else if (key == "HEIGHT")
            header->height = value;
        else if (key == "DEPTH")
            depth = value;
        else if (key == "MAXVAL")
            maxValue = value;
        else
            return false;
    }
    header->channels = 4;
    header->headerBytes = scan.At();
    return header->width > 0 && header->height > 0 && depth == 4 && maxValue == 255;
}

} // namespace shadeview
