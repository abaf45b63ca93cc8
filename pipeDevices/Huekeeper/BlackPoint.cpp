/*
 * Lifts the black end of a CMYK profile's PCS-to-device table to the darkest neutral that its
 * gamut tag marks as printable. BuildBlackPointProfile drives it: the gamut tag yields a
 * lightness, the lightness a 256-entry curve, and the curve is worked into the first input table
 * of the tag that serves the intent. The new tag goes into a copy in memory, so the given
 * destination is not rewritten. Where there is nothing to compensate, the same profile comes back
 * retained. The functions that parse tag bytes share Invalid for damaged input.
 */
#include "pipeDevices/Huekeeper/BlackPoint.h"

#include "pipeDevices/Huekeeper/HuekeeperFailure.h"
#include "pipeDevices/Huekeeper/Profiles.h"
#include "sdk/glue/HostCalls.h"

#include <memory>

namespace huekeeper {

namespace {

using icc::ReadBig16;
using icc::ReadBig32;

constexpr const wchar_t* kInvalidProfile = L"The cmyk profile does not appear to be valid";
constexpr size_t kLut8TablesStart = 48;
constexpr size_t kLut16TablesStart = 52;
constexpr uint32_t kMaxChannels = 15;

[[noreturn]] void Invalid() { throw Failure(L"%ls", kInvalidProfile); }

void WriteBig16(uint8_t* bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

// gridPoints to the power of channels, times outputs; 0 when it passes limit.
uint64_t ClutEntries(uint64_t gridPoints, uint32_t channels, uint64_t outputs, uint64_t limit)
{
    uint64_t entries = outputs;
    for (uint32_t i = 0; i < channels; ++i) {
        // Dividing before multiplying keeps entries from passing limit or wrapping. gridPoints
        // must not be 0, so the callers test it first. With 33 points, 3 channels and 4 outputs
        // the result is 4 × 35937 = 143748.
        if (entries > limit / gridPoints)
            return 0;
        entries *= gridPoints;
    }
    return entries <= limit ? entries : 0;
}

// A table of count entries read at position x (0 to 65535) between its entries, with
// integer steps that truncate toward zero.
uint16_t ReadTableAt(const uint8_t* table, uint64_t count, int64_t x)
{
    // Positions are scaled by 65535, so the whole part is the index and the remainder the weight.
    // With 256 entries x = 32768 gives p = 8355840, index 127 and remainder 32895, about halfway
    // to entry 128.
    const int64_t p = x * static_cast<int64_t>(count - 1);
    const int64_t i = p / 65535;
    const int64_t low = ReadBig16(table + 2 * i);
    // x = 65535 lands exactly on the last entry, which has no right-hand neighbour to read.
    if (i >= static_cast<int64_t>(count) - 1)
        return static_cast<uint16_t>(low);
    const int64_t high = ReadBig16(table + 2 * (i + 1));
    return static_cast<uint16_t>(low + (high - low) * (p - 65535 * i) / 65535);
}

struct Lut16Layout {
    uint32_t inputs, outputs, gridPoints, inputEntries, outputEntries;
    uint64_t clutEntries;
};

Lut16Layout ReadLut16Layout(std::span<const uint8_t> tag)
{
    if (tag.size() < kLut16TablesStart)
        Invalid();
    Lut16Layout layout{tag[8], tag[9], tag[10], ReadBig16(tag.data() + 48), ReadBig16(tag.data() + 50), 0};
    if (layout.inputs == 0 || layout.inputs > kMaxChannels || layout.outputs == 0 || layout.outputs > kMaxChannels ||
        layout.gridPoints < 2 || layout.inputEntries < 2 || layout.outputEntries < 2)
        Invalid();
    // Bounding the count by the tag's size keeps the doubled sum below from overflowing; that sum
    // is the exact check in bytes.
    layout.clutEntries = ClutEntries(layout.gridPoints, layout.inputs, layout.outputs, tag.size());
    const uint64_t declared =
        kLut16TablesStart + 2 * (uint64_t(layout.inputs) * layout.inputEntries + layout.clutEntries +
                                 uint64_t(layout.outputs) * layout.outputEntries);
    if (layout.clutEntries == 0 || declared > tag.size())
        Invalid();
    return layout;
}

std::vector<uint8_t> CompensatedLut8(std::span<const uint8_t> tag, const BlackPointCurve& curve)
{
    if (tag.size() < kLut8TablesStart)
        Invalid();
    const uint32_t inputs = tag[8], outputs = tag[9], gridPoints = tag[10];
    if (inputs == 0 || inputs > kMaxChannels || outputs == 0 || outputs > kMaxChannels || gridPoints < 2)
        Invalid();
    const uint64_t clut = ClutEntries(gridPoints, inputs, outputs, tag.size());
    if (clut == 0 || kLut8TablesStart + 256 * uint64_t(inputs) + clut + 256 * uint64_t(outputs) > tag.size())
        Invalid();
    std::vector<uint8_t> out(tag.begin(), tag.end());
    for (size_t j = 0; j < 256; ++j) {
        // Since 257 × 255 is 65535, a table byte v gives i = v with remainder 0, so it is replaced
        // by the high byte of curve[v].
        const int64_t p = int64_t(out[kLut8TablesStart + j]) * 257 * 255;
        const int64_t i = p / 65535;
        int64_t r = curve[i];
        if (i < 255)
            r = curve[i] + (int64_t(curve[i + 1]) - curve[i]) * (p - 65535 * i) / 65535;
        out[kLut8TablesStart + j] = static_cast<uint8_t>(r >> 8);
    }
    return out;
}

// The input tables of a lut16 tag share one entry count, so giving the first one 256 entries means
// resampling the others to 256 as well. The grid and the output tables are copied unchanged behind
// them.
std::vector<uint8_t> CompensatedLut16(std::span<const uint8_t> tag, const BlackPointCurve& curve)
{
    const Lut16Layout layout = ReadLut16Layout(tag);
    const uint8_t* tables = tag.data() + kLut16TablesStart;
    const uint64_t oldTables = 2 * uint64_t(layout.inputs) * layout.inputEntries;
    const uint64_t rest = 2 * (layout.clutEntries + uint64_t(layout.outputs) * layout.outputEntries);
    std::vector<uint8_t> out(kLut16TablesStart + 2 * 256 * size_t(layout.inputs) + rest);
    std::copy(tag.begin(), tag.begin() + 48, out.begin());
    WriteBig16(out.data() + 48, 256);
    WriteBig16(out.data() + 50, static_cast<uint16_t>(layout.outputEntries));
    uint8_t* newTables = out.data() + kLut16TablesStart;
    // The curve acts first: entry j reads the old table at position curve[j].
    for (size_t j = 0; j < 256; ++j)
        WriteBig16(newTables + 2 * j, ReadTableAt(tables, layout.inputEntries, curve[j]));
    for (uint32_t c = 1; c < layout.inputs; ++c) {
        const uint8_t* old = tables + 2 * size_t(c) * layout.inputEntries;
        uint8_t* fresh = newTables + 2 * 256 * size_t(c);
        for (size_t j = 0; j < 256; ++j) {
            // Position j × 65535 / 255 is j × 257. A 256-entry table would be read exactly on its
            // entries there, so its values are copied directly.
            const uint16_t value = layout.inputEntries == 256 ? ReadBig16(old + 2 * j)
                                                              : ReadTableAt(old, layout.inputEntries, j * 65535 / 255);
            WriteBig16(fresh + 2 * j, value);
        }
    }
    std::copy(tables + oldTables, tables + oldTables + rest, newTables + 2 * 256 * size_t(layout.inputs));
    return out;
}

// Intents 1 and 3 share the B2A1 table.
uint32_t TagOfIntent(uint32_t intent)
{
    switch (intent) {
    case 2:
        return icc::Signature("B2A2");
    case 0:
        return icc::Signature("B2A0");
    default:
        return icc::Signature("B2A1");
    }
}

} // namespace

BlackPointCurve MakeBlackPointCurve(uint16_t lightness, double amount)
{
    // b is the black level and k the point where the curve meets the identity. Below k the cubic
    // starts at b and reaches k with slope 1, so there is no kink. For b = 0.1 and amount 0.5, k
    // is 0.55.
    const double b = lightness / 65535.0;
    const double k = (1 - b) * amount + b;
    BlackPointCurve curve{};
    double x = 0;
    // x is added up step by step, as the curve has always been made.
    for (size_t i = 0; i < curve.size(); ++i, x += 1.0 / 255) {
        const double y = x >= k ? x : b + (1 - 3 * b / (2 * k)) * x + (b / (2 * k * k * k)) * x * x * x;
        // On the identity part y × 65535 is close to 257 × i. The added 0.25 stops a sum that is a
        // little too small from being cut to the next lower value, and 1.0 still gives 65535.
        curve[i] = static_cast<uint16_t>(static_cast<int64_t>(y * 65535 + 0.25));
    }
    return curve;
}

uint16_t BlackPointLightnessOfGamut(std::span<const uint8_t> tag)
{
    if (tag.size() < kLut8TablesStart)
        Invalid();
    if (tag[8] != 3)
        return 0;
    const uint32_t type = ReadBig32(tag.data());
    const uint64_t outputs = tag[9];
    const uint64_t gridPoints = tag[10];
    uint64_t start = 0;
    uint64_t entrySize = 0;
    if (type == icc::Signature("mft1")) {
        start = kLut8TablesStart + 256 * 3;
        entrySize = 1;
    } else if (type == icc::Signature("mft2")) {
        if (tag.size() < kLut16TablesStart)
            Invalid();
        const uint64_t inputEntries = ReadBig16(tag.data() + 48);
        if (inputEntries < 2)
            Invalid();
        start = kLut16TablesStart + 2 * 3 * inputEntries;
        entrySize = 2;
    } else {
        Invalid();
    }
    if (outputs == 0 || outputs > kMaxChannels || gridPoints < 2)
        Invalid();
    const uint64_t entries = ClutEntries(gridPoints, 3, outputs, tag.size());
    if (entries == 0 || start + entries * entrySize > tag.size())
        Invalid();
    const uint64_t middle = gridPoints / 2;
    // The first input varies slowest, and the other two stay at their middle grid point. With 33
    // points and l = 2 the entry is (2 × 33 + 16) × 33 + 16 = 2722. A first output of 0 means in
    // gamut.
    auto inGamut = [&](uint64_t l) {
        const uint8_t* entry =
            tag.data() + start + ((l * gridPoints + middle) * gridPoints + middle) * outputs * entrySize;
        return (entrySize == 1 ? entry[0] : ReadBig16(entry)) == 0;
    };
    if (inGamut(0))
        return 0;
    for (uint64_t l = 1; l < gridPoints; ++l) {
        if (inGamut(l))
            return static_cast<uint16_t>(l * 65535 / (gridPoints - 1));
    }
    Invalid();
}

std::vector<uint8_t> CompensatedLut(std::span<const uint8_t> tag, const BlackPointCurve& curve)
{
    if (tag.size() < 4)
        Invalid();
    switch (ReadBig32(tag.data())) {
    case icc::Signature("mft1"):
        return CompensatedLut8(tag, curve);
    case icc::Signature("mBA "):
        return {};
    default:
        return CompensatedLut16(tag, curve);
    }
}

uint16_t FindBlackPointLightness(const ProfileHandle* profile)
{
    const uint32_t gamut = icc::Signature("gamt");
    if (!HasTag(profile, gamut))
        return 0;
    return BlackPointLightnessOfGamut(ReadTag(profile, gamut));
}

ProfileHandle* BuildBlackPointProfile(const ProfileHandle* destination, uint32_t intent, double amount)
{
    // The cast serves only to retain the handle. On each return the caller gets a reference of its
    // own to release.
    auto* shared = const_cast<ProfileHandle*>(destination);
    if (ProfileColorSpace(destination) != kColorSpaceCMYK)
        return OxSDK_HuekeeperRetainProfile(shared);
    const uint32_t signature = TagOfIntent(intent);
    const uint16_t lightness = FindBlackPointLightness(destination);
    if (lightness == 0)
        return OxSDK_HuekeeperRetainProfile(shared);
    const std::vector<uint8_t> table =
        CompensatedLut(ReadTag(destination, signature), MakeBlackPointCurve(lightness, amount));
    if (table.empty()) {
        oxsdk::LogDebugf(L"Huekeeper: tag '%ls' is a lutBtoA table; no black point compensation",
                         TagSignatureText(signature).c_str());
        return OxSDK_HuekeeperRetainProfile(shared);
    }
    // Held so that the copy is released if WriteTag throws.
    std::unique_ptr<ProfileHandle, void (*)(ProfileHandle*)> copy(CopyProfileToMemory(destination),
                                                                  OxSDK_HuekeeperReleaseProfile);
    WriteTag(copy.get(), signature, table);
    return copy.release();
}

} // namespace huekeeper
