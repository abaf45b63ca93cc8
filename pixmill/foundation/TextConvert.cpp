/*
 * Converts between wide text, standard UTF-8, per-unit UTF-8 and UTF-16. Decoding is layered:
 * DecodeSequence checks one byte sequence, DecodeCharacter joins surrogate halves, and DecodeText
 * feeds a whole text to a sink. Standard UTF-8 output goes through NextScalar and CuAppendUtf8,
 * while the per-unit form goes through UTF-16 units and never joins pairs. Characters beyond
 * U+FFFF are stored in one wchar_t, so the code relies on that type being 32 bits wide.
 */
#include "pixmill/foundation/TextConvert.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Stands in for the length when only a terminating NUL bounds the text.
constexpr size_t kMaxExamined = 2147483647;

bool IsHighSurrogate(char32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogate(char32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }
bool IsSurrogate(char32_t v) { return v >= 0xD800 && v <= 0xDFFF; }
// Each half carries 10 bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
char32_t CombinePair(char32_t high, char32_t low) { return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00); }

// Decodes one sequence (1 to 4 bytes) at s, reading no byte at or past avail. A NUL
// byte is never a continuation byte, so on NUL-terminated text nothing past the
// terminator is read either. Answers the bytes used, 0 when the sequence is invalid.
size_t DecodeSequence(const unsigned char* s, size_t avail, char32_t& value)
{
    const unsigned char lead = s[0];
    size_t length;
    char32_t v;
    if (lead < 0x80) {
        value = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, v = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, v = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, v = lead & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        // The bound is tested before the byte is read. E2 82 AC builds up 0x2, 0x82, then 0x20AC.
        if (i >= avail || (s[i] & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    // Four bytes can carry more than Unicode allows: F4 90 80 80 gives 0x110000 and is refused.
    // The caller's value is written only on success.
    if (v > 0x10FFFF)
        return 0;
    value = v;
    return length;
}

// Decodes one character: a high surrogate followed by a low one (each coded on its own)
// gives the character they stand for.
size_t DecodeCharacter(const unsigned char* s, size_t avail, char32_t& value)
{
    size_t used = DecodeSequence(s, avail, value);
    if (used == 0 || !IsHighSurrogate(value) || used >= avail)
        return used;
    char32_t low;
    size_t next = DecodeSequence(s + used, avail - used, low);
    // If the next sequence is broken or no low surrogate, the high one is returned alone and the
    // next call judges those bytes again, so a fault there is still reported.
    if (next != 0 && IsLowSurrogate(low)) {
        value = CombinePair(value, low);
        used += next;
    }
    return used;
}

// Walks the text character by character, handing each to sink. Stops at a NUL byte
// when stopAtNul. Answers false at the first invalid sequence.
template <class Sink>
bool DecodeText(const unsigned char* s, size_t avail, bool stopAtNul, Sink&& sink)
{
    size_t pos = 0;
    while (pos < avail) {
        if (stopAtNul && s[pos] == 0)
            break;
        char32_t value;
        size_t used = DecodeCharacter(s + pos, avail - pos, value);
        if (used == 0)
            return false;
        // The sink has already received the characters before a fault, so a caller that wants all
        // or nothing must discard them when the answer is false.
        sink(value);
        pos += used;
    }
    return true;
}

// The character at text[i], a pair of surrogate characters joined into one. Advances i.
char32_t NextScalar(std::wstring_view text, size_t& i)
{
    // Going through uint32_t turns a negative wchar_t into a huge value, which CuAppendUtf8 then
    // replaces.
    const char32_t v = static_cast<char32_t>(static_cast<uint32_t>(text[i++]));
    if (IsHighSurrogate(v) && i < text.size()) {
        const char32_t low = static_cast<char32_t>(static_cast<uint32_t>(text[i]));
        if (IsLowSurrogate(low)) {
            ++i;
            return CombinePair(v, low);
        }
    }
    // An unpaired surrogate is passed on unchanged; replacing it is the encoder's task.
    return v;
}

template <class T>
MallocHolder<T> MallocCopy(const T* data, size_t count)
{
    // The extra element holds the terminator, so even count 0 allocates a block and a null holder
    // means only that memory ran out.
    MallocHolder<T> block(static_cast<T*>(std::malloc((count + 1) * sizeof(T))));
    if (block) {
        if (count)
            std::memcpy(block.get(), data, count * sizeof(T));
        block.get()[count] = T(0);
    }
    return block;
}

const unsigned char* Bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

} // namespace

MallocHolder<char> CuWideToUtf8Alloc(const wchar_t* text)
{
    const std::string bytes =
        text ? CuWideToUtf8String(std::wstring_view(text, wcsnlen(text, INT_MAX))) : std::string();
    return MallocCopy(bytes.data(), bytes.size());
}

// For lengths 2 and 3 the lead byte is masked but not checked, so length must already fit it, and
// that many bytes must be readable. C3 A9 with length 2 gives 0x03 << 6 | 0x29 = 0xE9.
uint16_t CuUtf8DecodeChar(const unsigned char* bytes, int length)
{
    auto continuation = [bytes](int i) { return (bytes[i] & 0xC0) == 0x80; };
    switch (length) {
    case 1:
        return bytes[0] < 0x80 ? bytes[0] : 0xFFFF;
    case 2:
        if (!continuation(1))
            return 0xFFFF;
        return static_cast<uint16_t>(((bytes[0] & 0x1F) << 6) | (bytes[1] & 0x3F));
    case 3:
        if (!continuation(1) || !continuation(2))
            return 0xFFFF;
        return static_cast<uint16_t>(((bytes[0] & 0x0F) << 12) | ((bytes[1] & 0x3F) << 6) | (bytes[2] & 0x3F));
    default:
        return 0xFFFF;
    }
}

int64_t CuUtf8Length(const char* utf8)
{
    if (!utf8)
        return 0;
    int64_t count = 0;
    // Joined pairs count once, matching what CuUtf8ToWide stores, so this count plus one is enough
    // room for it.
    if (!DecodeText(Bytes(utf8), kMaxExamined, true, [&count](char32_t) { ++count; }))
        return -1;
    return count;
}

void CuUtf8ToWide(wchar_t* destination, const char* utf8, size_t capacity)
{
    if (capacity == 0)
        return;
    if (!utf8) {
        destination[0] = 0;
        return;
    }
    const unsigned char* s = Bytes(utf8);
    size_t pos = 0;
    // The terminator uses up a slot too: "abcd" with capacity 3 stores a, b and c and no NUL,
    // while capacity 5 also stores the NUL.
    for (size_t stored = 0; stored < capacity; ++stored) {
        if (pos >= kMaxExamined || s[pos] == 0) {
            destination[stored] = 0;
            return;
        }
        char32_t value;
        const size_t used = DecodeCharacter(s + pos, kMaxExamined - pos, value);
        if (used == 0) {
            // Characters stored before the fault remain further on in the buffer; only the first
            // slot is reset.
            destination[0] = 0;
            return;
        }
        destination[stored] = static_cast<wchar_t>(value);
        pos += used;
    }
}

MallocHolder<wchar_t> CuUtf8ToWideAlloc(const char* utf8)
{
    const int64_t length = CuUtf8Length(utf8);
    // Invalid (-1) and empty (0) texts share one result, which keeps a null holder for failed
    // allocation.
    if (length <= 0)
        return MallocCopy(L"", 0);
    MallocHolder<wchar_t> block(static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t))));
    if (block)
        CuUtf8ToWide(block.get(), utf8, static_cast<size_t>(length) + 1);
    return block;
}

wchar_t* CuAssignUtf8(std::wstring& target, const char* utf8, size_t byteLength)
{
    target.clear();
    if (utf8) {
        // Zero selects the NUL-terminated mode, so an empty counted buffer without a terminator
        // must not be passed with length 0.
        const size_t avail = byteLength == 0 ? kMaxExamined : byteLength;
        if (!DecodeText(Bytes(utf8), avail, true, [&target](char32_t v) { target += static_cast<wchar_t>(v); }))
            target.clear();
    }
    // The characters belong to target; changing or destroying it ends the pointer's validity.
    return target.data();
}

std::string CuWideToUtf8String(std::wstring_view text)
{
    std::string out;
    // Exact for ASCII; other characters need more bytes and let the string grow.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();)
        CuAppendUtf8(out, NextScalar(text, i));
    return out;
}

void CuAppendUtf8(std::string& out, char32_t v)
{
    // Replacing first means the branches below see only encodable values. The replacement itself
    // comes out as EF BF BD.
    if (IsSurrogate(v) || v > 0x10FFFF)
        v = kReplacement;
    if (v < 0x80) {
        out += static_cast<char>(v);
    } else if (v < 0x800) {
        out += static_cast<char>(0xC0 | (v >> 6));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        out += static_cast<char>(0xE0 | (v >> 12));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
        // For example, U+1F600 splits into 0, 0x1F, 0x18 and 0, giving F0 9F 98 80.
        out += static_cast<char>(0xF0 | (v >> 18));
        out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (v & 0x3F));
    }
}

bool CuUtf8TryToWide(std::string_view bytes, std::wstring& out)
{
    out.clear();
    if (bytes.empty())
        return true;
    // The length alone ends the text here, so a NUL byte is decoded like any other character.
    if (DecodeText(Bytes(bytes.data()), bytes.size(), false, [&out](char32_t v) { out += static_cast<wchar_t>(v); }))
        return true;
    out.clear();
    return false;
}

std::wstring CuUtf8ToWideString(std::string_view bytes)
{
    std::wstring out;
    // The answer can be ignored because a failed decode leaves out empty.
    CuUtf8TryToWide(bytes, out);
    return out;
}

std::u16string CuWideToUtf16(std::wstring_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        const uint32_t v = static_cast<uint32_t>(c);
        if (v < 0x10000) {
            out += static_cast<char16_t>(v);
        } else if (v <= 0x10FFFF) {
            // U+1F600 has the offset 0xF600: the upper bits 0x3D give 0xD83D and the lower ten
            // 0x200 give 0xDE00. Surrogates already in the wide text take the branch above
            // unchanged.
            out += static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(kReplacement);
        }
    }
    return out;
}

std::wstring CuUtf16ToWide(std::u16string_view units)
{
    std::wstring out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t v = units[i];
        // The bound is checked before looking ahead, and the low half is consumed only when the
        // pair is complete.
        if (IsHighSurrogate(v) && i + 1 < units.size() && IsLowSurrogate(units[i + 1]))
            v = CombinePair(v, units[++i]);
        out += static_cast<wchar_t>(v);
    }
    return out;
}

std::string CuUtf16ToBytes(std::u16string_view units, bool bigEndian)
{
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        const char low = static_cast<char>(u & 0xFF), high = static_cast<char>(u >> 8);
        // 0x20AC is written as AC 20, or as 20 AC when bigEndian is set.
        out += bigEndian ? high : low;
        out += bigEndian ? low : high;
    }
    return out;
}

std::u16string CuUtf16FromBytes(const void* bytes, size_t byteCount, bool bigEndian)
{
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    std::u16string out;
    if (!b)
        return out;
    out.reserve(byteCount / 2);
    // Testing i + 1 drops an odd last byte and copes with a count of 0: 5 bytes give units at 0
    // and 2 only.
    for (size_t i = 0; i + 1 < byteCount; i += 2) {
        const unsigned first = b[i], second = b[i + 1];
        out += static_cast<char16_t>(bigEndian ? (first << 8 | second) : (second << 8 | first));
    }
    return out;
}

size_t CuUtf16Length(std::wstring_view text)
{
    size_t count = 0;
    for (wchar_t c : text) {
        const uint32_t v = static_cast<uint32_t>(c);
        // An out-of-range value counts as one unit because CuWideToUtf16 writes a single U+FFFD
        // for it; the two must stay in step.
        count += (v >= 0x10000 && v <= 0x10FFFF) ? 2 : 1;
    }
    return count;
}

namespace {

// Walks a wide text as UTF-16 code units.
class Utf16Units {
public:
    Utf16Units(std::wstring_view text, bool foldAscii) : m_text(text), m_fold(foldAscii) {}
    // Both tests are needed: after the last character's high half the index is at the end, but its
    // low half is still to come.
    bool Empty() const { return m_index >= m_text.size() && m_pendingLow == 0; }
    char16_t Next()
    {
        // Zero can mean "none pending" because a low surrogate is at least 0xDC00. Next must not
        // be called once Empty is true.
        if (m_pendingLow)
            return std::exchange(m_pendingLow, u'\0');
        uint32_t v = static_cast<uint32_t>(m_text[m_index++]);
        if (m_fold && v >= 'A' && v <= 'Z')
            v += 'a' - 'A';
        if (v >= 0x10000 && v <= 0x10FFFF) {
            m_pendingLow = static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF));
            return static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
        }
        return static_cast<char16_t>(v > 0x10FFFF ? kReplacement : v);
    }

private:
    std::wstring_view m_text;
    bool m_fold;
    size_t m_index = 0;
    char16_t m_pendingLow = 0;
};

} // namespace

int CuUtf16Compare(std::wstring_view a, std::wstring_view b, bool foldAscii)
{
    Utf16Units left(a, foldAscii), right(b, foldAscii);
    while (!left.Empty() && !right.Empty()) {
        // Comparing units matters above U+FFFF: U+FF5E sorts after U+1F600 here, since 0xFF5E is
        // greater than 0xD83D.
        const char16_t x = left.Next(), y = right.Next();
        if (x != y)
            return x < y ? -1 : 1;
    }
    return left.Empty() ? (right.Empty() ? 0 : -1) : 1;
}

int CuUnitUtf8EncodeUnit(char16_t unit, char out[3])
{
    if (unit < 0x80) {
        out[0] = static_cast<char>(unit);
        return 1;
    }
    if (unit < 0x800) {
        out[0] = static_cast<char>(0xC0 | (unit >> 6));
        out[1] = static_cast<char>(0x80 | (unit & 0x3F));
        return 2;
    }
    // Surrogates are coded like any other unit, with no replacement: 0xD83D becomes ED A0 BD.
    out[0] = static_cast<char>(0xE0 | (unit >> 12));
    out[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (unit & 0x3F));
    return 3;
}

std::string CuUtf16ToUnitUtf8(std::u16string_view units)
{
    std::string out;
    out.reserve(units.size());
    char bytes[3];
    for (char16_t u : units)
        out.append(bytes, static_cast<size_t>(CuUnitUtf8EncodeUnit(u, bytes)));
    return out;
}

std::string CuWideToUnitUtf8(std::wstring_view text) { return CuUtf16ToUnitUtf8(CuWideToUtf16(text)); }

bool CuUnitUtf8ToUtf16(std::string_view bytes, std::u16string& out)
{
    out.clear();
    const unsigned char* s = Bytes(bytes.data());
    for (size_t pos = 0; pos < bytes.size();) {
        char32_t v;
        // Sequences are decoded singly, without joining, so two 3-byte surrogate halves stay the
        // two units they already are.
        const size_t used = DecodeSequence(s + pos, bytes.size() - pos, v);
        if (used == 0)
            return false;
        if (v >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(v);
        }
        pos += used;
    }
    return true;
}

void CuWriteConsole(std::FILE* stream, std::wstring_view text)
{
    const std::string bytes = CuWideToUtf8String(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    // Flushing hands the bytes on before returning, so they do not wait in the stream's buffer.
    std::fflush(stream);
}
