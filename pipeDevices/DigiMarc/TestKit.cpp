// The backend of the test variant (DigiMarcTestKit.pdv, never installed): a deterministic
// mark of our own, so the commands can be seen to hand the kit the right pixels and fields.
// It is not the vendor's watermark and reads no other.
//
// The mark is a payload of 22 bytes (the magic "VLWM", type, flags, creator id, distributor
// id, image or transaction id or years, CRC-32 of what precedes it), written bit by bit, low
// bit of byte 0 first, into the lowest bit of the first byte of each pixel (blue for RGBA,
// gray, cyan for CMYK), row by row, repeated over the image. PINs are not stored.
#include "pipeDevices/DigiMarc/WatermarkSdk.h"
#include "sdk/glue/HostCalls.h"

#include <array>
#include <cstring>

namespace digimarc {

namespace {

constexpr int32_t kMaxDurability = 16;
constexpr uint8_t kMagic[4] = {'V', 'L', 'W', 'M'};
constexpr size_t kPayloadBytes = 22;
constexpr size_t kPayloadBits = kPayloadBytes * 8;

using Payload = std::array<uint8_t, kPayloadBytes>;

uint32_t Crc32(const uint8_t* bytes, size_t count)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void PutU32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetU32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

Payload Encode(const WatermarkRecord& record)
{
    Payload payload{};
    std::memcpy(payload.data(), kMagic, 4);
    payload[4] = static_cast<uint8_t>(record.type);
    payload[5] =
        static_cast<uint8_t>((record.adult ? 1 : 0) | (record.restricted ? 2 : 0) | (record.copyProtected ? 4 : 0));
    PutU32(&payload[6], record.creatorId);
    PutU32(&payload[10], record.distributorId);
    PutU32(&payload[14], record.id);
    PutU32(&payload[18], Crc32(payload.data(), 18));
    return payload;
}

bool Decode(const Payload& payload, WatermarkRecord& record)
{
    if (std::memcmp(payload.data(), kMagic, 4) != 0 || GetU32(&payload[18]) != Crc32(payload.data(), 18))
        return false;
    record.type = payload[4];
    record.adult = payload[5] & 1;
    record.restricted = (payload[5] >> 1) & 1;
    record.copyProtected = (payload[5] >> 2) & 1;
    record.creatorId = GetU32(&payload[6]);
    record.distributorId = GetU32(&payload[10]);
    record.id = GetU32(&payload[14]);
    return true;
}

int BytesPerPixel(uint32_t format) { return format == kFormatGray ? 1 : 4; }

bool Usable(const WatermarkImage* image)
{
    return image && image->pixels && image->width > 0 && image->height > 0 &&
           (image->format == kFormatCmyk || image->format == kFormatGray || image->format == kFormatRgba) &&
           static_cast<int64_t>(image->width) * image->height >= static_cast<int64_t>(kPayloadBits);
}

// The first byte of pixel n in row order.
uint8_t& CarrierByte(const WatermarkImage& image, int64_t n)
{
    const int64_t y = n / image.width;
    const int64_t x = n % image.width;
    return image.pixels[y * image.rowBytes + x * BytesPerPixel(image.format)];
}

bool ReadPayload(const WatermarkImage& image, Payload& payload)
{
    payload.fill(0);
    for (size_t bit = 0; bit < kPayloadBits; ++bit)
        payload[bit / 8] |= static_cast<uint8_t>((CarrierByte(image, bit) & 1) << (bit % 8));
    WatermarkRecord unused{};
    return Decode(payload, unused);
}

// The checks of the kit's table this stand-in makes, so their texts can be seen.
int CheckRecord(const WatermarkRecord& record)
{
    if (record.type < kTypeBasic || record.type > kTypeCopyright)
        return kKitBadType;
    if (record.creatorId == 0)
        return kKitBadCreator;
    if (record.durability < 0 || record.durability > kMaxDurability)
        return kKitBadDurability;
    if (record.targetResolution <= 0 || record.image->resolution <= 0)
        return kKitBadResolution;
    if (record.type == kTypeCopyright)
        for (int which : {1, 2})
            if (Year(record, which) < 1900 || Year(record, which) > 2100)
                return kKitBadYear;
    return 0;
}

class TestKit final : public WatermarkSdk {
public:
    int Initialize(const uint64_t (&words)[4]) override
    {
        for (uint64_t word : words)
            if (word != 0)
                return kKitNotImplemented;
        return 0;
    }
    int DefaultEmbedOptions(EmbedOptions& options) override
    {
        options.durability = kMaxDurability / 2;
        return 0;
    }
    int DefaultReadOptions(ReadOptions& options) override
    {
        options.durability = kMaxDurability;
        return 0;
    }
    int Embed(WatermarkRecord& record) override
    {
        if (!record.image)
            return kKitBadParams;
        oxsdk::LogDebugf(L"DigiMarc test kit: embed at %d dpi", record.image->resolution);
        if (!Usable(record.image))
            return kKitBadParams;
        if (const int code = CheckRecord(record))
            return code;
        const WatermarkImage& image = *record.image;
        Payload existing;
        if (ReadPayload(image, existing))
            return kKitAlreadyMarked;
        const Payload payload = Encode(record);
        const int64_t pixels = static_cast<int64_t>(image.width) * image.height;
        for (int64_t n = 0; n < pixels; ++n) {
            const size_t bit = static_cast<size_t>(n % kPayloadBits);
            uint8_t& carrier = CarrierByte(image, n);
            carrier = static_cast<uint8_t>((carrier & ~1u) | ((payload[bit / 8] >> (bit % 8)) & 1));
        }
        return 0;
    }
    int Read(WatermarkRecord& record) override
    {
        if (!record.image)
            return kKitBadParams;
        oxsdk::LogDebugf(L"DigiMarc test kit: read at %d dpi", record.image->resolution);
        if (!Usable(record.image))
            return kKitNotFound;
        Payload payload;
        if (!ReadPayload(*record.image, payload))
            return kKitNotFound;
        Decode(payload, record);
        return 0;
    }
};

} // namespace

WatermarkSdk& Kit()
{
    static TestKit kit;
    return kit;
}

} // namespace digimarc
