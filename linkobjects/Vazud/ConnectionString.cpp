/*
 * Cuts a connection string into name and value pairs and turns a Base64 account key into bytes.
 * The two functions share no state and keep nothing between calls. The split first collects
 * tokens, then pairs them in text order. The decoder gathers six bits per character and writes
 * three bytes for every four characters, checking the size limit before it writes.
 */
#include "linkobjects/Vazud/ConnectionString.h"
#include "sdk/glue/Base64.h"

namespace vazud {

namespace {

bool IsDelimiter(wchar_t c) { return c == L';' || c == L'='; }

bool IsSkipped(wchar_t c) { return c == L'\t' || c == L'\n' || c == L'\r' || c == L' '; }

} // namespace

std::vector<Setting> SplitConnectionString(std::wstring_view text)
{
    std::vector<std::wstring_view> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsDelimiter(text[i]))
            ++i;
        const size_t start = i;
        while (i < text.size() && !IsDelimiter(text[i]))
            ++i;
        if (i > start)
            tokens.push_back(text.substr(start, i - start));
    }
    std::vector<Setting> settings;
    // The bound t + 1 leaves out an unpaired last token: "A=1;B" gives the tokens A, 1 and B, but
    // one pair.
    for (size_t t = 0; t + 1 < tokens.size(); t += 2)
        settings.emplace_back(std::wstring(tokens[t]), std::wstring(tokens[t + 1]));
    return settings;
}

int DecodeAccountKey(std::wstring_view text, std::vector<uint8_t>& out)
{
    // Old content goes first, but a failure later on leaves the bytes decoded so far, so callers
    // must go by the result code.
    out.clear();
    uint32_t group = 0;
    int count = 0;
    for (wchar_t c : text) {
        if (IsSkipped(c))
            continue;
        if (c == L'=')
            break;
        const int value = oxsdk::Base64Value(c);
        if (value < 0)
            return kKeyBadCharacter;
        group = (group << 6) | uint32_t(value);
        if (++count == 4) {
            // With 126 bytes stored, another group would make 129 and is refused before anything
            // is written.
            if (out.size() + 3 > kKeyLimit)
                return kKeyTooLong;
            out.push_back(uint8_t(group >> 16));
            out.push_back(uint8_t(group >> 8));
            out.push_back(uint8_t(group));
            group = 0;
            count = 0;
        }
    }
    // One leftover character still gives a byte (its six bits, shifted up).
    const size_t tail = count == 0 ? 0 : count == 3 ? 2 : 1;
    if (out.size() + tail > kKeyLimit)
        return kKeyTooLong;
    if (count == 1) {
        out.push_back(uint8_t(group << 2));
    } else if (count == 2) {
        // Two characters carry 12 bits: the upper eight make the byte and the lower four are
        // dropped.
        out.push_back(uint8_t(group >> 4));
    } else if (count == 3) {
        out.push_back(uint8_t(group >> 10));
        out.push_back(uint8_t(group >> 2));
    }
    return 0;
}

} // namespace vazud
