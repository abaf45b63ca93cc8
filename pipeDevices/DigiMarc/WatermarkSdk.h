// The watermarking kit as the DigiMarc device reaches it: five calls and the two records they
// exchange. The vendor's kit is closed and does not exist on Linux; the device is built with
// one backend behind this interface (AbsentKit.cpp, installed: it cannot watermark; TestKit.cpp,
// test builds only: a mark of our own, not the vendor's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace digimarc {

// Pixel formats of WatermarkImage.
constexpr uint32_t kFormatCmyk = 1;  // 4 bytes a pixel
constexpr uint32_t kFormatGray = 3;  // 1 byte
constexpr uint32_t kFormatRgba = 13; // 4 bytes, blue first

// Watermark types of WatermarkRecord.
constexpr uint32_t kTypeBasic = 1;
constexpr uint32_t kTypeImage = 2;
constexpr uint32_t kTypeTransaction = 3;
constexpr uint32_t kTypeCopyright = 4;

// The kit's result codes the backends use (1 to 30, the device's error table).
constexpr int kKitNotFound = 1;
constexpr int kKitAlreadyMarked = 3;
constexpr int kKitBadCreator = 4;
constexpr int kKitNotImplemented = 7;
constexpr int kKitBadParams = 8;
constexpr int kKitBadResolution = 14;
constexpr int kKitBadDurability = 15;
constexpr int kKitBadType = 17;
constexpr int kKitAlreadyInitialized = 22;
constexpr int kKitBadYear = 27;

// The pixels handed to the kit; every field not named is zero.
struct WatermarkImage {
    uint32_t format;
    uint32_t reserved0;
    uint8_t* pixels; // row 0, column 0
    int32_t width;
    int32_t height;
    int32_t rowBytes;
    int32_t resolution; // dots per inch
    int32_t reserved1;
    uint8_t reserved2[36];
};

static_assert(sizeof(WatermarkImage) == 72, "the kit reads this record by offset");
static_assert(offsetof(WatermarkImage, pixels) == 8, "the kit reads this record by offset");
static_assert(offsetof(WatermarkImage, width) == 16, "the kit reads this record by offset");
static_assert(offsetof(WatermarkImage, rowBytes) == 24, "the kit reads this record by offset");
static_assert(offsetof(WatermarkImage, resolution) == 28, "the kit reads this record by offset");

// The watermark's fields, filled by the device to embed and by the kit when it reads.
struct WatermarkRecord {
    uint32_t type;
    uint32_t creatorId;
    uint32_t creatorPin;
    int32_t adult;
    int32_t restricted;
    int32_t copyProtected;
    uint32_t distributorId;  // types 2 to 4
    uint32_t distributorPin; // types 2 to 4
    uint32_t id;             // image id (type 2), transaction id (type 3), years (type 4)
    uint8_t reserved0[12];
    WatermarkImage* image;
    uint8_t reserved1[8];
    int32_t durability;
    int32_t targetResolution; // dots per inch
    uint8_t reserved2[24];
};

static_assert(sizeof(WatermarkRecord) == 96, "the kit reads this record by offset");
static_assert(offsetof(WatermarkRecord, distributorId) == 24, "the kit reads this record by offset");
static_assert(offsetof(WatermarkRecord, id) == 32, "the kit reads this record by offset");
static_assert(offsetof(WatermarkRecord, image) == 48, "the kit reads this record by offset");
static_assert(offsetof(WatermarkRecord, durability) == 64, "the kit reads this record by offset");
static_assert(offsetof(WatermarkRecord, targetResolution) == 68, "the kit reads this record by offset");

// A copyright mark keeps its two years as 16-bit numbers at bytes 32 and 34.
inline void SetYears(WatermarkRecord& record, uint16_t first, uint16_t second)
{
    std::memcpy(reinterpret_cast<uint8_t*>(&record) + 32, &first, 2);
    std::memcpy(reinterpret_cast<uint8_t*>(&record) + 34, &second, 2);
}
inline uint16_t Year(const WatermarkRecord& record, int which)
{
    uint16_t year = 0;
    std::memcpy(&year, reinterpret_cast<const uint8_t*>(&record) + (which == 1 ? 32 : 34), 2);
    return year;
}

// The kit's option records, as far as the device reads them.
struct EmbedOptions {
    int32_t durability;
};
struct ReadOptions {
    int32_t durability; // the highest durability the kit knows
};

// The kit's five calls; each answers 0 or a code of 1 to 30. A backend keeps no state after
// Initialize, so commands on several threads need no lock.
class WatermarkSdk {
public:
    virtual ~WatermarkSdk() = default;
    virtual int Initialize(const uint64_t (&words)[4]) = 0;
    virtual int DefaultEmbedOptions(EmbedOptions& options) = 0;
    virtual int DefaultReadOptions(ReadOptions& options) = 0;
    virtual int Embed(WatermarkRecord& record) = 0;
    virtual int Read(WatermarkRecord& record) = 0;
};

// The backend this build of the device carries.
WatermarkSdk& Kit();

} // namespace digimarc
