/*
 * Finds the first valid XMP packet in a stream and loads it into an XML document, and turns a
 * document's text into a UTF-8 block. ReadXmpPacketStream reads the stream in windows and gives
 * each to an XmpPacketScanner, which splits the range into snips: raw bytes, whole packets and a
 * packet cut by the window's end. NextCandidate proposes each starting "<", and PacketMatch checks
 * the wrapper from there in one of three character widths. A valid packet's bytes are decoded and
 * parsed; a cut one makes the reader move or widen its window.
 */
#include "pipeDevices/Metadata/XmpPacket.h"

#include "pipeDevices/Metadata/ExifDirectories.h"
#include "pipeDevices/Metadata/ExifXml.h"
#include "pipeDevices/Metadata/MetadataEdge.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/PiffStream.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

namespace exif {

namespace {

constexpr uint64_t kChunk = 128 * 1024;
// A packet longer than a chunk widens the window, up to this.
constexpr uint64_t kWidestWindow = uint64_t(16) << 20;
constexpr int kErrUnsupportedForm = 43;
constexpr char kPacketId[] = "W5M0MpCehiHzreSzNTczkc9d";

// Fail means that no packet matches from this "<"; More means that the buffer ended before this
// could be decided, which Scan reports as a partial snip; Done means that the part matched.
enum class Step { Fail, More, Done };

// One packet tried from a "<": the machine's state as it matches the wrapper.
struct PacketMatch {
    const uint8_t* b = nullptr;
    uint64_t n = 0;
    uint64_t p = 0; // the "<"
    uint64_t q = 0; // the byte that holds the ASCII value of the next character
    uint64_t w = 1; // character width
    bool little = false;
    // Set when the wrapper matches but its bytes attribute does not hold; Scan then reports the
    // packet as Bad, and the reader passes over it.
    bool bad = false;
    char access = ' ';
    // -1 when the attribute is absent or is not a plain number of at most nine digits, which keeps
    // the value within int32_t.
    int32_t bytesAttr = -1;
    bool hasBytes = false;
    std::string encoding;
    uint64_t start = 0, end = 0;

    int Peek() const { return q < n ? b[q] : -1; }

    // Compares the byte with the ASCII value and then steps over the whole character, so the same
    // patterns serve every width and byte order. The other bytes of a wide character are not
    // looked at.
    Step Char(char c)
    {
        if (q >= n)
            return Step::More;
        if (b[q] != static_cast<uint8_t>(c))
            return Step::Fail;
        q += w;
        return Step::Done;
    }

    Step Literal(const char* text)
    {
        for (; *text; ++text)
            if (Step s = Char(*text); s != Step::Done)
                return s;
        return Step::Done;
    }

    Step Quote(int* quote)
    {
        const int c = Peek();
        if (c < 0)
            return Step::More;
        if (c != '\'' && c != '"')
            return Step::Fail;
        *quote = c;
        q += w;
        return Step::Done;
    }

    static bool NameStart(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; }
    static bool NameChar(int c) { return NameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

    // Name, "=" and a quoted value behind a space already matched.
    Step Attribute(std::string& name, std::string& value)
    {
        int c = Peek();
        if (c < 0)
            return Step::More;
        if (!NameStart(c))
            return Step::Fail;
        while ((c = Peek()) >= 0 && NameChar(c)) {
            name += static_cast<char>(c);
            q += w;
        }
        if (c < 0)
            return Step::More;
        if (Step s = Char('='); s != Step::Done)
            return s;
        int quote = 0;
        if (Step s = Quote(&quote); s != Step::Done)
            return s;
        while ((c = Peek()) >= 0 && c != quote) {
            value += static_cast<char>(c);
            q += w;
        }
        if (c < 0)
            return Step::More;
        q += w;
        return Step::Done;
    }

    // Takes the character width from the zero bytes after the "<": none gives 1, one gives 2, two
    // fail and three give 4. This works in both byte orders, which BeginValue tells apart later.
    // In 3C 00 3F 00 the byte at p + 2 is the first nonzero one, so w becomes 2.
    Step Form()
    {
        if (p + 1 >= n)
            return Step::More;
        if (b[p + 1] != 0) {
            w = 1;
        } else {
            if (p + 2 >= n)
                return Step::More;
            if (b[p + 2] != 0) {
                w = 2;
            } else {
                if (p + 3 >= n)
                    return Step::More;
                if (b[p + 3] != 0)
                    return Step::Fail;
                w = 4;
            }
        }
        q = p + w;
        return Step::Done;
    }

    bool Bytes(uint64_t at, const char* pattern, size_t count) const
    {
        return at + count <= n && std::memcmp(b + at, pattern, count) == 0;
    }

    // The begin value: the same quote at once (8-bit only) or a byte-order mark of the form.
    Step BeginValue()
    {
        int quote = 0;
        if (Step s = Quote(&quote); s != Step::Done)
            return s;
        if (w == 1 && Peek() == quote) {
            q += 1;
            return Step::Done;
        }
        if (w == 1) {
            if (q + 3 > n)
                return Step::More;
            if (!Bytes(q, "\xEF\xBB\xBF", 3))
                return Step::Fail;
            q += 3;
        } else {
            if (q + w > n)
                return Step::More;
            // q is on the byte where an ASCII value would sit. In big-endian that is the
            // character's last byte, so the mark begins w - 1 bytes earlier; in little-endian it
            // is the first, so the mark begins at q. The header text matched before it keeps q - 3
            // from going below zero.
            const bool big = w == 2 ? Bytes(q - 1, "\xFE\xFF", 2) : Bytes(q - 3, "\0\0\xFE\xFF", 4);
            const bool small = w == 2 ? Bytes(q, "\xFF\xFE", 2) : Bytes(q, "\xFF\xFE\0\0", 4);
            if (!big && !small)
                return Step::Fail;
            little = !big;
            q += w;
        }
        return Char(static_cast<char>(quote));
    }

    void Record(const std::string& name, const std::string& value)
    {
        if (name == "encoding") {
            encoding = value;
        } else if (name == "bytes") {
            hasBytes = true;
            const bool digits = !value.empty() && value.size() <= 9 &&
                                std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!digits) {
                bad = true;
                bytesAttr = -1;
                return;
            }
            bytesAttr = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
            // A count that is no multiple of the character width cannot end on a whole character.
            if ((w == 2 && bytesAttr % 2) || (w == 4 && bytesAttr % 4))
                bad = true;
        }
    }

    Step Header()
    {
        if (Step s = Form(); s != Step::Done)
            return s;
        if (Step s = Literal("?xpacket begin="); s != Step::Done)
            return s;
        if (Step s = BeginValue(); s != Step::Done)
            return s;
        // A big-endian "<" has w - 1 bytes ahead of it that belong to the packet, and they must be
        // in the buffer, or the subtraction below would wrap. With a 16-bit "<" at 11, start is 10
        // in big-endian and 11 in little-endian.
        if (!little && p < w - 1)
            return Step::Fail;
        start = little ? p : p - (w - 1);
        if (Step s = Literal(" id="); s != Step::Done)
            return s;
        int quote = 0;
        if (Step s = Quote(&quote); s != Step::Done)
            return s;
        if (Step s = Literal(kPacketId); s != Step::Done)
            return s;
        if (Step s = Char(static_cast<char>(quote)); s != Step::Done)
            return s;
        // Attributes repeat while a space follows; after that only "?>" ends the header. Record
        // keeps encoding and bytes, and other names are read and dropped.
        for (;;) {
            const int c = Peek();
            if (c < 0)
                return Step::More;
            if (c != ' ')
                return Literal("?>");
            q += w;
            std::string name, value;
            if (Step s = Attribute(name, value); s != Step::Done)
                return s;
            Record(name, value);
        }
    }

    // "?xpacket end=" with its access and attributes and "?>" behind the "<" at q.
    Step Trailer()
    {
        q += w;
        if (Step s = Literal("?xpacket end="); s != Step::Done)
            return s;
        int quote = 0;
        if (Step s = Quote(&quote); s != Step::Done)
            return s;
        const int c = Peek();
        if (c < 0)
            return Step::More;
        if (c != 'r' && c != 'w')
            return Step::Fail;
        access = static_cast<char>(c);
        q += w;
        if (Step s = Char(static_cast<char>(quote)); s != Step::Done)
            return s;
        for (;;) {
            const int next = Peek();
            if (next < 0)
                return Step::More;
            if (next != ' ')
                return Literal("?>");
            q += w;
            std::string name, value;
            if (Step s = Attribute(name, value); s != Step::Done)
                return s;
        }
    }

    // The end of the character whose ASCII byte is at: one past its last byte.
    uint64_t CharEnd(uint64_t at) const { return little ? at + w : at + 1; }

    // Sets end behind the trailer's ">" and then stretches it over the padding that a bytes
    // attribute declares. q is one character past the ">": in 16-bit little-endian with that byte
    // at 100, q and end are both 102; in big-endian with it at 101, q is 103 and end is 102.
    Step PacketEnd()
    {
        end = CharEnd(q - w);
        if (end > n)
            return Step::More;
        if (!hasBytes)
            return Step::Done;
        const uint64_t length = end - start;
        const uint64_t declared = bytesAttr < 0 ? 0 : uint64_t(bytesAttr);
        if (bad || declared == length)
            return Step::Done;
        // A declared length shorter than what was matched, or one that would end inside a
        // character, makes the packet bad; end then stays behind the trailer.
        if (declared < length || (declared - length) % w) {
            bad = true;
            return Step::Done;
        }
        // The padding must be white space throughout. With length 1000 and declared 1010 in the
        // 8-bit form, ten characters are checked and end moves on by one with each.
        for (uint64_t i = 0, pad = (declared - length) / w; i < pad; ++i) {
            const uint64_t at = q + i * w;
            if (at >= n || CharEnd(at) > n)
                return Step::More;
            const uint8_t c = b[at];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                bad = true;
                return Step::Done;
            }
            end = CharEnd(at);
        }
        return Step::Done;
    }

    Step Run()
    {
        if (Step s = Header(); s != Step::Done)
            return s;
        for (;;) {
            while (q < n && b[q] != '<')
                q += w;
            if (q >= n)
                return Step::More;
            const uint64_t at = q;
            Step s = Trailer();
            if (s == Step::More)
                return s;
            if (s == Step::Done)
                return PacketEnd();
            // That "<" did not open a trailer; it may be a tag of the XMP itself. Trailer has
            // moved q, so the search resumes one character behind the "<".
            q = at + w;
        }
    }
};

// The next "<" from p on that a packet header may start with: a header's "?" follows it at
// once or after one or three zero bytes, so the search runs on the rarer "?". A "<" with
// only zero bytes behind it to the buffer's end may be a header the buffer cut. length when
// there is none.
uint64_t NextCandidate(const uint8_t* b, uint64_t n, uint64_t p)
{
    for (uint64_t from = p; from < n;) {
        const void* found = std::memchr(b + from, '?', n - from);
        if (!found)
            break;
        const uint64_t k = static_cast<uint64_t>(static_cast<const uint8_t*>(found) - b);
        // k is the "?", which lies 4, 2 or 1 bytes behind its "<" depending on the width. Testing
        // k against p first keeps the reads inside the buffer and stops a "<" before p from being
        // offered again.
        if (k >= p + 4 && b[k - 4] == '<' && b[k - 3] == 0 && b[k - 2] == 0 && b[k - 1] == 0)
            return k - 4;
        if (k >= p + 2 && b[k - 2] == '<' && b[k - 1] == 0)
            return k - 2;
        if (k >= p + 1 && b[k - 1] == '<')
            return k - 1;
        from = k + 1;
    }
    // A header cut at the end may leave no "?" to find. The last four bytes are enough, since even
    // in the widest form the "?" is four bytes behind its "<".
    for (uint64_t q = std::max(p, n >= 4 ? n - 4 : 0); q < n; ++q) {
        if (b[q] != '<')
            continue;
        bool zeros = true;
        for (uint64_t r = q + 1; r < n; ++r)
            zeros = zeros && b[r] == 0;
        if (zeros)
            return q;
    }
    return n;
}

XmpCharForm FormOf(uint64_t width, bool little)
{
    if (width == 1)
        return XmpCharForm::Utf8;
    if (width == 2)
        return little ? XmpCharForm::Utf16Little : XmpCharForm::Utf16Big;
    return little ? XmpCharForm::Utf32Little : XmpCharForm::Utf32Big;
}

} // namespace

XmpPacketScanner::XmpPacketScanner(uint64_t streamLength)
{
    XmpSnip all;
    all.length = streamLength;
    m_snips.push_back(all);
}

// Replaces the unseen snip around the buffer by pieces that cover the same range in order, with no
// gap. In a stream of 1000 bytes, a buffer for 200 to 500 with a packet at 250 to 400 gives unseen
// up to 200, raw to 250, the packet to 400, raw to 500 and unseen to 1000.
void XmpPacketScanner::Scan(const uint8_t* buffer, uint64_t fileOffset, uint64_t length)
{
    if (!buffer || length == 0)
        return;
    // The buffer has to lie inside one unseen snip; otherwise the call does nothing, so a range is
    // scanned at most once. Differences are compared instead of sums so that large offsets cannot
    // wrap.
    auto it = std::find_if(m_snips.begin(), m_snips.end(), [&](const XmpSnip& s) {
        return s.state == SnipState::NotSeen && fileOffset >= s.offset && fileOffset - s.offset < s.length &&
               length <= s.length - (fileOffset - s.offset);
    });
    if (it == m_snips.end())
        return;
    std::vector<XmpSnip> pieces;
    auto add = [&](uint64_t from, uint64_t to, SnipState state) {
        if (to <= from)
            return;
        XmpSnip snip;
        snip.offset = fileOffset + from;
        snip.length = to - from;
        snip.state = state;
        pieces.push_back(std::move(snip));
    };
    const XmpSnip whole = *it;
    if (fileOffset > whole.offset) {
        XmpSnip before = whole;
        before.length = fileOffset - whole.offset;
        pieces.push_back(before);
    }
    uint64_t rawFrom = 0;
    uint64_t p = 0;
    bool partial = false;
    while (p < length) {
        p = NextCandidate(buffer, length, p);
        if (p >= length)
            break;
        PacketMatch match;
        match.b = buffer;
        match.n = length;
        match.p = p;
        const Step step = match.Run();
        // A big-endian packet starts w - 1 bytes before its "<", so right behind another packet it
        // could claim that one's last bytes; such a match is passed over.
        if (step == Step::Fail || (step == Step::Done && match.start < rawFrom)) {
            ++p;
            continue;
        }
        if (step == Step::More) {
            // A wide form not known to be little-endian takes in the w - 1 bytes ahead of the "<",
            // but none that an earlier packet holds. From there to the buffer's end becomes one
            // partial snip, and the scan stops.
            uint64_t from = match.w > 1 && !match.little && p >= match.w - 1 ? p - (match.w - 1) : p;
            from = std::max(from, rawFrom);
            add(rawFrom, from, SnipState::Raw);
            add(from, length, SnipState::Partial);
            partial = true;
            break;
        }
        add(rawFrom, match.start, SnipState::Raw);
        XmpSnip packet;
        packet.offset = fileOffset + match.start;
        packet.length = match.end - match.start;
        packet.state = match.bad ? SnipState::Bad : SnipState::Valid;
        packet.access = match.access;
        packet.charForm = FormOf(match.w, match.little);
        packet.bytesAttr = match.bytesAttr;
        packet.encodingAttr = match.encoding;
        pieces.push_back(std::move(packet));
        rawFrom = p = match.end;
    }
    if (!partial)
        add(rawFrom, length, SnipState::Raw);
    const uint64_t scannedEnd = fileOffset + length;
    if (scannedEnd < whole.offset + whole.length) {
        XmpSnip after = whole;
        after.offset = scannedEnd;
        after.length = whole.offset + whole.length - scannedEnd;
        pieces.push_back(after);
    }
    it = m_snips.erase(it);
    m_snips.insert(it, pieces.begin(), pieces.end());
}

// Follows the chain of directories and returns the value field of the last entry with tag 700, or
// 0 when there is none. A failed seek or read gives 0 as well, even if an entry was found before
// it.
uint64_t FindTiffXmpOffset(Util::Stream& stream, bool bigEndian)
{
    auto u16 = [&](const uint8_t* b) { return bigEndian ? (b[0] << 8) | b[1] : b[0] | (b[1] << 8); };
    auto u32 = [&](const uint8_t* b) {
        return bigEndian ? (uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]
                         : b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
    };
    try {
        uint8_t word[4];
        if (stream.Seek(4, 0) < 0 || stream.Read(word, 4) != 4)
            return 0;
        uint32_t directory = u32(word);
        uint64_t found = 0;
        std::set<uint32_t> visited;
        std::vector<uint8_t> entries;
        // Ends at a zero link or at a directory already visited, which stops a chain that loops
        // back.
        while (directory != 0 && visited.insert(directory).second) {
            uint8_t count[2];
            if (stream.Seek(directory, 0) < 0 || stream.Read(count, 2) != 2)
                return 0;
            // An entry takes 12 bytes, with the tag first and the value or offset at byte 8; the
            // link to the next directory follows the last entry.
            entries.resize(size_t(u16(count)) * 12);
            if (!entries.empty() && stream.Read(entries.data(), entries.size()) != entries.size())
                return 0;
            for (size_t at = 0; at < entries.size(); at += 12)
                if (u16(&entries[at]) == 700)
                    found = u32(&entries[at + 8]);
            if (stream.Read(word, 4) != 4)
                return 0;
            directory = u32(word);
        }
        return found;
    } catch (const Util::BaseException&) {
        return 0;
    }
}

// Each code point becomes one wchar_t. On malformed input the result is false, and out holds what
// was decoded up to there. For E2 82 AC, c starts as 0x2, becomes 0x82 and ends as 0x20AC.
bool DecodeUtf8(std::string_view bytes, std::wstring& out)
{
    out.clear();
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<uint8_t>(bytes[i]);
        int extra;
        uint32_t c;
        if (lead < 0x80) {
            out += static_cast<wchar_t>(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, c = lead & 0x07;
        } else {
            return false;
        }
        if (i + size_t(extra) >= bytes.size())
            return false;
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<uint8_t>(bytes[i + size_t(k)]);
            if ((next & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (next & 0x3F);
        }
        // Indexed by the number of continuation bytes, this is the smallest value that needs that
        // many: C0 80 decodes to 0, below 0x80, and is refused as overlong.
        static constexpr uint32_t kLeast[4] = {0, 0x80, 0x800, 0x10000};
        if (c < kLeast[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        out += static_cast<wchar_t>(c);
        i += size_t(extra) + 1;
    }
    return true;
}

namespace {

// Malformed input does not stop it: a surrogate without its partner becomes U+FFFD, and an odd
// last byte is left out. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::wstring DecodeUtf16(const uint8_t* b, size_t size, bool little)
{
    std::wstring out;
    out.reserve(size / 2);
    auto unit = [&](size_t at) -> uint32_t { return little ? b[at] | (b[at + 1] << 8) : (b[at] << 8) | b[at + 1]; };
    for (size_t at = 0; at + 1 < size; at += 2) {
        uint32_t c = unit(at);
        if (c >= 0xD800 && c <= 0xDBFF && at + 3 < size) {
            const uint32_t low = unit(at + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                at += 2;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

void ReadAt(Util::Stream& stream, uint64_t offset, uint8_t* bytes, uint64_t count)
{
    if (stream.Seek(static_cast<int64_t>(offset), 0) < 0 || stream.Read(bytes, count) != count)
        throw kErrFileTooShort;
}

// The packet's text; throws for a 32-bit form and for malformed UTF-8.
std::wstring PacketText(const uint8_t* bytes, const XmpSnip& snip)
{
    switch (snip.charForm) {
    case XmpCharForm::Utf8: {
        std::wstring text;
        if (!DecodeUtf8(std::string_view(reinterpret_cast<const char*>(bytes), snip.length), text))
            throw Util::BaseException(L"Invalid UTF8 multibyte char found");
        return text;
    }
    case XmpCharForm::Utf16Big:
    case XmpCharForm::Utf16Little:
        return DecodeUtf16(bytes, snip.length, snip.charForm == XmpCharForm::Utf16Little);
    default:
        throw kErrUnsupportedForm;
    }
}

// *outDoc is set only after the parse succeeds; on a throw it is left as it was.
void TakePacket(const uint8_t* bytes, const XmpSnip& snip, XmlDocument** outDoc)
{
    const std::wstring text = PacketText(bytes, snip);
    XmlDocumentHolder doc;
    if (int code = XmlSuite().SetText(doc.get(), text.c_str()))
        throw code;
    *outDoc = doc.release();
}

} // namespace

int ReadXmpPacketStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    if (!outDoc)
        return static_cast<int>(kErrParameterBad);
    *outDoc = nullptr;
    return MetadataEdge(errorText, [&] {
        const int64_t size = DataSizeOf(stream);
        if (size < 0)
            throw kErrFileMangled;
        const uint64_t total = static_cast<uint64_t>(size);
        const uint64_t chunk = std::min(total, kChunk);
        uint64_t window = chunk;
        uint64_t f = 0;
        bool tiffChecked = false;
        std::vector<uint8_t> buffer;
        while (f < total) {
            const uint64_t n = std::min(window, total - f);
            buffer.resize(n);
            ReadAt(stream, f, buffer.data(), n);
            // Done once, on the window at offset 0. When a TIFF names an XMP offset inside the
            // file, the scan starts there and runs on towards the end.
            if (!tiffChecked) {
                tiffChecked = true;
                const bool big = n >= 4 && buffer[0] == 'M' && buffer[1] == 'M' && buffer[2] == 0 && buffer[3] == 42;
                const bool small = n >= 4 && buffer[0] == 'I' && buffer[1] == 'I' && buffer[2] == 42 && buffer[3] == 0;
                if (big || small) {
                    const uint64_t v = FindTiffXmpOffset(stream, big);
                    if (v != 0 && v < total) {
                        f = v;
                        continue;
                    }
                }
            }
            // Each window gets a new scanner, because windows may overlap and a scanner ignores a
            // range it has already seen.
            XmpPacketScanner scanner(total);
            scanner.Scan(buffer.data(), f, n);
            const std::vector<XmpSnip> snips = scanner.Report();
            for (const XmpSnip& snip : snips) {
                if (snip.state == SnipState::Valid) {
                    // The first valid packet decides the result: if its text cannot be decoded or
                    // parsed, the error ends the search and later packets are not tried.
                    // snip.offset counts from the start of the stream, so f is taken off to index
                    // the buffer.
                    TakePacket(buffer.data() + (snip.offset - f), snip, outDoc);
                    return;
                }
            }
            // A packet the window cut: the next window starts at it, wider when it
            // already started at this one's start.
            const XmpSnip* partial = nullptr;
            for (const XmpSnip& snip : snips)
                if (snip.state == SnipState::Partial)
                    partial = &snip;
            // The offset must be beyond f, or the loop would not advance. Doubling takes the
            // window from 128 KB to 16 MB in seven steps; a packet still cut then is given up, and
            // reading goes on behind the window.
            if (partial && partial->offset > f && f + n < total) {
                f = partial->offset;
                window = chunk;
            } else if (partial && partial->offset == f && f + n < total && window < kWidestWindow) {
                window = std::min(window * 2, kWidestWindow);
            } else {
                f += n;
                window = chunk;
            }
        }
    });
}

int ReadXmpPacket(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    OxSDK_PiffStream stream(handle);
    return ReadXmpPacketStream(stream, outDoc, errorText);
}

int EncodeXmp(const wchar_t* documentText, const ExifImageInfo*, void** outBlock, int* outSize,
              wchar_t** errorText) noexcept
{
    if (!outBlock || !outSize)
        return static_cast<int>(kErrUnknownException);
    *outBlock = nullptr;
    *outSize = 0;
    return MetadataEdge(errorText, [&] {
        const std::string bytes = oxsdk::ToUtf8(documentText ? documentText : L"");
        // *outSize is an int, so longer text is refused.
        if (bytes.size() > size_t(INT32_MAX))
            throw std::bad_alloc();
        // Allocated with malloc because FreeXmpBlock releases it with free. The extra byte holds a
        // closing zero that *outSize does not count; null text gives a block with just that zero
        // and size 0.
        void* block = std::malloc(bytes.size() + 1);
        if (!block)
            throw std::bad_alloc();
        std::memcpy(block, bytes.c_str(), bytes.size() + 1);
        *outBlock = block;
        *outSize = static_cast<int>(bytes.size());
    });
}

int FreeXmpBlock(void* block) noexcept
{
    std::free(block);
    return 0;
}

} // namespace exif
