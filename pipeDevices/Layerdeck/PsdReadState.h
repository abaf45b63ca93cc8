// What one read or info call of a layered document knows: the file header, the facts the
// sections before the pixel data give, and the choices the parameters made. Built per
// call and discarded at its end; the layer steps add to it.
#pragma once

#include "pipeDevices/Layerdeck/PsdProfile.h"
#include "sdk/OxSDK_FileSys.h"
#include "sdk/OxSDK_MediaSuites.h"
#include "sdk/OxSDK_RasterTypes.h"

#include <cstdint>
#include <vector>

namespace layerdeck {

// The 26-byte header and the length word of the colour mode data, read as one big-endian
// record; fields in their natural layout for kPsdHeaderLayout.
struct PsdHeader {
    uint32_t signature;
    uint16_t version;
    uint8_t reserved[6];
    uint16_t channels;
    uint32_t height;
    uint32_t width;
    uint16_t depth;
    uint16_t mode;
    uint32_t colorModeDataLength;
};
static_assert(sizeof(PsdHeader) == 32 && offsetof(PsdHeader, height) == 16 && offsetof(PsdHeader, depth) == 24,
              "natural layout of \"42111111244224\"");

inline constexpr const wchar_t* kPsdHeaderLayout = L"42111111244224";
inline constexpr uint32_t kPsdSignature = 0x38425053; // "8BPS"
inline constexpr uint16_t kPsdVersion = 1;
inline constexpr uint16_t kPsbVersion = 2;

enum PsdColorMode : uint16_t {
    kModeBitmap = 0,
    kModeGrayscale = 1,
    kModeIndexed = 2,
    kModeRgb = 3,
    kModeCmyk = 4,
    kModeMultichannel = 7,
    kModeDuotone = 8,
    kModeLab = 9,
};

struct PsdReadState {
    PiffHandle* stream = nullptr;
    oxsdk::HostHolder<ImagePal, &OxSDK_ImagePalSuite::Dispose> palette; // until handed to a raster
    int layerCount = 0;                                                 // layer records read
    int declaredLayers = 0;                                             // the layer info's count, made positive
    int64_t layerAndMaskEnd = 0;
    int64_t channelDataStart = 0;
    // File channel to pixel byte: colour channels, then the alpha; CMYK alpha in [4].
    uint8_t channelMap[5] = {0, 1, 2, 3, 4};
    float xDpi = 72, yDpi = 72;
    int resolutionUnit = 0;
    PsdHeader header{};
    RasterType rasterType = kRasterTypeUnknown;
    bool opaqueBackground = true;
    bool sizeLimitInForce = false;
    int colorChannels = 1;
    PsdProfile colorProfile;
    std::vector<uint8_t> profileBytes; // the embedded profile as the file holds it
    int targetWidth = 0, targetHeight = 0;
    bool collapsed = true;
    bool selectionGiven = false;
    int previewAlpha = 0;
    bool previewAlphaGiven = false;

    bool psb() const { return header.version == kPsbVersion; }
};

} // namespace layerdeck
