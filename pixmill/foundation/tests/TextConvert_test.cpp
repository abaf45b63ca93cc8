/*
 * Checks the conversions between wide text, UTF-16 and two UTF-8 forms: the standard one, and a
 * per-unit one that writes each UTF-16 unit as its own sequence. One table of mixed texts drives
 * the encoding, decoding and byte-order tests, so a new row is tried in each direction. The
 * expected UTF-8 bytes are written as hex and pass through FromHex and ToHex, which keeps failure
 * messages readable. The remaining tests cover lone surrogates, invalid and cut sequences, null
 * input, buffer limits and comparison by code units. The expected lengths take a wide character to
 * hold a whole code point.
 */
#include "pixmill/foundation/TextConvert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::string FromHex(const char* hex)
{
    std::string bytes;
    // Digits are taken in pairs, so "C3A9" gives the two bytes C3 and A9. An odd digit at the end
    // is dropped, and a pair that does not start with a hex digit makes stoi throw.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return bytes;
}

std::string ToHex(std::string_view bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // The bytes are read as unsigned because a negative char would give a negative index into
    // digits. For 0xC3 the two lookups are 12 and 3, which gives "C3".
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Expected bytes come from Python: standard = s.encode('utf-8'); per-unit =
// ''.join(map(chr, utf16_units)).encode('utf-8', 'surrogatepass').
struct MixedText {
    std::wstring text;
    const char* standardHex;
    // Differs from the standard form just for characters above U+FFFF. U+1F600 is F0 9F 98 80 in
    // standard form, but its units D83D and DE00 become ED A0 BD and ED B8 80 here.
    const char* perUnitHex;
    // Can be longer than the text: the second row has 3 wide characters but 4 units, since U+1F600
    // needs a surrogate pair.
    std::vector<char16_t> units;
};

const MixedText kMixedTexts[] = {
    {L"A\u00e9\u20ac", "41C3A9E282AC", "41C3A9E282AC", {0x41, 0xE9, 0x20AC}},
    {L"x\U0001F600y", "78F09F988079", "78EDA0BDEDB88079", {0x78, 0xD83D, 0xDE00, 0x79}},
    {L"\U00010000\U0010FFFF\uFFFF\u0800\u07FF\u0080\u007F",
     "F0908080F48FBFBFEFBFBFE0A080DFBFC2807F",
     "EDA080EDB080EDAFBFEDBFBFEFBFBFE0A080DFBFC2807F",
     {0xD800, 0xDC00, 0xDBFF, 0xDFFF, 0xFFFF, 0x0800, 0x07FF, 0x0080, 0x007F}},
    {L"caf\u00e9 \U0001D11E \u4e2d\u6587 \U0001F469\u200D\U0001F4BB",
     "636166C3A920F09D849E20E4B8ADE6968720F09F91A9E2808DF09F92BB",
     "636166C3A920EDA0B4EDB49E20E4B8ADE6968720EDA0BDEDB1A9E2808DEDA0BDEDB2BB",
     {0x63, 0x61, 0x66, 0xE9, 0x20, 0xD834, 0xDD1E, 0x20, 0x4E2D, 0x6587, 0x20, 0xD83D, 0xDC69, 0x200D, 0xD83D,
      0xDCBB}},
    {L"", "", "", {}},
};

TEST(TextConvert, MixedTextsEncodeLikePython)
{
    for (const MixedText& c : kMixedTexts) {
        SCOPED_TRACE(ToHex(CuWideToUtf8String(c.text)));
        // The Alloc functions hand over a block that the caller must free, and the holder does
        // that at the end of each round.
        MallocHolder<char> narrow = CuWideToUtf8Alloc(c.text.c_str());
        ASSERT_TRUE(narrow);
        EXPECT_EQ(ToHex(narrow.get()), c.standardHex);
        EXPECT_EQ(ToHex(CuWideToUtf8String(c.text)), c.standardHex);
        EXPECT_EQ(ToHex(CuWideToUnitUtf8(c.text)), c.perUnitHex);
        const std::u16string units(c.units.begin(), c.units.end());
        EXPECT_EQ(CuWideToUtf16(c.text), units);
        // The per-unit bytes are checked from wide text and from UTF-16, so the two routes can't
        // drift apart.
        EXPECT_EQ(ToHex(CuUtf16ToUnitUtf8(units)), c.perUnitHex);
        EXPECT_EQ(CuUtf16Length(c.text), units.size());
    }
}

TEST(TextConvert, BothUtf8FormsDecodeToTheSameText)
{
    for (const MixedText& c : kMixedTexts) {
        for (const char* hex : {c.standardHex, c.perUnitHex}) {
            SCOPED_TRACE(hex);
            const std::string bytes = FromHex(hex);
            // The length is counted in wide characters, not in bytes or UTF-16 units, so both
            // forms of U+1F600 count as 1.
            EXPECT_EQ(CuUtf8Length(bytes.c_str()), static_cast<int64_t>(c.text.size()));
            MallocHolder<wchar_t> wide = CuUtf8ToWideAlloc(bytes.c_str());
            ASSERT_TRUE(wide);
            EXPECT_EQ(std::wstring(wide.get()), c.text);
            // The old content shows that assignment replaces the string instead of adding to it.
            std::wstring assigned = L"old";
            // A length of 0 means that the text runs up to its terminator; the next call passes
            // the size instead and must agree.
            EXPECT_EQ(std::wstring(CuAssignUtf8(assigned, bytes.c_str(), 0)), c.text);
            EXPECT_EQ(CuAssignUtf8(assigned, bytes.data(), bytes.size()), c.text);
            EXPECT_EQ(CuUtf8ToWideString(bytes), c.text);
            std::u16string units;
            // The standard form has to be split on the way: one 4-byte sequence becomes two units,
            // just as the two 3-byte sequences do.
            EXPECT_TRUE(CuUnitUtf8ToUtf16(bytes, units));
            EXPECT_EQ(units, std::u16string(c.units.begin(), c.units.end()));
        }
    }
}

TEST(TextConvert, Utf16RoundTripsThroughBytesInBothOrders)
{
    for (const MixedText& c : kMixedTexts) {
        const std::u16string units = CuWideToUtf16(c.text);
        for (bool bigEndian : {false, true}) {
            const std::string bytes = CuUtf16ToBytes(units, bigEndian);
            ASSERT_EQ(bytes.size(), units.size() * 2);
            EXPECT_EQ(CuUtf16ToWide(CuUtf16FromBytes(bytes.data(), bytes.size(), bigEndian)), c.text);
        }
    }
    // U+1F600 is the pair D83D DE00. Byte order swaps the bytes inside each unit, never the two
    // units, so little-endian gives 3D D8 00 DE.
    EXPECT_EQ(ToHex(CuUtf16ToBytes(u"A\U0001F600", false)), "41003DD800DE");
    EXPECT_EQ(ToHex(CuUtf16ToBytes(u"A\U0001F600", true)), "0041D83DDE00");
}

TEST(TextConvert, FourByteSequenceIsOneCharacterOnInput)
{
    const char bytes[] = "\x41\xF0\x9F\x98\x80";
    EXPECT_EQ(CuUtf8Length(bytes), 2);
    // The temporary holder lives until the end of the full expression, so the text is copied
    // before its block is freed.
    EXPECT_EQ(std::wstring(CuUtf8ToWideAlloc(bytes).get()), L"A\U0001F600");
}

TEST(TextConvert, LoneSurrogatesStayInWideAndUtf16ButNotInStandardUtf8)
{
    const std::wstring lone{L'a', static_cast<wchar_t>(0xD800), L'b', static_cast<wchar_t>(0xDC00)};
    // EF BF BD is U+FFFD, which replaces each lone surrogate in standard UTF-8. The per-unit form
    // below keeps them as ED A0 80 and ED B0 80, so that route loses nothing.
    EXPECT_EQ(ToHex(CuWideToUtf8String(lone)), "61EFBFBD62EFBFBD");
    EXPECT_EQ(ToHex(CuWideToUnitUtf8(lone)), "61EDA08062EDB080");
    EXPECT_EQ(CuUtf16ToWide(CuWideToUtf16(lone)), lone);
    EXPECT_EQ(CuUtf8ToWideString(FromHex("61EDA08062EDB080")), lone);
    // A pair held as two wide characters still writes one 4-byte sequence.
    const std::wstring split{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    EXPECT_EQ(ToHex(CuWideToUtf8String(split)), "F09F9880");
    // Beyond Unicode: written as U+FFFD.
    const std::wstring beyond{static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)};
    EXPECT_EQ(ToHex(CuWideToUtf8String(beyond)), "EFBFBDEFBFBD");
    EXPECT_EQ(CuWideToUtf16(beyond), std::u16string(u"\uFFFD\uFFFD"));
}

// Invalid bytes are read from exact-size heap blocks, so the sanitizer sees any read
// past the end.
TEST(TextConvert, InvalidUtf8GivesTheEmptyTextWithoutReadingPastTheEnd)
{
    const char* const invalid[] = {
        "80",         // continuation byte as lead
        "41C3",       // two-byte sequence cut short
        "E282",       // three-byte sequence cut short
        "F09F98",     // four-byte sequence cut short
        "C328",       // bad continuation
        "F888808080", // five-byte lead
        "FF",
        "F4908080", // beyond U+10FFFF
        "41EDA0",   // surrogate sequence cut short
    };
    for (const char* hex : invalid) {
        SCOPED_TRACE(hex);
        const std::string text = FromHex(hex);
        std::vector<char> exact(text.begin(), text.end());
        std::wstring out = L"old";
        // Failure must also clear the output, so that a caller can't mistake the old text for the
        // result.
        EXPECT_FALSE(CuUtf8TryToWide(std::string_view(exact.data(), exact.size()), out));
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(CuAssignUtf8(out, exact.data(), exact.size()) == out.data() && out.empty());
        std::u16string units;
        EXPECT_FALSE(CuUnitUtf8ToUtf16(std::string_view(exact.data(), exact.size()), units));

        std::vector<char> terminated(text.begin(), text.end());
        // The calls below find the end by the terminator. In a cut sequence it sits where a
        // continuation byte should be, so decoding must stop there and report -1.
        terminated.push_back('\0');
        EXPECT_EQ(CuUtf8Length(terminated.data()), -1);
        MallocHolder<wchar_t> wide = CuUtf8ToWideAlloc(terminated.data());
        ASSERT_TRUE(wide);
        EXPECT_EQ(wide.get()[0], L'\0');
        // The buffer starts with other characters, so a zero in the first place shows that the
        // call wrote an empty text.
        wchar_t dest[8] = {L'x', L'y'};
        CuUtf8ToWide(dest, terminated.data(), 8);
        EXPECT_EQ(dest[0], L'\0');
    }
}

TEST(TextConvert, NullTextsGiveEmptyTexts)
{
    // Null counts as empty text with length 0, unlike invalid bytes, which give -1.
    EXPECT_EQ(CuUtf8Length(nullptr), 0);
    EXPECT_STREQ(CuWideToUtf8Alloc(nullptr).get(), "");
    EXPECT_STREQ(CuUtf8ToWideAlloc(nullptr).get(), L"");
    std::wstring s = L"old";
    CuAssignUtf8(s, nullptr, 0);
    EXPECT_TRUE(s.empty());
    wchar_t dest[2] = {L'x', L'y'};
    CuUtf8ToWide(dest, nullptr, 2);
    EXPECT_EQ(dest[0], L'\0');
}

TEST(TextConvert, Utf8ToWideStopsAtCapacityOrAfterTheTerminator)
{
    wchar_t dest[4] = {L'#', L'#', L'#', L'#'};
    // With room for 2 the call writes 'a' and 'b' and no terminator, and leaves the rest of the
    // buffer alone.
    CuUtf8ToWide(dest, "abc", 2);
    EXPECT_EQ(std::wstring(dest, 4), L"ab##"); // the caller terminates a full buffer
    // Here the text fits, so 'z' and a terminator are written and the last two '#' stay. The
    // terminator replaces the 'b' left by the previous call.
    CuUtf8ToWide(dest, "z", 4);
    EXPECT_EQ(std::wstring(dest, 4), std::wstring(L"z\0##", 4));
}

TEST(TextConvert, AssignUtf8HonoursLengthAndNul)
{
    std::wstring s;
    EXPECT_EQ(std::wstring(CuAssignUtf8(s, "abc", 2)), L"ab");
    // The NUL at index 2 ends the text although the length given is 5.
    EXPECT_EQ(std::wstring(CuAssignUtf8(s, "ab\0cd", 5)), L"ab");
    // A length that cuts a sequence leaves an invalid sequence.
    EXPECT_EQ(std::wstring(CuAssignUtf8(s, "a\xC3\xA9", 2)), L"");
    // Overlong forms decode as they stand.
    EXPECT_EQ(std::wstring(CuAssignUtf8(s, "\xC1\x81", 0)), L"A");
}

TEST(TextConvert, DecodeCharFollowsThePerUnitRules)
{
    // The caller supplies the sequence length, and 0xFFFF is the answer for anything that doesn't
    // decode to one unit. Surrogates are accepted, so ED A0 BD gives 0xD83D, while a 4-byte
    // sequence is refused because it would need two units. A length of 0 is refused too.
    struct Case {
        const char* hex;
        int length;
        uint16_t expected;
    } const cases[] = {
        {"41", 1, 0x41},   {"C3A9", 2, 0xE9},     {"E282AC", 3, 0x20AC},   {"EDA0BD", 3, 0xD83D}, {"C328", 2, 0xFFFF},
        {"80", 1, 0xFFFF}, {"E2822C", 3, 0xFFFF}, {"F09F9880", 4, 0xFFFF}, {"41", 0, 0xFFFF},
    };
    for (const Case& c : cases) {
        const std::string bytes = FromHex(c.hex);
        EXPECT_EQ(CuUtf8DecodeChar(reinterpret_cast<const unsigned char*>(bytes.data()), c.length), c.expected)
            << c.hex;
    }
}

TEST(TextConvert, OddUtf16ByteCountDropsTheLastByte)
{
    // The first two bytes form 'A' in the default little-endian order, and the third has no
    // partner. A single byte therefore gives no unit at all.
    const std::vector<char> bytes{'A', 0, 'B'};
    EXPECT_EQ(CuUtf16FromBytes(bytes.data(), bytes.size()), u"A");
    EXPECT_EQ(CuUtf16FromBytes(bytes.data(), 1), u"");
    EXPECT_EQ(CuUtf16FromBytes(nullptr, 4), u"");
    // A lone low surrogate from outside stays one character.
    const char lone[] = {0x00, static_cast<char>(0xDC)};
    EXPECT_EQ(CuUtf16ToWide(CuUtf16FromBytes(lone, 2)), std::wstring(1, static_cast<wchar_t>(0xDC00)));
}

TEST(TextConvert, Utf16CompareOrdersByCodeUnits)
{
    EXPECT_LT(CuUtf16Compare(L"\U0001F600", L"\uFF5E"), 0); // 0xD83D < 0xFF5E
    // U+10FFFF starts with the surrogate 0xDBFF, which is below 0xE000, so the higher code point
    // sorts first.
    EXPECT_GT(CuUtf16Compare(L"\uE000", L"\U0010FFFF"), 0);
    EXPECT_LT(CuUtf16Compare(L"ab", L"abc"), 0);
    EXPECT_EQ(CuUtf16Compare(L"a\U0001F600", L"a\U0001F600"), 0);
    // The first difference is 'i' (0x69) against 'I' (0x49). With the fold flag set in the next
    // check they are equal.
    EXPECT_GT(CuUtf16Compare(L"Width", L"WIDTH"), 0);
    EXPECT_EQ(CuUtf16Compare(L"Width", L"WIDTH", true), 0);
    EXPECT_GT(CuUtf16Compare(L"A", L"_", true), 0);           // folded to 'a' (0x61) before '_' (0x5F)
    EXPECT_NE(CuUtf16Compare(L"\u00c9", L"\u00e9", true), 0); // only A-Z fold
}

} // namespace
