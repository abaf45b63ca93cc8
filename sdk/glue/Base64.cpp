/*
 * Converts bytes to Base64 text in the alphabet with + and /, and back. Both directions work
 * through a 24-bit group: three bytes on one side, four 6-bit values on the other. The decoder
 * takes text with or without padding but no spaces or line breaks, and leaves the output empty
 * when it answers false.
 */
#include "sdk/glue/Base64.h"

namespace oxsdk {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

int Base64Value(wchar_t c)
{
    if (c >= L'A' && c <= L'Z')
        return c - L'A';
    if (c >= L'a' && c <= L'z')
        return c - L'a' + 26;
    if (c >= L'0' && c <= L'9')
        return c - L'0' + 52;
    if (c == L'+')
        return 62;
    if (c == L'/')
        return 63;
    return -1;
}

std::string Base64Encode(const void* bytes, size_t count)
{
    const auto* in = static_cast<const uint8_t*>(bytes);
    std::string out;
    out.reserve((count + 2) / 3 * 4);
    for (size_t i = 0; i < count; i += 3) {
        const size_t left = count - i;
        uint32_t group = uint32_t(in[i]) << 16;
        if (left > 1)
            group |= uint32_t(in[i + 1]) << 8;
        if (left > 2)
            group |= in[i + 2];
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        // The single byte 0x4D gives the indices 19 and 16 and then two pads: "TQ==".
        out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        out += left > 2 ? kAlphabet[group & 63] : '=';
    }
    return out;
}

bool Base64Decode(std::string_view text, std::vector<uint8_t>& out)
{
    out.clear();
    // Padding only at the very end, at most two, and only to fill the last group.
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    const std::string_view body = text.substr(0, text.size() - padding);
    // Padded text must come in whole groups, and one leftover character carries only 6 bits, too
    // few for a byte. "TQ==" and "TQ" pass; "TQ=" and "T" do not.
    if ((padding && text.size() % 4 != 0) || body.size() % 4 == 1) {
        return false;
    }
    out.reserve(body.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int count = 0;
    for (char c : body) {
        const int value = Base64Value(static_cast<unsigned char>(c));
        if (value < 0) {
            out.clear();
            return false;
        }
        group = (group << 6) | uint32_t(value);
        if (++count == 4) {
            out.push_back(uint8_t(group >> 16));
            out.push_back(uint8_t(group >> 8));
            out.push_back(uint8_t(group));
            group = 0;
            count = 0;
        }
    }
    // Two characters hold 12 bits, of which the low 4 are filler: "TQ" gives 1232, and 1232 >> 4
    // is 0x4D. Three hold 18 bits with 2 of filler.
    if (count == 2) {
        out.push_back(uint8_t(group >> 4));
    } else if (count == 3) {
        out.push_back(uint8_t(group >> 10));
        out.push_back(uint8_t(group >> 2));
    }
    return true;
}

} // namespace oxsdk
