// The Exif, IPTC and XMP documents a loaded object carries, as the blocks a JPEG or PNG save
// writes. The blocks are made by the metadata device's own encoders (its loader records for
// the format), so a saved file carries what `Metadata.save` would have written.
#pragma once

#include "pipeDevices/Rasterloom/Codec.h"
#include "sdk/glue/HostCalls.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rasterloom {

struct SavedMetadata {
    std::vector<uint8_t> exif; // TIFF header first
    std::vector<uint8_t> iptc; // IIM datasets
    std::string xmp;           // UTF-8
};

// The object's documents as blocks of the format ("JPEG", "PNG" or "TIFF": PNG takes no IPTC), none
// when the save's
// SaveMetadata is false or the metadata device is not there. A document its encoder refuses
// fails the save: 0, or the code already set in the context.
int MetadataToSave(PipeContext* context, Raster* raster, const wchar_t* format, SavedMetadata& out);

// The numbers of a rational Exif element of the object's document (WhitePoint ...), empty
// when it has none or they do not read.
std::vector<float> ExifRationals(PipeContext* context, Raster* raster, const wchar_t* element);

// The JPEG marker segments of the blocks, in the order the metadata device writes them:
// Exif, XMP (extended XMP past one segment), then (behind the colour profile) the image
// resources holding the IPTC.
class JpegMetadataSegments {
public:
    explicit JpegMetadataSegments(const SavedMetadata& metadata);
    const RlSegment* data() const { return m_segments.data(); }
    int32_t count() const { return int32_t(m_segments.size()); }

private:
    void add(int marker, const std::string& identifier, const uint8_t* data, size_t size);

    std::vector<std::vector<uint8_t>> m_payloads;
    std::vector<RlSegment> m_segments;
};

} // namespace rasterloom
