/*
 * Walks an image TIFF and an optional Exif TIFF directory by directory and writes one merged TIFF
 * in the image's byte order. MergeTiff picks the next directory kind by kRank; each reader
 * standing on that kind first counts what it will give, the writer opens a directory of that size,
 * and the readers then copy into it and move on. Counting also loads the strip, thumbnail,
 * image-resource and old IPTC state that copying uses, so it must come first. Pointers are not
 * copied: the writer puts in zero placeholders and patches them when the child directory begins.
 */
#include "pipeDevices/Metadata/TiffMerge.h"

#include "pipeDevices/Metadata/ExifDirectories.h"
#include "pipeDevices/Metadata/ExifTags.h"
#include "pipeDevices/Metadata/ImageResources.h"
#include "pipeDevices/Metadata/Iptc.h"
#include "pipeDevices/Metadata/PsdMetadata.h"
#include "pipeDevices/Metadata/TiffMetadata.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/MemStream.h"
#include "sdk/glue/PiffStream.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>

namespace exif {

// clang-format off
const uint16_t BaselineTiffTags[] = {
    254, 255, 256, 257, 258, 259, 262, 263, 264, 265, 266, 269, 270, 271, 272, 273, 274, 277, 278, 279, 280, 281,
    282, 283, 284, 285, 286, 287, 290, 291, 292, 293, 296, 297, 300, 301, 305, 306, 315, 316, 317, 318, 319, 320,
    321, 322, 323, 324, 325, 326, 327, 328, 330, 332, 333, 334, 336, 337, 338, 339, 340, 341, 343, 344, 345, 346,
    347, 351, 512, 513, 514, 515, 517, 518, 519, 520, 521, 529, 530, 531, 532, 700, 32781, 32953, 32954, 32955,
    32956, 32995, 32996, 32997, 32998, 33300, 33301, 33302, 33303, 33304, 33305, 33306, 33405, 33432, 33723,
    34016, 34017, 34018, 34019, 34020, 34021, 34022, 34023, 34024, 34025, 34026, 34027, 34028, 34029, 34030,
    34031, 34032, 34232, 34665, 34675, 34750, 34908, 34909, 34910,
};
// clang-format on
const size_t kBaselineTiffTagCount = sizeof BaselineTiffTags / sizeof BaselineTiffTags[0];
static_assert(sizeof BaselineTiffTags / sizeof BaselineTiffTags[0] == 125);

bool IsBaselineTiffTag(uint16_t tag)
{
    // The search halves the table, so a tag added out of ascending order could make it miss tags
    // that are present.
    return std::binary_search(BaselineTiffTags, BaselineTiffTags + kBaselineTiffTagCount, tag);
}

// The offsets follow from the sizes: IFD0 at 8 takes 2 + 12 + 4 = 18 bytes, which puts the Exif
// directory at 26, and another 18 bytes end the block at 44. One more entry in IFD0 would move
// that 26 to 38.
const uint8_t kDefaultExifBlock[44] = {
    'I', 'I', 42,   0,    8, 0, 0, 0,                           // header, IFD0 at 8
    1,   0,   0x69, 0x87, 4, 0, 1, 0, 0, 0, 26,  0,   0,   0,   // 34665 LONG 1: 26
    0,   0,   0,    0,                                          // no next directory
    1,   0,   0x00, 0x90, 7, 0, 4, 0, 0, 0, '0', '2', '2', '0', // 36864 UNDEFINED 4: "0220"
    0,   0,   0,    0,
};

namespace {

constexpr wchar_t kInvalidTiff[] = L"Invalid TIFF file format.";
constexpr uint16_t kTagStripOffsets = 273, kTagStripByteCounts = 279, kTagTileOffsets = 324, kTagTileByteCounts = 325;
constexpr uint16_t kTagThumbnailOffset = 513, kTagThumbnailLength = 514;
constexpr uint16_t kTagXmp = 700, kTagInteropPointer = 40965, kTagOrientation = 274;

// The pointer tag of each child kind (none for main directories).
constexpr uint16_t kChildTag[kDirKinds] = {0, kTagExifIfdPointer, kTagSubIfds, kTagGpsIfdPointer, kTagInteropPointer};
// The walk's order: a directory's Exif (then interoperability), GPS and sub-directory come
// before the next main directory, in both readers, so the lowest rank pairs them.
constexpr int kRank[kDirKinds] = {4, 0, 3, 2, 1};

uint16_t Get16(const uint8_t* b, bool bigEndian)
{
    return bigEndian ? uint16_t((b[0] << 8) | b[1]) : uint16_t(b[0] | (b[1] << 8));
}

uint32_t Get32(const uint8_t* b, bool bigEndian)
{
    return bigEndian ? (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]
                     : uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

// These entries hold offsets valid only in their own input, so counting and copying skip them and
// the writer makes new ones for the children that are carried.
bool IsPointerTag(uint16_t tag)
{
    return tag == kTagExifIfdPointer || tag == kTagGpsIfdPointer || tag == kTagInteropPointer || tag == kTagSubIfds;
}

bool IsStripTag(uint16_t tag)
{
    return tag == kTagStripOffsets || tag == kTagStripByteCounts || tag == kTagTileOffsets || tag == kTagTileByteCounts;
}

// A save entry has three readings: a length above 0 is new data, length 0 with keep set leaves the
// file's block, and a null entry or length 0 without keep removes it.
bool KeepsFileBlock(const MetadataSaveEntry* entry) { return entry && entry->length == 0 && entry->keep; }

// Also checks the caller's entry: a negative length, or a length without data, throws here instead
// of passing for an absent block.
bool HasData(const MetadataSaveEntry* entry)
{
    if (!entry)
        return false;
    if (entry->length < 0 || (entry->length > 0 && !entry->data))
        throw kErrParameterBad;
    return entry->length > 0;
}

// The IPTC as tag 33723 holds it: the new datasets with the old envelope, padded to even.
std::vector<uint8_t> IptcTagValue(const MetadataSaveEntry& iptc, const std::vector<uint8_t>& oldIptc)
{
    const auto* bytes = static_cast<const uint8_t*>(iptc.data);
    std::vector<uint8_t> value = oldIptc.empty()
                                     ? std::vector<uint8_t>(bytes, bytes + iptc.length)
                                     : KeepIptcEnvelope(oldIptc.data(), oldIptc.size(), bytes, size_t(iptc.length));
    if (value.size() % 2)
        value.push_back(0);
    return value;
}

// Seeks an input to a directory or value that must lie inside it; else error 6.
void SeekInside(Util::Stream& stream, uint64_t offset, uint64_t length, int64_t dataSize)
{
    if (dataSize >= 0 && (offset > uint64_t(dataSize) || length > uint64_t(dataSize) - offset))
        throw kErrFileMangled;
    try {
        if (stream.Seek(int64_t(offset), 0) == 0)
            return;
    } catch (const Util::BaseException&) {
    }
    throw kErrFileMangled;
}

} // namespace

// ---- TiffDirReader ------------------------------------------------------------------------

TiffDirReader::TiffDirReader(Util::Stream& stream, const MetadataSaveEntry* iptc, const MetadataSaveEntry* xmp,
                             bool imageMode, ImageExif exifRule)
    : m_stream(stream), m_dataSize(DataSizeOf(stream)), m_imageMode(imageMode), m_exifRule(exifRule), m_iptc(iptc),
      m_xmp(xmp), m_value(65536), m_copyBudget(m_dataSize >= 0 ? 4 * uint64_t(m_dataSize) + (1u << 20) : UINT64_MAX)
{
    // Bytes 0 and 1 give the byte order, which has to be known before the 42 and the IFD0 offset
    // can be read. The constructor ends standing on the first directory, so hasDirectory is true
    // for a new reader.
    uint8_t header[8];
    m_stream.Seek(0, 0);
    if (m_stream.Read(header, 8) != 8)
        throw kErrFileTypeWrong;
    if (header[0] == 'M' && header[1] == 'M')
        m_bigEndian = true;
    else if (header[0] != 'I' || header[1] != 'I')
        throw kErrFileTypeWrong;
    if (Get16(header + 2, m_bigEndian) != 42)
        throw kErrFileTypeWrong;
    enterDirectory(Get32(header + 4, m_bigEndian), kDirMain);
}

void TiffDirReader::enterDirectory(uint32_t offset, int kind)
{
    SeekInside(m_stream, offset, 2, m_dataSize);
    m_dir.ReadDirectory(m_stream, m_bigEndian, m_dataSize);
    // The next-directory offset lies directly behind the entries, so it has to be read before
    // findChildren moves the stream. A child directory's own next offset is not followed.
    if (kind == kDirMain) {
        uint8_t next[4];
        if (m_stream.Read(next, 4) != 4)
            throw kErrFileMangled;
        m_pending[kDirMain] = Get32(next, m_bigEndian);
    }
    // Marked before the children are looked up, so a pointer back to this same directory is
    // refused by childHasEntries.
    m_visited.insert(offset);
    if (kind == kDirMain)
        ++m_mainIndex;
    m_kind = kind;
    m_hasDirectory = true;
    m_strips = StripLayout();
    m_haveThumbnailOffset = m_haveThumbnailLength = false;
    findChildren();
}

void TiffDirReader::findChildren()
{
    // The Exif block gives all its directories; the image gives its Exif directory unless
    // its Exif is removed, and its GPS and interoperability directories only when kept.
    const bool exifCarried = !m_imageMode || m_exifRule != ImageExif::Remove;
    const bool restCarried = !m_imageMode || m_exifRule == ImageExif::Keep;
    const bool firstMain = m_kind == kDirMain && m_firstMain;
    for (const TiffEntry& entry : m_dir.entries) {
        int child = -1;
        if (entry.tag == kTagExifIfdPointer && firstMain && exifCarried)
            child = kDirExif;
        else if (entry.tag == kTagGpsIfdPointer && firstMain && restCarried)
            child = kDirGps;
        else if (entry.tag == kTagSubIfds && m_kind == kDirMain)
            child = kDirSub;
        else if (entry.tag == kTagInteropPointer && m_kind == kDirExif && restCarried)
            child = kDirInterop;
        if (child < 0 || m_pending[child] != 0)
            continue;
        const uint32_t offset = childOffset(entry);
        // Two pointers at one directory carry it once.
        const bool taken = std::find(std::begin(m_pending) + 1, std::end(m_pending), offset) != std::end(m_pending);
        if (!taken && childHasEntries(offset, child))
            m_pending[child] = offset;
    }
    // Cleared after the first main directory has been searched, so the Exif and GPS pointers of
    // later pages are not followed.
    if (m_kind == kDirMain)
        m_firstMain = false;
}

uint32_t TiffDirReader::childOffset(const TiffEntry& entry)
{
    if (entry.count == 0)
        return 0;
    if (entry.type == kTiffShort)
        return Get16(entry.value, m_bigEndian);
    const uint32_t word = Get32(entry.value, m_bigEndian);
    if (entry.count == 1)
        return word;
    // Several sub-directories: the value is where their offsets are; the first is followed.
    uint8_t first[4];
    SeekInside(m_stream, word, 4, m_dataSize);
    if (m_stream.Read(first, 4) != 4)
        throw kErrFileMangled;
    return Get32(first, m_bigEndian);
}

bool TiffDirReader::childHasEntries(uint32_t offset, int kind)
{
    if (offset == 0 || m_visited.count(offset))
        return false;
    SeekInside(m_stream, offset, 2, m_dataSize);
    // Read into a directory of its own, since findChildren is still looping over m_dir.entries. A
    // child with nothing but pointers or dropped tags counts as empty, and this reader then asks
    // for no pointer to it.
    TiffDirectory probe;
    probe.ReadDirectory(m_stream, m_bigEndian, m_dataSize);
    return std::any_of(probe.entries.begin(), probe.entries.end(),
                       [&](const TiffEntry& e) { return !IsPointerTag(e.tag) && keepsTagIn(e.tag, kind); });
}

bool TiffDirReader::keepsTag(uint16_t tag) const { return !m_supplied.count(tag) && keepsTagIn(tag, m_kind); }

std::set<uint16_t> TiffDirReader::unknownTags() const
{
    std::set<uint16_t> tags;
    for (const TiffEntry& entry : m_dir.entries)
        if (!FindExifTagByNumber(entry.tag))
            tags.insert(entry.tag);
    return tags;
}

// For the image's first main directory with rule Replace, a tag in the Exif table with writeSkip 0
// is dropped so the new block can supply it; the same tag on the second page, where m_mainIndex is
// 1, stays. With Remove, only the orientation among such tags stays on that later page.
bool TiffDirReader::keepsTagIn(uint16_t tag, int kind) const
{
    // The IPTC and XMP tags stay only when the file's blocks are kept; an Exif block's own
    // never reach the output.
    if (tag == kTagIptcNaa)
        return m_imageMode && KeepsFileBlock(m_iptc);
    // The image resources hold more than the IPTC: only their IPTC block changes.
    if (tag == kTagImageResources)
        return m_imageMode;
    if (tag == kTagXmp)
        return m_imageMode && KeepsFileBlock(m_xmp);
    // The block tags are settled above this line because they are refused even in an Exif block,
    // which otherwise gives every tag.
    if (!m_imageMode)
        return true;
    const bool exifDirectory = kind == kDirExif || kind == kDirGps || kind == kDirInterop;
    if (exifDirectory && m_exifRule == ImageExif::Keep)
        return true;
    // The document speaks for the first page; later pages keep their own descriptive tags,
    // and their orientation even when the Exif is removed.
    const bool laterPage = kind == kDirMain && m_mainIndex > 0;
    if (const ExifTagInfo* row = FindExifTagByNumber(tag))
        return m_exifRule == ImageExif::Keep || row->writeSkip != 0 ||
               (laterPage && (m_exifRule == ImageExif::Replace || tag == kTagOrientation));
    // Tags no metadata kind names (private ones, GeoTIFF's among them) are copied as they are.
    return true;
}

void TiffDirReader::spend(uint64_t bytes)
{
    // Tested before subtracting, as the unsigned budget would wrap. A 1000-byte input may copy
    // 4000 + 1048576 = 1052576 bytes; one of unknown size has no practical limit.
    if (bytes > m_copyBudget)
        throw kErrFileMangled;
    m_copyBudget -= bytes;
}

// The result points into m_value, in host byte order, and lasts until the next call overwrites it.
// Null comes back together with size 0, so callers must go by size before they read through the
// pointer.
const uint8_t* TiffDirReader::readValue(const TiffEntry& entry, uint64_t& size)
{
    size = TiffValueSize(entry.tag, entry.type, entry.count);
    if (size == 0)
        return nullptr;
    // Sized by the file before anything is allocated.
    if (m_dataSize >= 0 && size > uint64_t(m_dataSize))
        throw kErrFileTooShort;
    if (m_value.size() < size)
        m_value.resize(size_t(size));
    if (size <= 4) {
        std::memcpy(m_value.data(), entry.value, size_t(size));
    } else {
        spend(size);
        SeekData(m_stream, Get32(entry.value, m_bigEndian), size, m_dataSize);
        ReadExactly(m_stream, m_value.data(), size_t(size));
    }
    if (m_bigEndian)
        SwapValues(m_value.data(), entry.type, entry.count);
    return m_value.data();
}

uint32_t TiffDirReader::readNumber(const TiffEntry& entry)
{
    if ((entry.type != kTiffShort && entry.type != kTiffLong) || entry.count == 0)
        throw Util::BaseException(kInvalidTiff);
    // A SHORT fills only the first two bytes of the field, so in a big-endian file reading it as a
    // 32-bit word would turn 5 into 327680.
    return entry.type == kTiffShort ? Get16(entry.value, m_bigEndian) : Get32(entry.value, m_bigEndian);
}

void TiffDirReader::readStripArray(const TiffEntry& entry)
{
    const bool strips = entry.tag == kTagStripOffsets || entry.tag == kTagStripByteCounts;
    const int layout = strips ? 1 : 2;
    // One directory is laid out in strips or in tiles: kind is set by the first such tag, and a
    // tag of the other layout after it is an error.
    if ((m_strips.kind != 0 && m_strips.kind != layout) || (entry.type != kTiffShort && entry.type != kTiffLong))
        throw Util::BaseException(kInvalidTiff);
    m_strips.kind = layout;
    uint64_t size = 0;
    const uint8_t* bytes = readValue(entry, size);
    // readValue runs first since it refuses a value larger than a known file size, before
    // entry.count sizes this vector.
    std::vector<uint32_t> numbers(entry.count);
    for (uint32_t i = 0; i < entry.count; ++i) {
        if (entry.type == kTiffShort) {
            uint16_t v;
            std::memcpy(&v, bytes + 2 * size_t(i), 2);
            numbers[i] = v;
        } else {
            std::memcpy(&numbers[i], bytes + 4 * size_t(i), 4);
        }
    }
    if (entry.tag == kTagStripOffsets || entry.tag == kTagTileOffsets) {
        m_strips.offsets = std::move(numbers);
        m_strips.offsetType = entry.type;
        m_strips.haveOffsets = true;
    } else {
        m_strips.byteCounts = std::move(numbers);
        m_strips.byteCountType = entry.type;
        m_strips.haveCounts = true;
    }
}

// The result sizes the writer's directory, so each rule here must match copyEntries. Ten plain
// tags, both strip tags and both thumbnail tags give 10 + 2 + 2 = 14; a thumbnail with only one of
// its two tags adds nothing.
int TiffDirReader::countEntries()
{
    m_strips = StripLayout();
    m_haveThumbnailOffset = m_haveThumbnailLength = false;
    int count = 0;
    // A pass of its own, because prepareResources needs the old IPTC for the digest whatever the
    // order of the entries.
    for (const TiffEntry& entry : m_dir.entries) {
        if (entry.tag == kTagIptcNaa && m_imageMode && m_kind == kDirMain && m_mainIndex == 0 && HasData(m_iptc)) {
            // The IPTC being replaced: its envelope stays with the new datasets.
            uint64_t size = 0;
            const uint8_t* value = readValue(entry, size);
            m_oldIptc.assign(value, value + size);
        }
    }
    for (const TiffEntry& entry : m_dir.entries) {
        if (IsPointerTag(entry.tag) || !keepsTag(entry.tag))
            continue;
        if (entry.tag == kTagThumbnailOffset) {
            m_thumbnailOffset = readNumber(entry);
            m_haveThumbnailOffset = true;
        } else if (entry.tag == kTagThumbnailLength) {
            m_thumbnailLength = readNumber(entry);
            m_haveThumbnailLength = true;
        } else if (IsStripTag(entry.tag)) {
            readStripArray(entry);
        } else if (entry.tag == kTagImageResources && !KeepsFileBlock(m_iptc)) {
            prepareResources(entry);
            count += m_resources.empty() ? 0 : 1;
        } else {
            ++count;
        }
    }
    if (m_strips.kind != 0) {
        if (!m_strips.haveOffsets || !m_strips.haveCounts || m_strips.offsets.size() != m_strips.byteCounts.size())
            throw Util::BaseException(kInvalidTiff);
        count += 2;
    }
    if (m_haveThumbnailOffset && m_haveThumbnailLength)
        count += 2;
    m_dir.index = -1;
    return count;
}

void TiffDirReader::copyEntries(TiffMergeWriter& writer)
{
    // Relies on the strip layout, thumbnail fields and rebuilt resources left by countEntries for
    // this same directory. The method ends by moving on, so anything asked of the reader
    // afterwards is about another directory.
    TiffDirWriter& out = writer.directory();
    for (const TiffEntry& entry : m_dir.entries) {
        // Strip, tile and thumbnail entries describe positions in the input, so they are left out
        // of the plain copy and handled below together with the data they point at.
        if (IsPointerTag(entry.tag) || IsStripTag(entry.tag) || entry.tag == kTagThumbnailOffset ||
            entry.tag == kTagThumbnailLength || !keepsTag(entry.tag))
            continue;
        if (entry.tag == kTagImageResources && !KeepsFileBlock(m_iptc)) {
            if (!m_resources.empty())
                out.AddEntry(m_resources.data(), m_resourcesType, entry.tag, uint32_t(m_resources.size()));
            continue;
        }
        uint64_t size = 0;
        const uint8_t* value = readValue(entry, size);
        out.AddEntry(value, entry.type, entry.tag, entry.count);
    }
    if (m_strips.kind != 0) {
        // Summed in 64 bits because the 32-bit counts can pass 4 GiB together, and charged to the
        // budget before a byte is copied.
        uint64_t total = 0;
        for (uint32_t count : m_strips.byteCounts)
            total += count;
        spend(total);
    }
    if (m_strips.kind != 0)
        out.CopyStrips(m_strips.byteCounts, m_strips.offsets, m_strips.kind == 1, m_strips.byteCountType,
                       m_strips.offsetType, m_stream, m_dataSize);
    if (m_haveThumbnailOffset && m_haveThumbnailLength) {
        SeekInside(m_stream, m_thumbnailOffset, m_thumbnailLength, m_dataSize);
        spend(m_thumbnailLength);
        // CopyBytes gives the place of the thumbnail in the output, which becomes the new value of
        // tag 513; the length in 514 is unchanged.
        const uint32_t placed = out.CopyBytes(m_stream, m_thumbnailOffset, m_thumbnailLength, m_dataSize);
        out.AddEntry(&placed, kTiffLong, kTagThumbnailOffset, 1);
        out.AddEntry(&m_thumbnailLength, kTiffLong, kTagThumbnailLength, 1);
    }
    nextDirectory();
}

// The image resources with the IPTC block (1028) replaced or removed, the others as they
// were; resources that cannot be walked stay as they were. None when only the IPTC was there.
// New IPTC always goes into tag 33723, where readers look first, and into the resources only
// when they held IPTC already: a second copy readers take for a stray one. The IPTC digest
// follows the copy in tag 33723.
void TiffDirReader::prepareResources(const TiffEntry& entry)
{
    uint64_t size = 0;
    const uint8_t* value = readValue(entry, size);
    const MetadataSaveEntry kept{nullptr, 0, 1, {}};
    const bool writing = HasData(m_iptc);
    const bool resourcesHoldIptc = HasImageResource(value, uint32_t(size), kResourceIptc);
    try {
        m_resources =
            BuildImageResources(value, uint32_t(size), &kept, writing && !resourcesHoldIptc ? &kept : m_iptc, &kept);
        if (writing) {
            // The digest has to be taken over the exact bytes of tag 33723, padding included, so
            // the value is built by the same function AddNewBlocks uses.
            const std::vector<uint8_t> tagValue = IptcTagValue(*m_iptc, m_oldIptc);
            SetIptcDigest(m_resources, tagValue.data(), tagValue.size());
        }
    } catch (int) {
        m_resources.assign(value, value + size);
    } catch (const Util::BaseException&) {
        m_resources.assign(value, value + size);
    }
    // Both types have one-byte components, so the size in bytes serves as the entry's count in
    // copyEntries.
    m_resourcesType = entry.type == kTiffByte ? kTiffByte : kTiffUndefined;
}

void TiffDirReader::nextDirectory()
{
    m_hasDirectory = false;
    // This order must agree with kRank: Exif 0, interoperability 1, GPS 2, sub-directory 3, then
    // the next main directory 4. Otherwise two readers could pass each other, and directories of
    // one kind would be written apart instead of merged.
    for (int kind : {kDirExif, kDirInterop, kDirGps, kDirSub}) {
        const uint32_t offset = m_pending[kind];
        // Emptied before entering, because enterDirectory fills the slots again with what the new
        // directory points at.
        m_pending[kind] = 0;
        if (offset != 0 && !m_visited.count(offset)) {
            enterDirectory(offset, kind);
            return;
        }
    }
    // A chain that comes back to a directory already read ends there.
    const uint32_t next = m_pending[kDirMain];
    m_pending[kDirMain] = 0;
    if (next != 0 && !m_visited.count(next))
        enterDirectory(next, kDirMain);
}

// ---- TiffMergeWriter ----------------------------------------------------------------------

TiffMergeWriter::TiffMergeWriter(Util::Stream& output, bool bigEndian) : m_output(output), m_bigEndian(bigEndian)
{
    const uint8_t header[8] = {uint8_t(bigEndian ? 'M' : 'I'),
                               uint8_t(bigEndian ? 'M' : 'I'),
                               uint8_t(bigEndian ? 0 : 42),
                               uint8_t(bigEndian ? 42 : 0),
                               uint8_t(bigEndian ? 0 : 8),
                               0,
                               0,
                               uint8_t(bigEndian ? 8 : 0)};
    m_output.Seek(0, 0);
    m_output.Write(header, sizeof header);
}

void TiffMergeWriter::patch(uint32_t field, uint32_t value)
{
    uint8_t bytes[4];
    // Value 0x126 goes out as 00 00 01 26 in a big-endian file and as 26 01 00 00 in a
    // little-endian one.
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(value >> (m_bigEndian ? 24 - 8 * i : 8 * i));
    try {
        if (m_output.Seek(field, 0) == 0) {
            m_output.Write(bytes, 4);
            return;
        }
    } catch (const Util::BaseException&) {
    }
    throw Util::BaseException(L"TiffDirWriter: failed to write tiff tag");
}

void TiffMergeWriter::finishDirectory()
{
    m_dir->Write(false);
    // Where each zero pointer landed is kept until a directory of that kind begins and patches it.
    for (int kind = kDirExif; kind < kDirKinds; ++kind)
        if (m_placeholders & (1u << kind))
            m_pointerField[kind] = m_dir->ValueFieldOffset(kChildTag[kind]);
    if (m_kind == kDirMain)
        m_lastNextField = m_dir->NextFieldOffset();
}

void TiffMergeWriter::beginDirectory(int kind, int entryCount, unsigned childPointers)
{
    // The old directory is closed before the field is looked up, since finishDirectory records the
    // very offsets patched next. A DataOffset of 101 puts the new directory at 102, and an even
    // one is used as it is.
    if (m_dir) {
        // Directories start on a word boundary, as readers expect of IFD offsets.
        m_position = m_dir->DataOffset() + (m_dir->DataOffset() & 1);
        finishDirectory();
    }
    uint32_t& field = kind == kDirMain ? m_lastNextField : m_pointerField[kind];
    if (field != 0) {
        patch(field, m_position);
        field = 0;
    }
    m_dir = std::make_unique<TiffDirWriter>(m_output, entryCount, m_position, m_bigEndian);
    m_dir->AlignValues();
    m_kind = kind;
    m_placeholders = childPointers;
    const uint32_t zero = 0;
    for (int child = kDirExif; child < kDirKinds; ++child)
        if (childPointers & (1u << child))
            m_dir->AddEntry(&zero, kTiffLong, kChildTag[child], 1);
}

void TiffMergeWriter::finish()
{
    if (!m_dir)
        throw Util::BaseException(kInvalidTiff);
    finishDirectory();
    m_dir.reset();
}

// ---- The merge ------------------------------------------------------------------------------

namespace {

// The child kinds a directory of the kind points at.
unsigned ChildKindsOf(int kind)
{
    if (kind == kDirMain)
        return (1u << kDirExif) | (1u << kDirGps) | (1u << kDirSub);
    return kind == kDirExif ? 1u << kDirInterop : 0u;
}

// Adds exactly the entries MergeTiff counts for new blocks; a block that is kept or removed adds
// none here, as keepsTagIn decides what becomes of the file's copy.
void AddNewBlocks(TiffDirWriter& out, const MetadataSaveEntry* iptc, const MetadataSaveEntry* xmp,
                  const std::vector<uint8_t>& oldIptc)
{
    if (HasData(iptc)) {
        const std::vector<uint8_t> value = IptcTagValue(*iptc, oldIptc);
        out.AddEntry(value.data(), kTiffUndefined, kTagIptcNaa, uint32_t(value.size()));
    }
    if (HasData(xmp))
        out.AddEntry(xmp->data, kTiffUndefined, kTagXmp, uint32_t(xmp->length));
}

} // namespace

void MergeTiff(Util::Stream* image, Util::Stream* exif, Util::Stream* output, bool followImageExif,
               MetadataSaveEntry* iptc, MetadataSaveEntry* xmp)
{
    if (!image || !output)
        throw kErrParameterBad;
    const ImageExif rule = !exif ? ImageExif::Keep : followImageExif ? ImageExif::Replace : ImageExif::Remove;
    TiffDirReader imageReader(*image, iptc, xmp, true, rule);
    std::optional<TiffDirReader> exifReader;
    if (exif)
        exifReader.emplace(*exif, iptc, xmp, false, rule);
    // The Exif block's entries go first: a tag both give is refused as a duplicate.
    TiffDirReader* const readers[2] = {exifReader ? &*exifReader : nullptr, &imageReader};
    TiffMergeWriter writer(*output, imageReader.bigEndian());
    bool blocksAdded = false;
    for (;;) {
        int kind = -1;
        // Ranks decide who goes next: with the image at a main directory (4) and the Exif block at
        // GPS (2), only the block gives entries this round. When both stand on the same kind they
        // share one output directory.
        for (TiffDirReader* reader : readers)
            if (reader && reader->hasDirectory() && (kind < 0 || kRank[reader->kind()] < kRank[kind]))
                kind = reader->kind();
        if (kind < 0)
            break;
        std::vector<TiffDirReader*> taking;
        int count = 0;
        unsigned children = 0;
        for (TiffDirReader* reader : readers) {
            if (!reader || !reader->hasDirectory() || reader->kind() != kind)
                continue;
            // A tag the Exif block gives replaces the image's own (its tags outside the table
            // come back through the document that named them).
            if (reader == &imageReader)
                reader->setSupplied(taking.empty() ? std::set<uint16_t>() : taking.front()->unknownTags());
            taking.push_back(reader);
            // Counted after setSupplied, since countEntries already leaves out the supplied tags.
            // The Exif block comes first in readers, so taking.front() above can only be its
            // reader.
            count += reader->countEntries();
            // hasChild can also report children still pending from the parent, such as GPS while
            // in the Exif directory, so the mask keeps only the kinds this directory can point at.
            for (int child = kDirExif; child < kDirKinds; ++child)
                if ((ChildKindsOf(kind) & (1u << child)) && reader->hasChild(child))
                    children |= 1u << child;
        }
        count += std::popcount(children);
        const bool addBlocks = kind == kDirMain && !blocksAdded;
        if (addBlocks)
            count += int(HasData(iptc)) + int(HasData(xmp));
        // A directory with nothing to give is not written. The readers still have to move on,
        // which copyEntries does otherwise, or the loop would not end.
        if (count == 0) {
            for (TiffDirReader* reader : taking)
                reader->nextDirectory();
            continue;
        }
        writer.beginDirectory(kind, count, children);
        for (TiffDirReader* reader : taking)
            reader->copyEntries(writer);
        if (addBlocks) {
            // oldIptc is filled when the image's first main directory is counted, so it is ready
            // by now.
            AddNewBlocks(writer.directory(), iptc, xmp, imageReader.oldIptc());
            blocksAdded = true;
        }
    }
    writer.finish();
}

void CopyRemainder(PiffHandle* input, PiffHandle* output)
{
    OxSDK_PiffStream in(input);
    OxSDK_PiffStream out(output);
    CopyRemainder(in, out);
}

std::vector<uint8_t> MergeExifBlocks(const uint8_t* old, size_t oldSize, const void* fresh, size_t freshSize)
{
    Util::MemStream image(old, oldSize);
    Util::MemStream given(fresh, freshSize);
    Util::MemStream merged;
    try {
        // The old block takes the image's part with rule Replace, and the null IPTC and XMP
        // entries remove those tags from it. The result is in the old block's byte order.
        MergeTiff(&image, &given, &merged, true, nullptr, nullptr);
        return merged.TakeBytes();
    } catch (const std::bad_alloc&) {
        // Lack of memory does not show that the old block is damaged, so it is passed on instead
        // of dropping that block's tags.
        throw;
    } catch (...) {
        // The old block is damaged; the new one replaces it.
    }
    const auto* bytes = static_cast<const uint8_t*>(fresh);
    return std::vector<uint8_t>(bytes, bytes + freshSize);
}

} // namespace exif
