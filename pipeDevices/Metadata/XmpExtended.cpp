/*
 * Splits an XMP packet into JPEG APP1 payloads and puts one back together. JpegXmpPayloads writes
 * a packet that fits as one payload; a longer one becomes a small standard packet that names a
 * GUID, followed by chunks that start with that GUID, the full length and their offset.
 * JoinJpegXmp reads the GUID from the standard packet, copies the matching chunks to their offsets
 * and merges the result only when no byte is missing; otherwise it returns the standard packet
 * unchanged.
 */
#include "pipeDevices/Metadata/XmpExtended.h"

#include "sdk/crypto/Digest.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace exif {

// The explicit length keeps the closing zero, which a string built from the literal alone would
// lose.
const std::string kXmpSegmentId("http://ns.adobe.com/xap/1.0/\0", 29);
const std::string kXmpExtensionId("http://ns.adobe.com/xmp/extension/\0", 35);

namespace {

// A JPEG segment's 16-bit length counts its own two bytes, which leaves 65535 - 2 for the payload.
constexpr size_t kMostSegmentBytes = 65533;
constexpr size_t kGuidSize = 32;
// GUID, full length and offset ahead of each chunk.
constexpr size_t kChunkHead = kGuidSize + 8;

void PutBigEndian(std::string& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(char(uint8_t(value >> shift)));
}

// The caller must make sure that at + 4 does not pass the end; JoinJpegXmp does so by skipping
// chunks shorter than kChunkHead.
uint32_t BigEndian(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = value << 8 | uint8_t(bytes[at + i]);
    return value;
}

// The packet without its xpacket processing instructions and the space around them.
std::string_view Unwrapped(std::string_view packet)
{
    const size_t start = packet.find("<x:xmpmeta");
    const size_t closing = packet.rfind("</x:xmpmeta>");
    if (start == std::string_view::npos || closing == std::string_view::npos || closing < start)
        return packet;
    // 12 is the length of the closing tag, so the tag stays in the result.
    return packet.substr(start, closing + 12 - start);
}

std::string Guid(std::string_view extended)
{
    oxsdk::Md5Digest digest;
    if (oxsdk::Md5(extended, digest) != 0)
        return {};
    std::string hex = oxsdk::HexLower(digest.data(), digest.size());
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return hex;
}

// What lies between an element's start tag and its end tag, or nothing.
std::string_view Inside(std::string_view text, std::string_view name)
{
    const size_t open = text.find("<" + std::string(name));
    if (open == std::string_view::npos)
        return {};
    const size_t openEnd = text.find('>', open);
    // Searches from the back, so the last end tag counts. An element closed within its start tag
    // has no end tag and gives nothing.
    const size_t close = text.rfind("</" + std::string(name));
    if (openEnd == std::string_view::npos || close == std::string_view::npos || close <= openEnd)
        return {};
    return text.substr(openEnd + 1, close - openEnd - 1);
}

} // namespace

std::vector<std::string> JpegXmpPayloads(std::string_view packet)
{
    std::vector<std::string> payloads;
    if (packet.empty())
        return payloads;
    if (kXmpSegmentId.size() + packet.size() <= kMostSegmentBytes) {
        payloads.push_back(kXmpSegmentId + std::string(packet));
        return payloads;
    }
    const std::string_view extended = Unwrapped(packet);
    const std::string guid = Guid(extended);
    payloads.push_back(kXmpSegmentId +
                       "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                       "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
                       "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                       "<rdf:Description rdf:about=\"\" xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" "
                       "xmpNote:HasExtendedXMP=\"" +
                       guid +
                       "\"/></rdf:RDF></x:xmpmeta>\n"
                       "<?xpacket end=\"w\"?>");
    // 65533 - 35 - 40 leaves 65458 bytes per chunk: 100000 bytes become chunks at offsets 0 and
    // 65458, the second one 34542 bytes long.
    const size_t room = kMostSegmentBytes - kXmpExtensionId.size() - kChunkHead;
    for (size_t at = 0; at < extended.size(); at += room) {
        std::string payload = kXmpExtensionId + guid;
        PutBigEndian(payload, uint32_t(extended.size()));
        PutBigEndian(payload, uint32_t(at));
        payload.append(extended.substr(at, std::min(room, extended.size() - at)));
        payloads.push_back(std::move(payload));
    }
    return payloads;
}

std::string JoinJpegXmp(const std::string& standard, const std::vector<std::string>& extensions)
{
    static const std::regex kNote(R"((\s+xmpNote:HasExtendedXMP\s*=\s*["']([0-9A-Fa-f]{32})["'])|)"
                                  R"((<xmpNote:HasExtendedXMP>\s*([0-9A-Fa-f]{32})\s*</xmpNote:HasExtendedXMP>))");
    std::smatch note;
    if (extensions.empty() || !std::regex_search(standard, note, kNote))
        return standard;
    // Group 2 holds the GUID of the attribute form, group 4 that of the element form.
    const std::string guid = note[2].matched ? note[2].str() : note[4].str();
    // The chunks of that GUID; the full length is the first one's, and is no longer than
    // the chunks that hold it.
    size_t held = 0;
    for (const std::string& chunk : extensions)
        held += chunk.size();
    std::string extended;
    std::vector<bool> filled;
    for (const std::string& chunk : extensions) {
        if (chunk.size() < kChunkHead || chunk.compare(0, kGuidSize, guid) != 0)
            continue;
        const uint32_t full = BigEndian(chunk, kGuidSize), offset = BigEndian(chunk, kGuidSize + 4);
        if (full > held)
            return standard;
        // The first matching chunk fixes the size, and later ones must state the same. Chunks may
        // come in any order; a repeated one writes its range again.
        if (filled.empty()) {
            extended.assign(full, '\0');
            filled.assign(full, false);
        }
        const size_t length = chunk.size() - kChunkHead;
        // Comparing length with full - offset, once offset is known not to exceed full, avoids a
        // sum that could wrap.
        if (full != extended.size() || offset > full || length > full - offset)
            return standard;
        std::copy(chunk.begin() + kChunkHead, chunk.end(), extended.begin() + offset);
        std::fill(filled.begin() + offset, filled.begin() + offset + length, true);
    }
    // filled is still empty when no chunk matched or the stated length was 0.
    if (filled.empty() || std::find(filled.begin(), filled.end(), false) != filled.end())
        return standard;
    const std::string_view descriptions = Inside(extended, "rdf:RDF");
    const size_t end = standard.rfind("</rdf:RDF>");
    if (descriptions.empty() || end == std::string::npos)
        return standard;
    std::string joined = standard.substr(0, end) + std::string(descriptions) + standard.substr(end);
    // The note named the part that is now in the packet.
    return std::regex_replace(joined, kNote, "", std::regex_constants::format_first_only);
}

} // namespace exif
