/*
 * Reads, searches and rebuilds sections of image-resource blocks. One bounds-checked walker hands
 * out views into the section's memory, and the readers' visitors, the presence test, the rebuild
 * and the digest update all run on it. A rebuild first settles what happens to each of the three
 * kinds of metadata, puts new IPTC and XMP blocks ahead, then passes the old blocks by those
 * decisions. The IPTC digest comes last, because it must match the IPTC bytes that were really
 * written, old envelope included.
 */
#include "pipeDevices/Metadata/ImageResources.h"

#include "pipeDevices/Metadata/ExifDirectories.h"
#include "pipeDevices/Metadata/ExifXml.h"
#include "pipeDevices/Metadata/Iptc.h"
#include "pipeDevices/Metadata/TiffMerge.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/crypto/Digest.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/MemStream.h"

#include <cstring>

namespace exif {

namespace {

uint32_t Read32(const uint8_t* b)
{
    // The casts come before the shifts because a plain byte promotes to a signed int, which a top
    // byte of 0x80 or more would overflow.
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

bool Is8Bim(const uint8_t* signature) { return std::memcmp(signature, "8BIM", 4) == 0; }

} // namespace

namespace {

// A view, not a copy: both pointers aim into the walked section, so that buffer must not change or
// go away while a block is in use.
struct ResourceBlock {
    uint64_t start = 0, end = 0; // the whole block, name and padding included
    uint16_t id = 0;
    const uint8_t* signature = nullptr;
    const uint8_t* data = nullptr;
    // Can be one more than the stored size: 5 stored bytes give 6 here, the last being the pad
    // byte.
    uint32_t paddedSize = 0;
};

// The blocks of a section in order; a block running past the section throws error 4.
template <class Visit>
void WalkBlocks(const uint8_t* data, uint32_t length, Visit&& visit)
{
    // 64-bit offsets let the sums with 32-bit sizes below exceed the section's length without
    // wrapping, so the comparisons hold.
    uint64_t position = 0;
    // Twelve bytes make the smallest block: signature 4, id 2, empty name 2, size 4. A shorter
    // tail ends the walk quietly, and a null section of length 0 is never touched.
    while (length >= 12 && length - position >= 12) {
        const uint8_t* block = data + position;
        // The name's length byte and characters, rounded up to even: an empty name takes 2 bytes,
        // one of 3 characters 4, one of 4 characters 6.
        const uint64_t nameField = (uint64_t(block[6]) + 2) & ~uint64_t(1);
        const uint64_t sizeAt = position + 6 + nameField;
        // Must come before the size is read, since a long name can push the size field past the
        // section.
        if (sizeAt + 4 > length)
            throw kErrFileTooShort;
        // Rounded in 64 bits, so a size of 0xFFFFFFFF becomes 0x100000000 and is refused below
        // instead of wrapping to 0.
        const uint64_t padded = (uint64_t(Read32(data + sizeAt)) + 1) & ~uint64_t(1);
        const uint64_t dataAt = sizeAt + 4;
        if (padded > length || dataAt + padded > length)
            throw kErrFileTooShort;
        ResourceBlock b;
        b.start = position;
        b.end = dataAt + padded;
        b.id = uint16_t((block[4] << 8) | block[5]);
        b.signature = block;
        b.data = data + dataAt;
        b.paddedSize = uint32_t(padded);
        if (!visit(b))
            return;
        position = b.end;
    }
}

enum class Action { Write, Keep, Remove };

// A negative length, or a positive one without data, is a caller's error and throws instead of
// passing for a removal.
Action ActionOf(const MetadataSaveEntry* entry)
{
    if (!entry)
        return Action::Remove;
    if (entry->length < 0)
        throw kErrParameterBad;
    if (entry->length > 0)
        return entry->data ? Action::Write : throw kErrParameterBad;
    return entry->keep ? Action::Keep : Action::Remove;
}

// Writes an empty name and the unpadded size, then pads the data: 5 bytes of data make 12 + 5 + 1
// = 18 bytes. The length must not be negative.
void AppendBlock(std::vector<uint8_t>& out, uint16_t id, const MetadataSaveEntry& entry)
{
    const uint32_t size = uint32_t(entry.length);
    const uint8_t head[12] = {'8',
                              'B',
                              'I',
                              'M',
                              uint8_t(id >> 8),
                              uint8_t(id),
                              0,
                              0,
                              uint8_t(size >> 24),
                              uint8_t(size >> 16),
                              uint8_t(size >> 8),
                              uint8_t(size)};
    out.insert(out.end(), head, head + 12);
    const auto* bytes = static_cast<const uint8_t*>(entry.data);
    out.insert(out.end(), bytes, bytes + size);
    if (size % 2)
        out.push_back(0);
}

// The old Exif block merged with the new one: the old keeps its structural tags and
// thumbnail, the new supplies the rest.
void AppendMergedExif(std::vector<uint8_t>& out, const uint8_t* old, uint32_t oldSize, const MetadataSaveEntry& exif)
{
    std::vector<uint8_t> merged = MergeExifBlocks(old, oldSize, exif.data, size_t(exif.length));
    // The entry's length is a signed 32-bit number, so this is the largest block it can describe.
    if (merged.size() > 0x7FFFFFFFu)
        throw Util::BaseException(L"Image resources too large.");
    MetadataSaveEntry entry{};
    entry.data = merged.data();
    entry.length = int32_t(merged.size());
    AppendBlock(out, kResourceExif, entry);
}

} // namespace

void ForEachImageResource(const uint8_t* data, uint32_t length, ImageResourceVisitor visitor, void* context)
{
    WalkBlocks(data, length,
               [&](const ResourceBlock& b) { return visitor(b.id, b.signature, b.paddedSize, b.data, context); });
}

std::vector<uint8_t> BuildImageResources(const uint8_t* old, uint32_t oldLength, const MetadataSaveEntry* exif,
                                         const MetadataSaveEntry* iptc, const MetadataSaveEntry* xmp)
{
    // All three are decided before any output is built, so a bad entry throws first.
    const Action exifAction = ActionOf(exif), iptcAction = ActionOf(iptc), xmpAction = ActionOf(xmp);
    std::vector<uint8_t> out;
    // Stays empty unless IPTC is written; the digest step at the end takes empty as "no IPTC".
    std::vector<uint8_t> merged;
    if (iptcAction == Action::Write) {
        // The old block's envelope (record 1) stays with the new datasets.
        merged.assign(static_cast<const uint8_t*>(iptc->data), static_cast<const uint8_t*>(iptc->data) + iptc->length);
        WalkBlocks(old, oldLength, [&](const ResourceBlock& b) {
            if (!Is8Bim(b.signature) || b.id != kResourceIptc)
                return true;
            merged = KeepIptcEnvelope(b.data, b.paddedSize, merged.data(), merged.size());
            // Only the first IPTC block lends its envelope. Without one, merged stays the caller's
            // bytes.
            return false;
        });
        MetadataSaveEntry entry = *iptc;
        entry.data = merged.data();
        entry.length = int32_t(merged.size());
        AppendBlock(out, kResourceIptc, entry);
    }
    if (xmpAction == Action::Write)
        AppendBlock(out, kResourceXmp, *xmp);
    bool exifWritten = false;
    WalkBlocks(old, oldLength, [&](const ResourceBlock& b) {
        bool copy = true;
        if (Is8Bim(b.signature)) {
            if (b.id == kResourceExif) {
                // The new block, merged with the old one, takes the first Exif block's place;
                // there is only one Exif.
                if (exifAction == Action::Write && !exifWritten) {
                    AppendMergedExif(out, b.data, b.paddedSize, *exif);
                    exifWritten = true;
                }
                // Under Write this is false for every old Exif block, so later duplicates go as
                // well as the one just merged.
                copy = exifAction == Action::Keep;
            } else if (b.id == kResourceIptc) {
                copy = iptcAction == Action::Keep;
            } else if (b.id == kResourceXmp) {
                copy = xmpAction == Action::Keep;
            }
        }
        // Copying the raw range keeps the block's signature, name and padding, which AppendBlock
        // would not reproduce.
        if (copy)
            out.insert(out.end(), old + b.start, old + b.end);
        return true;
    });
    // The old section had no Exif block to merge with, so the new bytes go in as given.
    if (exifAction == Action::Write && !exifWritten)
        AppendBlock(out, kResourceExif, *exif);
    // Kept IPTC blocks were copied unchanged, so their digest is left as it was.
    if (iptcAction != Action::Keep)
        SetIptcDigest(out, merged.empty() ? nullptr : merged.data(), merged.size());
    if (out.size() > 0xFFFFFFFFu)
        throw Util::BaseException(L"Image resources too large.");
    return out;
}

bool HasImageResource(const uint8_t* data, uint32_t length, uint16_t id)
{
    bool found = false;
    try {
        WalkBlocks(data, length, [&](const ResourceBlock& b) {
            // Plain assignment is enough: a match stops the walk, so no later block can overwrite
            // it. A damaged block ends the search with false.
            found = Is8Bim(b.signature) && b.id == id;
            return !found;
        });
    } catch (ErrorCode) {
    }
    return found;
}

void SetIptcDigest(std::vector<uint8_t>& section, const uint8_t* iptc, size_t size)
{
    if (!HasImageResource(section.data(), uint32_t(section.size()), kResourceIptcDigest))
        return;
    oxsdk::Md5Digest digest{};
    if (iptc && oxsdk::Md5(std::string_view(reinterpret_cast<const char*>(iptc), size), digest) != 0)
        iptc = nullptr; // no digest to give: none rather than a wrong one
    const MetadataSaveEntry entry{digest.data(), int32_t(digest.size()), 0, {}};
    // Built apart because the walked blocks point into section; the swap comes only after the
    // whole walk, so a throw leaves section as it was.
    std::vector<uint8_t> out;
    WalkBlocks(section.data(), uint32_t(section.size()), [&](const ResourceBlock& b) {
        // A new digest takes the place of the old one in the order; with iptc null neither branch
        // runs and the block is left out.
        if (!Is8Bim(b.signature) || b.id != kResourceIptcDigest)
            out.insert(out.end(), section.begin() + b.start, section.begin() + b.end);
        else if (iptc)
            AppendBlock(out, kResourceIptcDigest, entry);
        return true;
    });
    section.swap(out);
}

bool OnIptcResource(uint16_t id, const uint8_t* signature, uint32_t paddedSize, const uint8_t* data, void* context)
{
    // An empty block lets the walk go on, so a later one with content can still serve. A pad byte
    // of 0 in paddedSize does no harm, as the IPTC reader stops at any byte other than 0x1C.
    if (!Is8Bim(signature) || id != kResourceIptc || paddedSize == 0)
        return true;
    XmlDocumentHolder doc;
    IptcToXml(data, paddedSize, doc.get());
    *static_cast<XmlDocument**>(context) = doc.release();
    return false;
}

bool OnExifResource(uint16_t id, const uint8_t* signature, uint32_t paddedSize, const uint8_t* data, void* context)
{
    if (!Is8Bim(signature) || id != kResourceExif || paddedSize == 0)
        return true;
    Util::MemStream stream(data, paddedSize);
    ExifDirectories directories(stream);
    // The caller's pointer is set only after the conversion has succeeded; if it throws, *context
    // is untouched.
    XmlDocumentHolder doc;
    ExifDirectoriesToXml(directories, doc.get());
    *static_cast<XmlDocument**>(context) = doc.release();
    return false;
}

} // namespace exif
