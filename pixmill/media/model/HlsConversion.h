#pragma once
// The HLS-24 form's integer formulas (bytes lightness, saturation, hue), shared by the
// pixel converters and by work that needs the round trip inline for every pixel (colour
// ranking). The divisions by a value of the colour are multiplications by a reciprocal:
// numerators stay below 65,026 and divisors below 511, where the reciprocal below is
// exact, so the results equal plain integer division.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace HlsConversion {

constexpr int kLargestDivisor = 510;

constexpr std::array<uint64_t, kLargestDivisor + 1> MakeReciprocals()
{
    std::array<uint64_t, kLargestDivisor + 1> table{};
    for (uint64_t d = 1; d <= kLargestDivisor; ++d)
        table[d] = (uint64_t{1} << 32) / d + 1;
    return table;
}
// Entry 0 is 0, so a division by 0 gives 0.
inline constexpr std::array<uint64_t, kLargestDivisor + 1> kReciprocals = MakeReciprocals();

// n / d for 0 <= n <= 65,025 and 1 <= d <= 510; 0 for d 0.
inline int Divide(int n, int d)
{
    return static_cast<int>((static_cast<uint64_t>(n) * kReciprocals[static_cast<size_t>(d)]) >> 32);
}

struct Hls {
    uint8_t lightness, saturation, hue;
};

struct Rgb {
    uint8_t r, g, b;
};

// a when chosen, else b, by masks: the compiler turns the plain conditional into branches,
// and in pictures with detail which channel is largest and the sign of a difference
// change from pixel to pixel.
inline int Select(bool chosen, int a, int b) { return b ^ ((a ^ b) & -static_cast<int>(chosen)); }

inline Hls FromRgb(int r, int g, int b)
{
    const int mx = std::max(std::max(r, g), b), mn = std::min(std::min(r, g), b);
    const int l = (mx + mn) >> 1;
    const int delta = mx - mn;
    // A grey (delta 0) divides by a divisor of 0 or 510: its reciprocal gives 0, as the
    // formulas want (saturation and hue 0). Neither quotient exceeds 255.
    const int sat = Divide(delta * 255, Select(l < 128, mx + mn, 510 - mx - mn));
    const bool redLargest = r == mx, greenLargest = g == mx;
    const int difference = Select(redLargest, g - b, Select(greenLargest, b - r, r - g));
    const int offset = Select(redLargest, 0, Select(greenLargest, 510, 1020));
    const int sign = difference >> 31; // -1 or 0
    const int magnitude = Divide(((difference ^ sign) - sign) * 255, delta);
    const int h = ((magnitude ^ sign) - sign) + offset;
    int hue = h / 6;
    hue += 255 & (hue >> 31);
    return {static_cast<uint8_t>(l), static_cast<uint8_t>(sat), static_cast<uint8_t>(hue)};
}

inline Rgb ToRgb(int l, int sat, int hue)
{
    const int sextant = (hue * 6) >> 8;
    const int rising = hue * 6 - 256 * sextant;
    const int f = Select(sextant & 1, 255 - rising, rising);
    const int mx = Select(l < 128, l * (sat + 255) / 255, sat + l - sat * l / 255);
    const int mn = 2 * l - mx;
    const int mid = (mx - mn) * f / 255 + mn;
    auto clamp = [](int v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); };
    // Largest, middle and smallest in bytes 0, 1, 2; per sextant, the byte (times 8) that
    // goes to R, G and B.
    const uint32_t values = clamp(mx) | clamp(mid) << 8 | clamp(mn) << 16;
    static constexpr uint8_t kShifts[6][3] = {{0, 8, 16}, {8, 0, 16}, {16, 0, 8}, {16, 8, 0}, {8, 16, 0}, {0, 16, 8}};
    const uint8_t* pick = kShifts[sextant];
    return {static_cast<uint8_t>(values >> pick[0]), static_cast<uint8_t>(values >> pick[1]),
            static_cast<uint8_t>(values >> pick[2])};
}

// B, G, R in the low three bytes, through HLS-24 and back; the fourth byte comes back 0.
inline uint32_t RoundTrip(uint32_t bgr)
{
    const Hls hls = FromRgb((bgr >> 16) & 0xFF, (bgr >> 8) & 0xFF, bgr & 0xFF);
    const Rgb rgb = ToRgb(hls.lightness, hls.saturation, hls.hue);
    return uint32_t{rgb.b} | uint32_t{rgb.g} << 8 | uint32_t{rgb.r} << 16;
}

// RoundTrip over count words, eight at a time where the processor has AVX2.
void RoundTripRow(uint32_t* pixels, size_t count);

} // namespace HlsConversion
