/*
 * Creates, copies and frees palettes, and finds the entry nearest to a pixel, either by scanning
 * the entries or through a table indexed by the pixel's packed colour. chooseLookup picks the
 * table's key width from the entries, ImagePalSetLookup allocates and clears it, and lookups then
 * fill its slots as pixels arrive. A slot of 0 or more is an entry index, -1 means not yet
 * searched, and -2 or less points to a list of candidates kept behind the slots. Answers already
 * in the table do not follow later changes to the entries, so set the lookup again after changing
 * them.
 */
#include "pixmill/media/model/ImagePal.h"

#include "pixmill/media/model/PixelConverter.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr int kMaxEntries = 256;

// Distance weights of the default measure, roughly the eye's sensitivity to R, G, B.
constexpr int64_t kWeightR = 40, kWeightG = 64, kWeightB = 24;

// The weights go in before squaring, so a red difference of 10 adds (10 * 40)^2 = 160,000 and a
// green one 409,600. Callers only compare results, so no root is needed.
int64_t Distance(bool plain, int r, int g, int b, const uint8_t* entry)
{
    int64_t dr = r - entry[0], dg = g - entry[1], db = b - entry[2];
    if (!plain) {
        dr *= kWeightR;
        dg *= kWeightG;
        db *= kWeightB;
    }
    return dr * dr + dg * dg + db * db;
}

// Slots are filled lazily by whichever thread maps a pixel first; the answer is the same
// for every thread, so relaxed single-slot accesses suffice.
int16_t LoadSlot(const int16_t* cache, uint32_t key)
{
    return std::atomic_ref<int16_t>(const_cast<int16_t*>(cache)[key]).load(std::memory_order_relaxed);
}

void StoreSlot(const int16_t* cache, uint32_t key, int16_t value)
{
    std::atomic_ref<int16_t>(const_cast<int16_t*>(cache)[key]).store(value, std::memory_order_relaxed);
}

int CachedLookup(const ImagePal& pal, uint32_t key, const uint8_t* pixel)
{
    int16_t slot = LoadSlot(pal.cache, key);
    if (slot >= 0)
        return slot;
    int r = pixel[2], g = pixel[1], b = pixel[0];
    // A slot of -2 means the list starts 2 places past the direct slots. The choice is made from
    // the pixel's own bytes and is not stored, so two pixels with the same key may get different
    // entries.
    if (slot <= -2)
        return pal.nearestInList(
            r, g, b,
            pal.cache + (pal.cacheKind() == kImagePalCache15 ? ImagePal::kCache15Slots : ImagePal::kCache18Slots) -
                slot);
    int index = pal.nearestColor(r, g, b, -1);
    // From here on this index answers later pixels with the same key without another search.
    StoreSlot(pal.cache, key, static_cast<int16_t>(index));
    return index;
}

ImagePal* NewRecord(int count)
{
    auto* palette = static_cast<ImagePal*>(std::calloc(1, sizeof(ImagePal)));
    if (!palette)
        return nullptr;
    // With count 0 entries stays null. The zeroed record has no cache and no flags, so a new
    // palette starts with the weighted distance and the full scan.
    if (count > 0) {
        palette->entries = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(count), 3));
        if (!palette->entries) {
            std::free(palette);
            return nullptr;
        }
    }
    palette->count = count;
    palette->transparentIndex = count == 0 ? 0 : -1;
    return palette;
}

uint32_t Key15(const uint8_t* rgb) { return PackRGB15(rgb[0], rgb[1], rgb[2]); }
uint32_t Key18(const uint8_t* rgb) { return PackRGB18(rgb[0], rgb[1], rgb[2]); }

bool SameColor(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 3) == 0; }

// Two entries collide under a key when their colours differ but their keys are equal.
template <class KeyOf>
bool HasCollision(const ImagePal& pal, int limit, KeyOf keyOf)
{
    // Tries at most 32,640 pairs for a limit of 256. Equal colours are no collision, because the
    // search answers with the first of them anyway.
    for (int j = 0; j < limit; ++j)
        for (int l = j + 1; l < limit; ++l) {
            const uint8_t* a = pal.entries + 3 * j;
            const uint8_t* b = pal.entries + 3 * l;
            if (!SameColor(a, b) && keyOf(a) == keyOf(b))
                return true;
        }
    return false;
}

// Candidate lists for RGB-15 keys that several distinct entries share.
void BuildCandidateLists(ImagePal& pal, int limit)
{
    int16_t* lists = pal.cache + ImagePal::kCache15Slots;
    // Positions are stored negated, and 0 and -1 already have a meaning as slot values, so the
    // first list starts at 2.
    int next = 2;
    for (int j = 0; j < limit; ++j) {
        const uint8_t* a = pal.entries + 3 * j;
        uint32_t key = Key15(a);
        // An earlier entry with this key has already written the list, and this entry is covered
        // by it.
        if (pal.cache[key] != ImagePal::kSlotUnknown)
            continue;
        std::vector<int16_t> found;
        for (int l = j + 1; l < limit; ++l) {
            const uint8_t* b = pal.entries + 3 * l;
            if (!SameColor(a, b) && Key15(b) == key)
                found.push_back(static_cast<int16_t>(l));
        }
        if (found.empty())
            continue;
        // A list takes found.size() + 2 places: entry j, the others and the closing -1.
        if (next + static_cast<int>(found.size()) + 2 > ImagePal::kCacheListSlots)
            return; // more lists than room: the rest are answered by the lazy search
        // If entries 3, 7 and 9 share the first such key, its slot becomes -2, places 2 to 5 hold
        // 3, 7, 9, -1, and the next list starts at 6.
        pal.cache[key] = static_cast<int16_t>(-next);
        lists[next++] = static_cast<int16_t>(j);
        for (int16_t l : found)
            lists[next++] = l;
        lists[next++] = -1;
    }
}

} // namespace

uint64_t ImagePalCacheBytes(uint16_t kind)
{
    if (kind == kImagePalCache15)
        return (ImagePal::kCache15Slots + ImagePal::kCacheListSlots) * sizeof(int16_t);
    if (kind == kImagePalCache18)
        return (ImagePal::kCache18Slots + ImagePal::kCacheListSlots) * sizeof(int16_t);
    return 0;
}

int ImagePal::nearestColor(int r, int g, int b, int skip) const
{
    bool plain = (flags & kImagePalPlainDistance) != 0;
    int best = 0;
    int64_t bestDistance = std::numeric_limits<int64_t>::max();
    for (int i = 0; i < count; ++i) {
        if (i == skip)
            continue;
        int64_t distance = Distance(plain, r, g, b, entries + 3 * i);
        // The strict comparison lets the lowest index win a tie.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}

int ImagePal::nearestInList(int r, int g, int b, const int16_t* list) const
{
    bool plain = (flags & kImagePalPlainDistance) != 0;
    int best = 0;
    int64_t bestDistance = std::numeric_limits<int64_t>::max();
    for (; *list >= 0; ++list) {
        // Keeps a listed index at or beyond the current count from reading past the entries.
        if (*list >= count)
            continue;
        int64_t distance = Distance(plain, r, g, b, entries + 3 * *list);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = *list;
        }
    }
    return best;
}

int ImagePal::nearestCached15(const uint8_t* pixel) const
{
    return CachedLookup(*this, PackRGB15(pixel[2], pixel[1], pixel[0]), pixel);
}

int ImagePal::nearestCached18(const uint8_t* pixel) const
{
    return CachedLookup(*this, PackRGB18(pixel[2], pixel[1], pixel[0]), pixel);
}

int ImagePal::nearest(const uint8_t* pixel) const
{
    if (cache && cacheKind() == kImagePalCache15)
        return nearestCached15(pixel);
    if (cache && cacheKind() == kImagePalCache18)
        return nearestCached18(pixel);
    return nearestColor(pixel[2], pixel[1], pixel[0], -1);
}

ErrorCode ImagePal::chooseLookup()
{
    int limit = count < kMaxEntries ? count : kMaxEntries;
    bool collide15 = HasCollision(*this, limit, Key15);
    if (!collide15)
        return ImagePalSetLookup(this, kImagePalCache15);
    if (!HasCollision(*this, limit, Key18))
        return ImagePalSetLookup(this, kImagePalCache18);
    // Both key widths collide, so the smaller table (66,560 bytes against 525,312) is used with
    // lists. The lists must come after this call, which resets the slots to -1.
    ErrorCode result = ImagePalSetLookup(this, kImagePalCache15);
    if (result == kErrNone && cacheKind() == kImagePalCache15 && cache)
        BuildCandidateLists(*this, limit);
    return result;
}

// The holder must be null or own a palette, since its content is freed before count is checked.
// After a failure it holds null.
ErrorCode ImagePalCreate(ImagePal** out, int count)
{
    ImagePalFree(out);
    if (count < 0)
        return kErrParameterBad;
    *out = NewRecord(count);
    return *out ? kErrNone : kErrInsufficientMemory;
}

ErrorCode ImagePalCreateGray(ImagePal** out, int count)
{
    int entries = count < 0 ? -count : count;
    ErrorCode result = ImagePalCreate(out, entries);
    if (result != kErrNone)
        return result;
    // One entry has no ramp to spread over: it takes the ramp's start.
    int span = entries > 1 ? entries - 1 : 1;
    for (int i = 0; i < entries; ++i) {
        // A count of 4 gives 0, 85, 170, 255, and -4 gives the same ramp reversed.
        int value = (i & 0xFF) * 255 / span;
        if (count < 0)
            value = 255 - value;
        std::memset((*out)->entries + 3 * i, value, 3);
    }
    return kErrNone;
}

ErrorCode ImagePalCreateWebSafe(ImagePal** out)
{
    static constexpr uint8_t kLevels[6] = {0xFF, 0xCC, 0x99, 0x66, 0x33, 0x00};
    ErrorCode result = ImagePalCreate(out, 216);
    if (result != kErrNone)
        return result;
    // Blue varies fastest, so an entry's index is 36r + 6g + b in level positions: 0 is white, 36
    // is {CC, FF, FF} and 215 is black.
    uint8_t* entry = (*out)->entries;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b) {
                *entry++ = kLevels[r];
                *entry++ = kLevels[g];
                *entry++ = kLevels[b];
            }
    return kErrNone;
}

// The source must not be the palette in the holder, which is freed first. A null source succeeds
// and leaves the holder null.
ErrorCode ImagePalCopy(ImagePal** out, const ImagePal* source)
{
    ImagePalFree(out);
    if (!source)
        return kErrNone;
    ImagePal* copy = NewRecord(source->count);
    if (!copy)
        return kErrInsufficientMemory;
    copy->extra = source->extra;
    if (source->count > 0)
        std::memcpy(copy->entries, source->entries, static_cast<size_t>(source->count) * 3);
    copy->transparentIndex = source->transparentIndex;
    // List positions are relative to the table, so a byte copy keeps them valid along with the
    // answers found so far.
    uint64_t cacheBytes = ImagePalCacheBytes(source->cacheKind());
    if (source->cache && cacheBytes) {
        copy->cache = static_cast<int16_t*>(std::malloc(cacheBytes));
        if (!copy->cache) {
            ImagePalFree(&copy);
            return kErrInsufficientMemory;
        }
        std::memcpy(copy->cache, source->cache, cacheBytes);
        copy->flags = source->cacheKind();
    }
    *out = copy;
    return kErrNone;
}

void ImagePalFree(ImagePal** holder)
{
    if (!holder || !*holder)
        return;
    std::free((*holder)->cache);
    std::free((*holder)->entries);
    std::free(*holder);
    *holder = nullptr;
}

ErrorCode ImagePalSetLookup(ImagePal* palette, int kind)
{
    if (!palette)
        return kErrParameterBad;
    // Another kind drops the old table first, even if the new kind is then refused.
    if (kind != palette->cacheKind()) {
        std::free(palette->cache);
        palette->cache = nullptr;
        palette->flags &= ~kImagePalCacheKinds;
    }
    if (kind != 0 && kind != kImagePalCache15 && kind != kImagePalCache18)
        return kErrUnsupportedFeatures;
    if (kind == 0)
        return kErrNone;
    uint64_t bytes = ImagePalCacheBytes(static_cast<uint16_t>(kind));
    if (!palette->cache) {
        palette->cache = static_cast<int16_t*>(std::malloc(bytes));
        if (!palette->cache)
            return kErrInsufficientMemory;
    }
    // Bytes of 0xFF make each 16-bit slot -1, which is kSlotUnknown. Setting the same kind again
    // reuses the memory but forgets its answers and lists.
    std::memset(palette->cache, 0xFF, bytes);
    palette->flags |= static_cast<uint16_t>(kind);
    return kErrNone;
}

// Steps are in bytes, and three bytes are read at each source position. Mapping may write to the
// palette's cache despite the const.
void ImagePalMapRow(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int count, const ImagePal* palette)
{
    for (int i = 0; i < count; ++i, dst += dstStep, src += srcStep)
        *dst = static_cast<uint8_t>(palette->nearest(src));
}
