/*
 * Replaces, keeps or removes the Exif, IPTC and XMP blocks of a JPEG on the way from one stream to
 * another. RewriteJpeg copies the start marker, collects segments through ReadJpegSegment until
 * that returns false, and has Arrange join and sort them. Its write loop depends on that order: a
 * done flag for each block tells whether the block is settled, and a block the file lacks goes in
 * when the first segment sorted behind its place comes up. Failures are thrown as codes, which
 * MetadataEdge turns into the result. Output is written along the way, so a failed call can leave
 * part of a file.
 */
#include "pipeDevices/Metadata/JpegRewrite.h"

#include "pipeDevices/Metadata/ImageResources.h"
#include "pipeDevices/Metadata/JpegMarkers.h"
#include "pipeDevices/Metadata/MetadataEdge.h"
#include "pipeDevices/Metadata/PsdMetadata.h"
#include "pipeDevices/Metadata/TiffMerge.h"
#include "pipeDevices/Metadata/XmpExtended.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/MemStream.h"
#include "sdk/glue/PiffStream.h"

#include <algorithm>
#include <map>
#include <utility>

namespace exif {

namespace {

constexpr uint8_t kApp0 = 0xE0;
constexpr uint8_t kApp1 = 0xE1;
constexpr uint8_t kApp13 = 0xED;
constexpr uint8_t kApp15 = 0xEF;
constexpr uint8_t kStartOfScan = 0xDA;
// The two length bytes count themselves, so their largest value, 65,535, leaves 65,533 bytes for
// identifier and data.
constexpr size_t kMostSegmentBytes = 65533;
// The segments before the scan are held in memory; a file that claims more is refused.
constexpr size_t kMostHeldBytes = size_t(64) << 20;

const std::wstring kExifId = L"Exif";
// The XMP namespace of JPEG APP1 segments (28 characters).
const std::wstring kXmpId = [] {
    const uint8_t bytes[] = {0x68, 0x74, 0x74, 0x70, 0x3A, 0x2F, 0x2F, 0x6E, 0x73, 0x2E, 0x61, 0x64, 0x6F, 0x62,
                             0x65, 0x2E, 0x63, 0x6F, 0x6D, 0x2F, 0x78, 0x61, 0x70, 0x2F, 0x31, 0x2E, 0x30, 0x2F};
    return std::wstring(bytes, bytes + sizeof bytes);
}();
const std::wstring kXmpExtensionWide = L"http://ns.adobe.com/xmp/extension/";
const std::wstring kResourcesId(kJmImageResourceId, kJmImageResourceId + sizeof kJmImageResourceId - 1);

bool IsApp(uint8_t marker) { return marker >= kApp0 && marker <= kApp15; }

// Has to cover the three kinds of segment that RewriteJpeg replaces. Its done flag is set at the
// first match, so a second Exif segment left unjoined would slip past the replacing branch and be
// written out as if it were kept.
bool Recognised(const JpegSegment& s)
{
    return (s.marker == kApp1 && (s.identifier == kExifId || s.identifier == kXmpId)) ||
           (s.marker == kApp13 && s.identifier == kResourcesId);
}

// APP segments come first whatever their number: DB, E1, E0 is sorted as E0, E1, DB. Within a
// marker, named segments precede unnamed ones, and the sequence keeps equals in file order, which
// matters for data spread over several segments.
bool Before(const JpegSegment& a, const JpegSegment& b)
{
    if (IsApp(a.marker) != IsApp(b.marker))
        return IsApp(a.marker);
    if (a.marker != b.marker)
        return a.marker < b.marker;
    if (a.identifier.empty() != b.identifier.empty())
        return !a.identifier.empty();
    if (a.identifier != b.identifier)
        return a.identifier < b.identifier;
    return a.sequence < b.sequence;
}

// The segments in writing order: segments of a recognised identifier are joined into the
// first of them (other identified segments, an ICC profile's parts or extended XMP, stay
// apart, since their chunks carry headers of their own), then all are sorted stably.
void Arrange(std::vector<JpegSegment>& list)
{
    std::vector<JpegSegment> kept;
    kept.reserve(list.size());
    std::map<std::pair<uint8_t, std::wstring>, size_t> joined;
    for (JpegSegment& segment : list) {
        if (Recognised(segment)) {
            // The index offered is the one the segment is about to get in kept. If the key is
            // already there, emplace returns the earlier index instead, and the data is appended
            // to that segment: Exif parts of 65,527 and 100 bytes become one of 65,627.
            const auto [at, added] = joined.emplace(std::make_pair(segment.marker, segment.identifier), kept.size());
            if (!added) {
                std::vector<uint8_t>& data = kept[at->second].data;
                data.insert(data.end(), segment.data.begin(), segment.data.end());
                continue;
            }
        }
        kept.push_back(std::move(segment));
    }
    std::stable_sort(kept.begin(), kept.end(), Before);
    list = std::move(kept);
}

// The int result keeps the end of the stream, -1, apart from a 0xFF byte, which is 255.
int ReadByte(Util::Stream& input)
{
    uint8_t byte = 0;
    return input.Read(&byte, 1) == 1 ? byte : -1;
}

void Put(Util::Stream& output, const void* bytes, size_t count)
{
    // Translated here so that a failed write ends as the disk-full code and not as -1 with a
    // message.
    try {
        output.Write(bytes, count);
    } catch (const Util::BaseException&) {
        throw kErrDiskFull;
    }
}

void WriteSegment(Util::Stream& output, int marker, const std::wstring& identifier, const std::vector<uint8_t>& data)
{
    WriteJpegSegment(output, marker, identifier, data.data(), data.size());
}

void WriteBlock(Util::Stream& output, int marker, const std::wstring& identifier, const MetadataSaveEntry& entry)
{
    WriteJpegSegment(output, marker, identifier, static_cast<const uint8_t*>(entry.data), size_t(entry.length));
}

// A positive length without data, or a negative length, counts as no data; the keep flag then
// decides what happens to the file's block.
bool HasData(const MetadataSaveEntry& entry) { return entry.data && entry.length > 0; }

// A packet too large for one segment goes out as extended XMP (XmpExtended.h).
void WriteXmp(Util::Stream& output, const MetadataSaveEntry& entry)
{
    const std::string_view packet(static_cast<const char*>(entry.data), size_t(entry.length));
    for (const std::string& payload : JpegXmpPayloads(packet)) {
        // The payload follows the length directly, so it has to bring its own identifier and stay
        // within kMostSegmentBytes; a longer one would not fit the two length bytes.
        const size_t length = payload.size() + 2;
        const uint8_t head[4] = {0xFF, kApp1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        Put(output, head, 4);
        Put(output, payload.data(), payload.size());
    }
}

} // namespace

int SkipFillBytes(Util::Stream& input, uint64_t* run)
{
    uint8_t block[16384];
    if (run)
        *run = 0;
    for (;;) {
        const int64_t at = input.Tell();
        const size_t got = input.Read(block, sizeof block);
        if (got == 0)
            return -1;
        size_t i = 0;
        while (i < got && block[i] == 0xFF)
            ++i;
        if (run)
            *run += i;
        if (i < got) {
            // The block read may reach far past the run, so the stream is set back to just behind
            // the byte returned. Starting at offset 100, FF FF D8 gives i = 2 and a seek to 103.
            input.Seek(at + int64_t(i) + 1, 0);
            return block[i];
        }
    }
}

bool ReadJpegSegment(JpegSegment& segment, Util::Stream& input, unsigned sequence)
{
    segment = JpegSegment();
    segment.sequence = sequence;
    // Remembered so that a scan marker, or a byte that is not 0xFF, can be given back: RewriteJpeg
    // copies the remainder from wherever the stream then stands.
    const int64_t start = input.Tell();
    int byte = ReadByte(input);
    if (byte != 0xFF) {
        input.Seek(start, 0);
        return false;
    }
    // Fill bytes before the marker code are not recorded; the segment is later written with a
    // single 0xFF.
    byte = SkipFillBytes(input);
    if (byte < 0)
        throw kErrFileTooShort;
    if (byte == kStartOfScan) {
        input.Seek(start, 0);
        return false;
    }
    if (byte == 0)
        return false;
    segment.marker = static_cast<uint8_t>(byte);
    uint8_t lengthBytes[2];
    if (input.Read(lengthBytes, 2) != 2)
        throw kErrFileTooShort;
    // The length includes its own two bytes: 00 10 means 16, so 14 bytes of payload follow.
    const size_t length = size_t(lengthBytes[0] << 8 | lengthBytes[1]);
    if (length <= 2)
        throw kErrFileMangled;
    std::vector<uint8_t> payload(length - 2);
    if (input.Read(payload.data(), payload.size()) != payload.size())
        throw kErrFileTooShort;
    size_t at = 0;
    if (segment.marker == kApp1 || segment.marker == kApp13) {
        const auto zero = std::find(payload.begin(), payload.end(), uint8_t(0));
        if (zero == payload.end() || zero + 1 == payload.end())
            throw kErrFileMangled;
        segment.identifier.assign(payload.begin(), zero);
        at = size_t(zero - payload.begin()) + 1;
        if (segment.marker == kApp1 && segment.identifier == kExifId)
            ++at; // the padding zero
    }
    // An Exif segment with nothing behind its two zeros has a payload of 6 bytes and at = 6, so
    // data stays empty and WriteJpegSegment writes nothing for it.
    segment.data.assign(payload.begin() + std::ptrdiff_t(std::min(at, payload.size())), payload.end());
    return true;
}

void WriteJpegSegment(Util::Stream& output, int marker, const std::wstring& identifier, const uint8_t* data,
                      size_t size)
{
    if (size == 0)
        return;
    std::vector<uint8_t> id;
    if (!identifier.empty()) {
        // Narrowing loses nothing for identifiers from ReadJpegSegment, which widens one byte to
        // one character.
        for (wchar_t c : identifier)
            id.push_back(static_cast<uint8_t>(c));
        id.push_back(0);
        if (marker == kApp1 && identifier == kExifId)
            id.push_back(0);
    }
    // For Exif the identifier takes 6 bytes and room is 65,527, so 100,000 bytes go out as chunks
    // of 65,527 and 34,473, the first with the full length of 65,535. Room must not reach zero or
    // the loop would never advance; identifiers that were read satisfy this, because data has to
    // follow their zero byte.
    const size_t room = kMostSegmentBytes - id.size();
    for (size_t at = 0; at < size; at += room) {
        const size_t chunk = std::min(room, size - at);
        const size_t length = id.size() + chunk + 2;
        const uint8_t head[4] = {0xFF, static_cast<uint8_t>(marker), static_cast<uint8_t>(length >> 8),
                                 static_cast<uint8_t>(length)};
        Put(output, head, 4);
        Put(output, id.data(), id.size());
        Put(output, data + at, chunk);
    }
}

void RewriteJpeg(Util::Stream& input, Util::Stream& output, const MetadataSaveEntry* entries)
{
    // A zeroed entry has neither data nor keep, so a call without entries removes all three
    // blocks.
    static const MetadataSaveEntry kNone = {};
    const MetadataSaveEntry& exifEntry = entries ? entries[0] : kNone;
    const MetadataSaveEntry& iptcEntry = entries ? entries[1] : kNone;
    const MetadataSaveEntry& xmpEntry = entries ? entries[2] : kNone;
    // A block kept as it is counts as done from the start. Its segments then miss the replacing
    // branches below and are written like any others.
    auto keptWhole = [](const MetadataSaveEntry& e) { return !HasData(e) && e.keep; };
    bool exifDone = keptWhole(exifEntry);
    bool iptcDone = keptWhole(iptcEntry);
    bool xmpDone = keptWhole(xmpEntry);

    // The start-of-image marker, with any fill bytes before it.
    int byte = ReadByte(input);
    if (byte != 0xFF)
        throw kErrFileMangled;
    uint64_t run = 0;
    byte = SkipFillBytes(input, &run);
    static const std::vector<uint8_t> kFill(16384, 0xFF);
    // The first 0xFF was taken by ReadByte and is not part of run, hence the one added: a plain FF
    // D8 has run = 0 and still needs one byte written.
    for (uint64_t left = run + 1; left > 0;) {
        const size_t now = size_t(std::min<uint64_t>(left, kFill.size()));
        Put(output, kFill.data(), now);
        left -= now;
    }
    if (byte != 0xD8)
        throw kErrFileMangled;
    const uint8_t soi = 0xD8;
    Put(output, &soi, 1);

    std::vector<JpegSegment> list;
    size_t held = 0;
    for (unsigned sequence = 0;; ++sequence) {
        JpegSegment segment;
        if (!ReadJpegSegment(segment, input, sequence))
            break;
        // Each segment costs its record too, so many tiny segments are bounded as well.
        held += segment.data.size() + sizeof(JpegSegment);
        if (held > kMostHeldBytes)
            throw kErrFileMangled;
        list.push_back(std::move(segment));
    }
    Arrange(list);

    for (const JpegSegment& s : list) {
        if (s.marker == kApp1 && s.identifier == kExifId && !exifDone) {
            // Without new data the segment is just not written, which is how the file's Exif gets
            // removed.
            if (HasData(exifEntry))
                WriteSegment(output, kApp1, kExifId,
                             MergeExifBlocks(s.data.data(), s.data.size(), exifEntry.data, size_t(exifEntry.length)));
            exifDone = true;
            continue;
        }
        if (s.marker == kApp1 && s.identifier == kXmpId && !xmpDone) {
            if (HasData(xmpEntry))
                WriteXmp(output, xmpEntry);
            xmpDone = true;
            continue;
        }
        // The extension of a packet that is replaced or removed goes with it.
        if (s.marker == kApp1 && s.identifier == kXmpExtensionWide && !keptWhole(xmpEntry))
            continue;
        if (s.marker == kApp13 && s.identifier == kResourcesId && !iptcDone) {
            // New or removed IPTC: the segment's other resources stay, behind the APP1 blocks
            // the file lacked.
            if (s.data.size() > UINT32_MAX)
                throw kErrFileMangled;
            if (!exifDone && HasData(exifEntry))
                WriteBlock(output, kApp1, kExifId, exifEntry);
            if (!xmpDone && HasData(xmpEntry))
                WriteXmp(output, xmpEntry);
            // Set even if nothing was written, since a block without new data is settled as well.
            // The segments after this one must not bring either block up again.
            exifDone = xmpDone = true;
            WriteSegment(output, kApp13, kResourcesId,
                         BuildImageResources(s.data.data(), uint32_t(s.data.size()), nullptr, &iptcEntry, nullptr));
            iptcDone = true;
            continue;
        }
        // Markers below APP0 count as past APP1 too, because Before puts segments outside the APP
        // range last.
        const bool pastApp1 = s.marker != kApp0 && s.marker != kApp1;
        if (pastApp1 && !exifDone) {
            if (HasData(exifEntry))
                WriteBlock(output, kApp1, kExifId, exifEntry);
            exifDone = true;
        }
        // IPTC waits until the APP13 segments are through. With three new blocks and a file
        // holding APP0, APP2 and DB, Exif and XMP go out ahead of APP2, and IPTC ahead of DB.
        if ((s.marker < kApp0 || s.marker > kApp13) && !iptcDone) {
            if (HasData(iptcEntry))
                WriteSegment(output, kApp13, kResourcesId,
                             BuildImageResources(nullptr, 0, nullptr, &iptcEntry, nullptr));
            iptcDone = true;
        }
        if (pastApp1 && !xmpDone) {
            if (HasData(xmpEntry))
                WriteXmp(output, xmpEntry);
            xmpDone = true;
        }
        // Kept blocks pass here as well; one that Arrange joined beyond the size of a segment is
        // split again.
        WriteSegment(output, s.marker, s.identifier, s.data);
    }
    try {
        // After a start of scan the stream is back at its 0xFF, so the marker is copied along with
        // the image data. A Util::BaseException from the copy becomes the disk-full code,
        // whichever stream raised it.
        CopyRemainder(input, output);
    } catch (const Util::BaseException&) {
        throw kErrDiskFull;
    }
}

int WriteJpegStreams(Util::Stream& input, Util::Stream& output, const MetadataSaveEntry* entries,
                     wchar_t** errorText) noexcept
{
    return MetadataEdge(errorText, [&] { RewriteJpeg(input, output, entries); });
}

int WriteJpegMetadata(PiffHandle* input, PiffHandle* output, MetadataSaveEntry* entries, wchar_t** errorText) noexcept
{
    OxSDK_PiffStream in(input);
    OxSDK_PiffStream out(output);
    return WriteJpegStreams(in, out, entries, errorText);
}

} // namespace exif
