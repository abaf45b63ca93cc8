/*
 * Converts pixels between raster formats by way of a working form: four bytes B, G, R, A, or five
 * bytes with alpha last for CMYK. Each format has a step to the working form and one from it, and
 * a static table lists both as single-pixel functions and as row loops. FindPixelConverter fills
 * the registry on first use and picks a pair by raster type and colour model. ConvertPixels then
 * takes the source's "to" step and the target's "from" step, finds their row loops and runs them,
 * directly when one side already is the working form, else through a small buffer.
 */
#include "pixmill/media/model/PixelConverter.h"

#include "pixmill/foundation/Mutex.h"
#include "pixmill/media/model/HlsConversion.h"
#include "pixmill/media/model/ImagePal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

namespace {

// Working bytes.
constexpr int kB = 0, kG = 1, kR = 2, kA = 3;
// In the five-byte CMYK form the four inks fill bytes 0 to 3, so alpha comes after them and not at
// kA.
constexpr int kCmykAlpha = 4;

// The load and store helpers use memcpy because pixel and key pointers need not be aligned; the
// bytes are taken in the machine's own order.
uint16_t Load16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t Key32(const void* key) { return Load32(static_cast<const uint8_t*>(key)); }
uint16_t Key16(const void* key) { return Load16(static_cast<const uint8_t*>(key)); }
uint8_t Key8(const void* key) { return *static_cast<const uint8_t*>(key); }

// Repeats the top bits in the free low bits so that the full range is reached: 31 gives 248 | 7 =
// 255, where a plain shift would stop at 248. Expand6 does the same, 63 giving 252 | 3 = 255.
uint8_t Expand5(uint32_t c) { return static_cast<uint8_t>((c << 3) | (c >> 2)); }
uint8_t Expand6(uint32_t c) { return static_cast<uint8_t>((c << 2) | (c >> 4)); }
uint8_t Clamp255(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

void SetBGR(uint8_t* d, int r, int g, int b)
{
    d[kB] = Clamp255(b);
    d[kG] = Clamp255(g);
    d[kR] = Clamp255(r);
}

// --- RGB-24 ---
inline void Rgb24To(uint8_t* d, const uint8_t* s, const void* key, const ImagePal*)
{
    // The fourth source byte is masked off before the comparison, but the key is not masked, so a
    // key matches only when its own fourth byte is 0.
    uint32_t v = Load32(s) & 0xFFFFFF;
    Store32(d, v | (key && v == Key32(key) ? 0u : 0xFF000000u));
}
// Alpha is dropped and the fourth byte is written as 0, which is also what a comparison with a key
// expects.
inline void Rgb24From(uint8_t* d, const uint8_t* s, const void*, const ImagePal*) { Store32(d, Load32(s) & 0xFFFFFF); }

// --- CMYK-32 ---
inline void Cmyk32To(uint8_t* d, const uint8_t* s, const void* key, const ImagePal*)
{
    uint32_t v = Load32(s);
    Store32(d, v);
    // Written after the four ink bytes, which Store32 leaves without alpha. A pixel equal to the
    // key becomes fully transparent, others opaque.
    d[kCmykAlpha] = key && v == Key32(key) ? 0 : 255;
}
inline void Cmyk32From(uint8_t* d, const uint8_t* s, const void*, const ImagePal*) { Store32(d, Load32(s)); }

// --- Pal-8 ---
inline void Pal8To(uint8_t* d, const uint8_t* s, const void* key, const ImagePal* pal)
{
    int i = *s;
    if (pal && pal->count > 0) {
        // An index past the end takes the last colour: with 16 entries, index 200 becomes 15 and
        // is read at byte offset 45. Entries are stored R, G, B, so they are swapped into the
        // working order below.
        if (i >= pal->count)
            i = pal->count - 1;
        const uint8_t* e = pal->entries + 3 * i;
        d[kB] = e[2];
        d[kG] = e[1];
        d[kR] = e[0];
    } else {
        d[kB] = d[kG] = d[kR] = 0;
    }
    d[kA] = key && i == Key8(key) ? 0 : 255;
}
inline void Pal8From(uint8_t* d, const uint8_t* s, const void* key, const ImagePal* pal)
{
    // With no palette there is nothing to search, so each pixel becomes index 0.
    if (!pal || pal->count <= 0) {
        *d = 0;
        return;
    }
    if (key && pal->transparentIndex >= 0) {
        int keyIndex = Key8(key);
        *d = static_cast<uint8_t>(s[kA] > pal->transparentIndex ? pal->nearestColor(s[kR], s[kG], s[kB], keyIndex)
                                                                : keyIndex);
        return;
    }
    *d = static_cast<uint8_t>(pal->nearest(s));
}

// --- Gray-8 ---
inline void Gray8To(uint8_t* d, const uint8_t* s, const void* key, const ImagePal*)
{
    uint32_t alpha = key && *s == Key8(key) ? 0u : 0xFF000000u;
    // The product copies the gray value into three bytes, 0x80 giving 0x808080, and the alpha goes
    // into the top byte.
    Store32(d, *s * 0x010101u | alpha);
}
// The weights 29, 150 and 77 add up to 256, so the shift by 8 divides by their sum, and 128
// rounds. White gives (65280 + 128) >> 8 = 255 and cannot overflow the byte.
inline void Gray8From(uint8_t* d, const uint8_t* s, const void*, const ImagePal*)
{
    *d = static_cast<uint8_t>((29 * s[kB] + 150 * s[kG] + 77 * s[kR] + 128) >> 8);
}

// --- RGB-15, RGB-16, RGBA-16, RGB-18 ---
inline void Rgb15To(uint8_t* d, const uint8_t* s, const void* key, const ImagePal*)
{
    uint32_t w = Load16(s);
    d[kB] = Expand5(w & 0x1F);
    d[kG] = Expand5((w >> 5) & 0x1F);
    d[kR] = Expand5((w >> 10) & 0x1F);
    // Bit 15 carries no colour and is masked off, so 0xFC1F matches the key 0x7C1F. The key itself
    // must have that bit clear.
    d[kA] = key && (w & 0x7FFF) == Key16(key) ? 0 : 255;
}
inline void Rgb15From(uint8_t* d, const uint8_t* s, const void*, const ImagePal*)
{
    Store16(d, static_cast<uint16_t>(PackRGB15(s[kR], s[kG], s[kB])));
}
inline void Rgb16To(uint8_t* d, const uint8_t* s, const void* key, const ImagePal*)
{
    uint32_t w = Load16(s);
    d[kB] = Expand5(w & 0x1F);
    d[kG] = Expand6((w >> 5) & 0x3F);
    d[kR] = Expand5((w >> 11) & 0x1F);
    d[kA] = key && w == Key16(key) ? 0 : 255;
}
inline void Rgb16From(uint8_t* d, const uint8_t* s, const void*, const ImagePal*)
{
    // Packs 5, 6 and 5 bits by dropping the low ones: R 255, G 128, B 0 gives 0xF800 | 0x0400 =
    // 0xFC00.
    Store16(d, static_cast<uint16_t>(((s[kR] >> 3) << 11) | ((s[kG] >> 2) << 5) | (s[kB] >> 3)));
}
inline void Rgba16To(uint8_t* d, const uint8_t* s, const void*, const ImagePal*)
{
    // The key is withheld because this format has its own alpha bit, which sets the alpha on the
    // next line.
    Rgb15To(d, s, nullptr, nullptr);
    d[kA] = (Load16(s) & 0x8000) ? 255 : 0;
}
inline void Rgba16From(uint8_t* d, const uint8_t* s, const void*, const ImagePal*)
{
    // One bit of alpha survives: 128 and above set bit 15, 127 and below clear it.
    Store16(d, static_cast<uint16_t>(PackRGB15(s[kR], s[kG], s[kB]) | ((s[kA] >> 7) << 15)));
}
inline void Rgb18To(uint8_t* d, const uint8_t* s, const void* key, const ImagePal*)
{
    uint32_t w = Load32(s);
    d[kB] = Expand6(w & 0x3F);
    d[kG] = Expand6((w >> 6) & 0x3F);
    d[kR] = Expand6((w >> 12) & 0x3F);
    // The whole 32-bit word is compared, so the 14 bits above the colour count as well and must
    // equal those of the key.
    d[kA] = key && w == Key32(key) ? 0 : 255;
}
inline void Rgb18From(uint8_t* d, const uint8_t* s, const void*, const ImagePal*)
{
    Store32(d, PackRGB18(s[kR], s[kG], s[kB]));
}

// --- Alpha-8 ---
inline void Alpha8To(uint8_t* d, const uint8_t* s, const void*, const ImagePal*) { std::memset(d, *s, 4); }
inline void Alpha8From(uint8_t* d, const uint8_t* s, const void*, const ImagePal*) { *d = s[kA]; }
inline void Alpha8ToCmyk(uint8_t* d, const uint8_t* s, const void*, const ImagePal*) { std::memset(d, *s, 5); }
inline void Alpha8FromCmyk(uint8_t* d, const uint8_t* s, const void*, const ImagePal*) { *d = s[kCmykAlpha]; }

// --- HLS-24: bytes L, S, H ---
inline void HlsFrom(uint8_t* d, const uint8_t* s, const void*, const ImagePal*)
{
    const HlsConversion::Hls hls = HlsConversion::FromRgb(s[kR], s[kG], s[kB]);
    d[0] = hls.lightness;
    d[1] = hls.saturation;
    d[2] = hls.hue;
    // The fourth byte carries alpha through unchanged, and HlsTo reads it back from there; the HSV
    // pair does the same.
    d[3] = s[kA];
}

inline void HlsTo(uint8_t* d, const uint8_t* s, const void*, const ImagePal*)
{
    const HlsConversion::Rgb rgb = HlsConversion::ToRgb(s[0], s[1], s[2]);
    d[kB] = rgb.b;
    d[kG] = rgb.g;
    d[kR] = rgb.r;
    d[kA] = s[3];
}

// --- HSV-24: bytes V, S, H ---
inline void HsvFrom(uint8_t* d, const uint8_t* s, const void*, const ImagePal*)
{
    int r = s[kR], g = s[kG], b = s[kB];
    int mx = std::max({r, g, b}), mn = std::min({r, g, b});
    int sat = 0, hue = 0;
    // Black has no saturation or hue, and the test keeps mx from being a zero divisor.
    if (mx != 0) {
        int delta = mx - mn;
        sat = delta * 255 / mx;
        // Saturation is 0 here only when all three channels are equal, so this also keeps delta
        // from being a zero divisor.
        if (sat != 0) {
            // Hue is first measured on a circle of 1536 steps, 256 per sextant, with red at 0,
            // green at 512 and blue at 1024. Pure blue gives 1024 / 6 = 170. For R 255, G 0, B 128
            // the result is -128, which wraps to 1408 and gives 234.
            int h = r == mx   ? (g - b) * 255 / delta
                    : g == mx ? (b - r) * 255 / delta + 512
                              : (r - g) * 255 / delta + 1024;
            if (h < 0)
                h += 1536;
            hue = h / 6;
        }
    }
    d[0] = static_cast<uint8_t>(mx);
    d[1] = Clamp255(sat);
    d[2] = Clamp255(hue);
    d[3] = s[kA];
}

inline void HsvTo(uint8_t* d, const uint8_t* s, const void*, const ImagePal*)
{
    int v = s[0], sat = s[1], hue = s[2];
    // Splits hue * 6 into a sextant and the position e within it. The largest hue, 255, gives 1530
    // >> 8 = 5, so the table index stays within 0 to 5. Hue 170 gives sextant 3 with e = 252, and
    // at full saturation and value that yields R 0, G 4, B 255: integer rounding keeps pure blue
    // from returning exactly.
    int sextant = (hue * 6) >> 8;
    int e = (hue * 6) & 0xFF;
    int p = (255 - sat) * v / 255;
    int q = (255 - ((e * sat) >> 8)) * v / 255;
    int t = (255 - (((256 - e) * sat) >> 8)) * v / 255;
    const int rgb[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
    SetBGR(d, rgb[sextant][0], rgb[sextant][1], rgb[sextant][2]);
    d[kA] = s[3];
}

// One converter as a pixel function (the registry's interface) and as a row loop with
// the pixel step inlined.
using PixelFn = void (*)(uint8_t*, const uint8_t*, const void*, const ImagePal*);
using RowFn = void (*)(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int count, const void* key,
                       const ImagePal* palette);

// The step is a template argument, so each one gets its own function with the registry's
// signature. Its address also serves as the identity by which RowOf finds the matching row loop.
template <PixelFn Fn>
void AsPixel(void* dst, const void* src, const void* key, const ImagePal* palette)
{
    Fn(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), key, palette);
}

// Contiguous rows (the common case) get constant steps, which lets the compiler unroll
// and vectorise the loop; other steps take the general loop.
template <PixelFn Fn, int DstSize, int SrcSize>
void AsRow(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int count, const void* key,
           const ImagePal* palette)
{
    // Keyed rows take the general loop whatever their steps. The other two loops pass a literal
    // null key, so the key test inside an inlined step can be removed.
    if (key) {
        for (int i = 0; i < count; ++i, dst += dstStep, src += srcStep)
            Fn(dst, src, key, palette);
    } else if (dstStep == DstSize && srcStep == SrcSize) {
        for (int i = 0; i < count; ++i)
            Fn(dst + i * DstSize, src + i * SrcSize, nullptr, palette);
    } else {
        for (int i = 0; i < count; ++i, dst += dstStep, src += srcStep)
            Fn(dst, src, nullptr, palette);
    }
}

// Mapping many pixels to a palette goes through its cache where it has one.
void Pal8FromRow(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int count, const void* key,
                 const ImagePal* palette)
{
    // ImagePalMapRow is given no key, so keyed rows must go pixel by pixel through Pal8From, as do
    // rows without a usable palette.
    if (!key && palette && palette->count > 0) {
        ImagePalMapRow(dst, dstStep, src, srcStep, count, palette);
        return;
    }
    AsRow<Pal8From, 1, 4>(dst, dstStep, src, srcStep, count, key, palette);
}

// The row members are null for the identity entries, which ConvertPixels handles before it would
// call a row loop.
struct ConverterEntry {
    uint32_t key;
    PixelConverterPair pair;
    RowFn toRow;
    RowFn fromRow;
};

// Bytes of a pixel of the type and of its working form.
#define VELUMI_CONVERTERS(To, From, Size, Working)                                                                     \
    {AsPixel<To>, AsPixel<From>}, AsRow<To, Working, Size>, AsRow<From, Size, Working>

// Pal-8 is written out in full because its way back uses Pal8FromRow and not the plain loop.
// Alpha-8 has a CMYK entry of its own since there it must fill and read five working bytes. A new
// format needs a line here whose sizes match the bytes its two steps advance by.
const ConverterEntry kConverters[] = {
    {kRasterTypeRGB24, VELUMI_CONVERTERS(Rgb24To, Rgb24From, 4, 4)},
    {kRasterTypeRGBA32, {IdentityConverter(), IdentityConverter()}, nullptr, nullptr},
    {kRasterTypeCMYK32, VELUMI_CONVERTERS(Cmyk32To, Cmyk32From, 4, 5)},
    {kRasterTypeCMYKA40, {IdentityConverter(), IdentityConverter()}, nullptr, nullptr},
    {kRasterTypePal8, {AsPixel<Pal8To>, AsPixel<Pal8From>}, AsRow<Pal8To, 4, 1>, Pal8FromRow},
    {kRasterTypeGray8, VELUMI_CONVERTERS(Gray8To, Gray8From, 1, 4)},
    {kRasterTypeRGB15, VELUMI_CONVERTERS(Rgb15To, Rgb15From, 2, 4)},
    {kRasterTypeRGB16, VELUMI_CONVERTERS(Rgb16To, Rgb16From, 2, 4)},
    {kRasterTypeRGBA16, VELUMI_CONVERTERS(Rgba16To, Rgba16From, 2, 4)},
    {kRasterTypeRGB18, VELUMI_CONVERTERS(Rgb18To, Rgb18From, 4, 4)},
    {kRasterTypeAlpha8, VELUMI_CONVERTERS(Alpha8To, Alpha8From, 1, 4)},
    {kConverterKeyOtherSide + kRasterTypeAlpha8, VELUMI_CONVERTERS(Alpha8To, Alpha8From, 1, 4)},
    {kConverterKeyCmykSide + kRasterTypeAlpha8, VELUMI_CONVERTERS(Alpha8ToCmyk, Alpha8FromCmyk, 1, 5)},
    {kRasterTypeHLS24, VELUMI_CONVERTERS(HlsTo, HlsFrom, 4, 4)},
    {kRasterTypeHSV24, VELUMI_CONVERTERS(HsvTo, HsvFrom, 4, 4)},
};

#undef VELUMI_CONVERTERS

struct Registry {
    Util::Mutex mutex;
    std::atomic<bool> filled{false};
    // Points into kConverters, so nothing here is owned. The map is written only while it is being
    // filled, under the mutex.
    std::map<uint32_t, const ConverterEntry*> entries;
};

Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

// Reads the map without the lock, which is why InitPixelConverters must have returned first; after
// that the map no longer changes.
const ConverterEntry* FindEntry(uint32_t key)
{
    const auto& entries = TheRegistry().entries;
    auto found = entries.find(key);
    return found == entries.end() ? nullptr : found->second;
}

// The row form of a pixel converter handed out by the registry.
RowFn RowOf(PixelConverter converter, bool toWorking)
{
    // Searches by function address. Two Alpha-8 entries share the same functions, but they also
    // share their row loops, so taking the first match makes no difference.
    for (const ConverterEntry& entry : kConverters) {
        if (toWorking && entry.pair.toWorking == converter)
            return entry.toRow;
        if (!toWorking && entry.pair.fromWorking == converter)
            return entry.fromRow;
    }
    return nullptr;
}

// A converter from outside the registry (a plug-in's) still works, one call per pixel.
void RunConverter(PixelConverter converter, RowFn row, uint8_t* dst, int dstStep, const uint8_t* src, int srcStep,
                  int count, const void* key, const ImagePal* palette)
{
    if (row) {
        row(dst, dstStep, src, srcStep, count, key, palette);
        return;
    }
    for (int i = 0; i < count; ++i, dst += dstStep, src += srcStep)
        converter(dst, src, key, palette);
}

void CopyPixels(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int count)
{
    if (dstStep == srcStep) {
        // Equal steps allow one block copy, for example 4 * 100 = 400 bytes for 100 pixels of four
        // bytes, and memmove permits the two ranges to overlap.
        std::memmove(dst, src, static_cast<size_t>(dstStep) * static_cast<size_t>(count));
        return;
    }
    for (int i = 0; i < count; ++i, dst += dstStep, src += srcStep)
        std::memcpy(dst, src, static_cast<size_t>(dstStep));
}

} // namespace

void InitPixelConverters()
{
    Registry& registry = TheRegistry();
    // The acquire pairs with the release store below: a thread that sees the flag set also sees
    // the finished map and can skip the lock.
    if (registry.filled.load(std::memory_order_acquire))
        return;
    Util::MutexLock lock(registry.mutex);
    // Tested again under the lock, since another thread may have filled the map while this one
    // waited.
    if (registry.filled.load(std::memory_order_relaxed))
        return;
    for (const ConverterEntry& entry : kConverters)
        registry.entries[entry.key] = &entry;
    // Must stay after the loop, or other threads could read a half-filled map without locking.
    registry.filled.store(true, std::memory_order_release);
}

const PixelConverterPair* FindPixelConverter(RasterType type, ColorModel variant)
{
    InitPixelConverters();
    const ConverterEntry* entry = nullptr;
    // An entry made for the colour model's side is preferred. Types without one fall back to the
    // plain entry below, so RGB-24 finds the same pair for every variant.
    if (variant == kColorModelCMYK)
        entry = FindEntry(kConverterKeyCmykSide + static_cast<uint32_t>(type));
    else if (variant != 0)
        entry = FindEntry(kConverterKeyOtherSide + static_cast<uint32_t>(type));
    if (!entry)
        entry = FindEntry(static_cast<uint32_t>(type));
    return entry ? &entry->pair : nullptr;
}

PixelConverter FindFromWorkingConverter(RasterType type, ColorModel variant)
{
    const PixelConverterPair* pair = FindPixelConverter(type, variant);
    return pair ? pair->fromWorking : nullptr;
}

void ConvertPixels(PixelConverter fromWorking, PixelConverter toWorking, void* dstBytes, int dstStep,
                   const void* srcBytes, int srcStep, int count, const void* key, const ImagePal* palette)
{
    auto* dst = static_cast<uint8_t*>(dstBytes);
    auto* src = static_cast<const uint8_t*>(srcBytes);
    bool fromIdentity = IsIdentityConverter(fromWorking);
    bool toIdentity = IsIdentityConverter(toWorking);
    // An identity converter means that side already holds working pixels, so its step can be left
    // out; with two of them only a copy remains.
    if (fromIdentity && toIdentity) {
        CopyPixels(dst, dstStep, src, srcStep, count);
        return;
    }
    if (toIdentity) {
        RunConverter(fromWorking, RowOf(fromWorking, false), dst, dstStep, src, srcStep, count, key, palette);
        return;
    }
    if (fromIdentity) {
        RunConverter(toWorking, RowOf(toWorking, true), dst, dstStep, src, srcStep, count, key, palette);
        return;
    }
    // Through a small block of 8-byte working values, so both sides still run as row loops.
    constexpr int kBlock = 256;
    // Each working pixel has an 8-byte slot, which holds the four-byte and the five-byte form
    // alike, so the buffer takes 2048 bytes of stack. Both converters must mean the same working
    // form.
    alignas(8) uint8_t working[kBlock * 8];
    RowFn toRow = RowOf(toWorking, true);
    RowFn fromRow = RowOf(fromWorking, false);
    while (count > 0) {
        // A count of 600 runs as blocks of 256, 256 and 88; a count of 0 or less never enters the
        // loop.
        int n = std::min(count, kBlock);
        // The same key and palette go to both steps: the first turns key pixels transparent, the
        // second may use them to write its target pixels.
        RunConverter(toWorking, toRow, working, 8, src, srcStep, n, key, palette);
        RunConverter(fromWorking, fromRow, dst, dstStep, working, 8, n, key, palette);
        // Widened before multiplying, so the offset is computed in pointer-sized arithmetic; a
        // negative step moves backwards.
        dst += static_cast<ptrdiff_t>(dstStep) * n;
        src += static_cast<ptrdiff_t>(srcStep) * n;
        count -= n;
    }
}
