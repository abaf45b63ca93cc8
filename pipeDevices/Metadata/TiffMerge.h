// The TIFF merge: an image TIFF (or an old Exif block) and a new Exif block walked side by
// side into one output TIFF in the image's byte order. The image keeps its structure, its
// strips or tiles and, as told, its own Exif; the Exif block supplies the rest. The TIFF
// writer of the "metadata" suite rewrites whole files with it; the JPEG and layered-document
// writers merge an old Exif block with a new one.
#pragma once

#include "pipeDevices/Metadata/TiffDirWriter.h"
#include "sdk/OxSDK_MetadataSuite.h"
#include "sdk/glue/Stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace exif {

// The sorted tags an image directory keeps whatever becomes of its Exif.
extern const uint16_t BaselineTiffTags[];
extern const size_t kBaselineTiffTagCount;
bool IsBaselineTiffTag(uint16_t tag);

// The Exif block that stands in when a file's Exif is removed: IFD0 pointing at an Exif
// directory that holds only ExifVersion "0220".
extern const uint8_t kDefaultExifBlock[44];

// Directory kinds of the merge: main directories along the chain and the children they point at.
enum TiffDirKind : int { kDirMain = 0, kDirExif = 1, kDirSub = 2, kDirGps = 3, kDirInterop = 4, kDirKinds = 5 };

// What becomes of the image's own Exif: kept whole (its Exif-table tags, Exif, GPS and
// interoperability directories), replaced (only its structural Exif tags stay, the new
// block supplies the rest) or removed (structural tags only, its Exif directory not read).
enum class ImageExif { Keep, Replace, Remove };

class TiffMergeWriter;

// One input TIFF walked directory by directory: main directories along the chain, each
// followed by its Exif (then interoperability), GPS and first sub-directory when carried.
class TiffDirReader {
public:
    // Error 7 for a header that is not TIFF, 6 for an IFD0 outside the file, 4 for a
    // directory cut short. imageMode is set for the image, clear for the Exif block.
    TiffDirReader(Util::Stream& stream, const MetadataSaveEntry* iptc, const MetadataSaveEntry* xmp, bool imageMode,
                  ImageExif exifRule);
    TiffDirReader(const TiffDirReader&) = delete;
    TiffDirReader& operator=(const TiffDirReader&) = delete;

    bool hasDirectory() const { return m_hasDirectory; }
    int kind() const { return m_kind; }
    // A carried child directory of the current one that has entries to give.
    bool hasChild(int kind) const { return m_pending[kind] != 0; }
    bool bigEndian() const { return m_bigEndian; }

    bool keepsTag(uint16_t tag) const;
    // The current directory's tags outside the Exif table, and those another reader's
    // directory of the same kind supplies, which this one then leaves to it.
    std::set<uint16_t> unknownTags() const;
    void setSupplied(std::set<uint16_t> tags) { m_supplied = std::move(tags); }
    // The first directory's IPTC (tag 33723) when new IPTC replaces it, once counted.
    const std::vector<uint8_t>& oldIptc() const { return m_oldIptc; }
    // Entries the current directory gives the output; reads its strip layout.
    int countEntries();
    // Adds them to the writer's current directory, copies strips, tiles and thumbnail,
    // then moves on.
    void copyEntries(TiffMergeWriter& writer);
    void nextDirectory();

private:
    struct StripLayout {
        int kind = 0; // 0 none, 1 strips, 2 tiles
        uint16_t offsetType = 0, byteCountType = 0;
        bool haveOffsets = false, haveCounts = false;
        std::vector<uint32_t> offsets, byteCounts;
    };

    void enterDirectory(uint32_t offset, int kind);
    void findChildren();
    uint32_t childOffset(const TiffEntry& entry);
    bool childHasEntries(uint32_t offset, int kind);
    bool keepsTagIn(uint16_t tag, int kind) const;
    void readStripArray(const TiffEntry& entry);
    void prepareResources(const TiffEntry& entry);
    uint32_t readNumber(const TiffEntry& entry);
    const uint8_t* readValue(const TiffEntry& entry, uint64_t& size);
    void spend(uint64_t bytes);

    Util::Stream& m_stream;
    int64_t m_dataSize;
    bool m_bigEndian = false;
    bool m_imageMode;
    ImageExif m_exifRule;
    const MetadataSaveEntry* m_iptc;
    const MetadataSaveEntry* m_xmp;

    TiffDirectory m_dir;
    int m_kind = kDirMain;
    bool m_hasDirectory = false;
    bool m_firstMain = true;
    uint32_t m_pending[kDirKinds] = {}; // offsets of carried children; [kDirMain] the next IFD
    std::set<uint32_t> m_visited;
    std::set<uint16_t> m_supplied;
    int m_mainIndex = -1; // of the current or last main directory along the chain

    uint32_t m_thumbnailOffset = 0, m_thumbnailLength = 0;
    bool m_haveThumbnailOffset = false, m_haveThumbnailLength = false;
    StripLayout m_strips;
    std::vector<uint8_t> m_value;
    std::vector<uint8_t> m_oldIptc;
    std::vector<uint8_t> m_resources; // the current directory's image resources, rebuilt
    uint16_t m_resourcesType = 0;
    // What the reader may still copy: a few times the file, so directories that point at
    // the same bytes over and over cannot blow a small file up into a huge one.
    uint64_t m_copyBudget;
};

// The output: a header, then each directory where the one before it ended, its child
// pointers and the main chain patched once the directories they point at begin.
class TiffMergeWriter {
public:
    TiffMergeWriter(Util::Stream& output, bool bigEndian);
    TiffMergeWriter(const TiffMergeWriter&) = delete;
    TiffMergeWriter& operator=(const TiffMergeWriter&) = delete;

    // childPointers: bit k set for a child of kind k the directory points at.
    void beginDirectory(int kind, int entryCount, unsigned childPointers);
    TiffDirWriter& directory() { return *m_dir; }
    // Writes the last directory; "Invalid TIFF file format." when there was none.
    void finish();

private:
    void finishDirectory();
    void patch(uint32_t field, uint32_t value);

    Util::Stream& m_output;
    bool m_bigEndian;
    std::unique_ptr<TiffDirWriter> m_dir;
    int m_kind = kDirMain;
    unsigned m_placeholders = 0;
    uint32_t m_pointerField[kDirKinds] = {};
    uint32_t m_lastNextField = 0;
    uint32_t m_position = 8;
};

// Merges image and exif into output. exif null keeps the image's Exif whole; otherwise
// followImageExif replaces it (the image keeps only its structural Exif tags) and clear
// removes it. iptc and xmp (either may be null: removed) replace, keep or remove tags 33723
// (with 34377) and 700 of the image. Throws codes and Util::BaseExceptions.
void MergeTiff(Util::Stream* image, Util::Stream* exif, Util::Stream* output, bool followImageExif,
               MetadataSaveEntry* iptc, MetadataSaveEntry* xmp);

// A new Exif block merged with a file's old one (a JPEG segment's, a layered document's
// resource): the old block's structural tags and thumbnail stay. An old block that cannot
// be read does not stop the save: the new block then stands alone.
std::vector<uint8_t> MergeExifBlocks(const uint8_t* old, size_t oldSize, const void* fresh, size_t freshSize);

// The rest of input from its position to output, 1 MiB at a time; a failed write is 5.
void CopyRemainder(PiffHandle* input, PiffHandle* output);

} // namespace exif
