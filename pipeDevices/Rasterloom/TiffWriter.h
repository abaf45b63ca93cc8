// TIFF written through libtiff (opened on first use, TiffLibrary.h): each frame one page of
// 8-bit samples (grey, RGB, RGB with unassociated alpha, CMYK inks or a palette),
// LZW-compressed with horizontal differencing, in memory, so the metadata device's TIFF
// writer can then add the object's Exif, IPTC and XMP as it rewrites a file.
#pragma once

#include "pipeDevices/Rasterloom/Codec.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace rasterloom {

class TiffPageWriter {
public:
    TiffPageWriter();
    ~TiffPageWriter();
    TiffPageWriter(const TiffPageWriter&) = delete;
    TiffPageWriter& operator=(const TiffPageWriter&) = delete;

    // The colour of the pixels where the source named it: two and six numbers, else empty.
    struct Chromaticities {
        std::vector<float> whitePoint, primaries;
    };

    // 0, or the failure's code with the library's message. The PageNumber tags count the
    // pages from 0.
    int add(const RlImage& image, int32_t pageIndex, int32_t pageCount, const Chromaticities& colour, RlError* error);
    // The file, once every page is added.
    int finish(std::vector<uint8_t>& out, RlError* error);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace rasterloom
