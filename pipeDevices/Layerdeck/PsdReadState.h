// What one read or info call of a layered document knows: the file header, the facts the
// sections before the pixel data give, and the choices the parameters made. Built per
// call and discarded at its end; the layer steps add to it.
#pragma once

#include "pipeDevices/Layerdeck/PsdProfile.h"
#include "sdk/OxSDK_FileSys.h"
#include "sdk/OxSDK_MediaSuites.h"
#include "sdk/OxSDK_RasterTypes.h"

#include <cstdint>
#include <string>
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

inline constexpr int kMaxLayerChannelEntries = 8;

// One layer record as read. Channel offsets count from the first layer's channel data
// over all layers before, so any layer's channel lies at channel data start + offset.
struct PsdLayerRecord {
    int32_t top = 0, left = 0;
    int32_t height = 0, width = 0;
    int channelCount = 0;
    uint32_t blendSignature = 0, blendKey = 0;
    uint8_t opacity = 255, clipping = 0, flags = 0, filler = 0;
    uint32_t extraLength = 0;
    // Relative to the layer unless mask flags bit 0 is set; height 0 when disabled.
    int64_t maskTop = 0, maskLeft = 0, maskHeight = 0, maskWidth = 0;
    uint8_t maskDefault = 0, maskFlags = 0;
    std::string name; // the file's bytes
    // Colour channels 0 .. n-1, the transparency at n, the layer mask at n + 1; -1 absent.
    int64_t offset[6] = {-1, -1, -1, -1, -1, -1};
    int64_t length[6] = {0, 0, 0, 0, 0, 0};
    struct Channel {
        int16_t id = 0;
        int64_t length = 0;
    } channels[kMaxLayerChannelEntries];

    bool groupMarker() const { return (flags & 0x18) == 0x18; }
    bool hidden() const { return (flags & 2) != 0; }
    bool empty() const { return width == 0 || height == 0; }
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
    std::wstring selection; // Layers, or Tracks when Layers is empty
    bool visibleOnly = false;
    int previewAlpha = 0;
    bool previewAlphaGiven = false;
    int previewAlphaParam = 0; // as passed; the layer steps use previewAlpha up
    std::vector<PsdLayerRecord> layers;
    bool firstLayerAlphaDone = false; // the document alpha went to a selected layer

    int documentChannels() const { return header.channels; }

    bool psb() const { return header.version == kPsbVersion; }
};

} // namespace layerdeck
