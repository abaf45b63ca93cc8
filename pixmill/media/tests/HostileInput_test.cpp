// Seeded random and mutated input for every parser that reads outside text or bytes.
// Each must answer with one of its documented codes or exceptions: a crash, a sanitizer
// report, a hang or a success that breaks the parser's own promises is a fault. The
// seeds are fixed, so a failure repeats; the iteration counts keep the program short
// under the sanitizers.
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/CuPRegex.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/XmlDocument.h"
#include "pixmill/foundation/props/PropertyFile.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/media/formats/PackBits.h"
#include "pixmill/media/formats/tests/BmpTestSupport.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PixelLayout.h"
#include "pixmill/media/model/SelectionList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// VELUMI_HOSTILE_SCALE multiplies the rounds and VELUMI_HOSTILE_SEED shifts the seeds, for
// a longer hunt by hand; unset, every run is the same short one.
uint32_t EnvNumber(const char* name, uint32_t fallback)
{
    // Unset and empty both give the fallback. Text that does not start with a number reads as 0,
    // and a scale of 0 means the scaled loops run no rounds at all.
    const char* text = std::getenv(name);
    return text && *text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}
// The environment is read again at each call, and the tests call this in their loop conditions, so
// the variable has to stay unchanged while a test runs. A scale of 10 turns 3000 rounds into
// 30000.
int Rounds(int n) { return n * static_cast<int>(EnvNumber("VELUMI_HOSTILE_SCALE", 1)); }
// The sum is unsigned, so a large shift wraps round and is still a usable seed. Each test passes
// its own base number, so its input does not depend on which other tests ran before it.
uint32_t Seed(uint32_t seed) { return seed + EnvNumber("VELUMI_HOSTILE_SEED", 0); }

// A fixed-seed source of the pieces hostile input is made of.
class Dice {
public:
    explicit Dice(uint32_t seed) : m_engine(seed) {}

    // A plain remainder gives the same number under any standard library, which the standard
    // distributions do not promise; the slight lean toward low values does not matter here. Zero
    // is answered without a draw, so callers may pass an empty size and no division by zero can
    // happen.
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(m_engine() % n); }
    bool OneIn(uint32_t n) { return Below(n) == 0; }
    uint8_t Byte() { return static_cast<uint8_t>(m_engine()); }

    // A character out of the alphabet, now and then any code point (surrogates and
    // values past U+10FFFF included) or a long number.
    std::wstring Piece(const std::wstring& alphabet)
    {
        // The entries sit at or beyond the edges of number types: the largest 32-bit signed value,
        // one more than it, the smallest, and a run of nines too large for 64 bits. Others change
        // their reading with the base, such as a 0x prefix or a leading zero.
        static const wchar_t* const kNumbers[] = {
            L"2147483647", L"2147483648", L"-2147483648", L"99999999999999999999", L"0x7fffffffffffffff",
            L"-0",         L"1e308",      L"nan",         L"0777777777777"};
        if (OneIn(12))
            return kNumbers[Below(sizeof kNumbers / sizeof *kNumbers)];
        // Reached only when no number was picked, so about 11 pieces in 300 come from this branch,
        // against 25 in 300 that are numbers.
        if (OneIn(25)) {
            // Values such as 0x110000 need a wchar_t of 32 bits; with a 16-bit one these braces
            // would not compile, since the constants would be narrowed.
            static const wchar_t kOdd[] = {0xD800, 0xDFFF, 0xFFFE, 0xFFFF, 0x10FFFF, 0x110000, 0x7FFFFFFF, 0x80};
            return std::wstring(1, kOdd[Below(sizeof kOdd / sizeof *kOdd)]);
        }
        // A character listed twice in the alphabet comes up twice as often. The alphabet should
        // not be empty: index 0 would then give the terminating NUL.
        return std::wstring(1, alphabet[Below(static_cast<uint32_t>(alphabet.size()))]);
    }

    // The limit counts pieces, not characters. A number is a single piece of up to 20 characters,
    // so the text can be much longer than maxPieces, and it can also be empty.
    std::wstring Text(const std::wstring& alphabet, uint32_t maxPieces)
    {
        std::wstring text;
        for (uint32_t n = Below(maxPieces + 1); n > 0; --n)
            text += Piece(alphabet);
        return text;
    }

    // A few edits of a text: a character replaced, inserted, removed, or a stretch
    // repeated or dropped.
    std::wstring Mutate(std::wstring text, const std::wstring& alphabet)
    {
        // One to four edits, each made on the result of the one before, so later edits may hit
        // what earlier ones inserted.
        for (uint32_t edits = 1 + Below(4); edits > 0; --edits) {
            // The position is drawn anew for each edit because the length changes. It is a valid
            // index, or 0 for an empty text, which keeps insert, substr and erase from throwing
            // out_of_range.
            size_t at = text.empty() ? 0 : Below(static_cast<uint32_t>(text.size()));
            switch (Below(5)) {
            case 0:
                if (!text.empty())
                    text.replace(at, 1, Piece(alphabet));
                break;
            case 1:
                text.insert(at, Piece(alphabet));
                break;
            case 2:
                if (!text.empty())
                    text.erase(at, 1);
                break;
            case 3: {
                // The stretch may be empty or reach the end of the text. Its copies go in front of
                // the original: for "1-3,7" with position 1, length 2 and two copies, the result
                // is "1-3-3-3,7".
                size_t length = Below(static_cast<uint32_t>(text.size() - at) + 1);
                std::wstring stretch = text.substr(at, length);
                for (uint32_t times = 1 + Below(3); times > 0; --times)
                    text.insert(at, stretch);
                break;
            }
            default:
                text.erase(at, Below(static_cast<uint32_t>(text.size() - at) + 1));
                break;
            }
        }
        return text;
    }

    Bytes RandomBytes(uint32_t maxLength)
    {
        Bytes bytes(Below(maxLength + 1));
        for (uint8_t& b : bytes)
            b = Byte();
        return bytes;
    }

    // Bytes biased toward UTF-8 structure: lead bytes of every length, continuation
    // bytes, ASCII, line ends and the bytes UTF-8 never holds.
    Bytes Utf8ishBytes(uint32_t maxLength)
    {
        static const uint8_t kBytes[] = {'a',  'Z',  '0',  ' ',  '\r', '\n', 0x00, 0x7F, 0x80, 0xBF,
                                         0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5,
                                         0xF8, 0xFC, 0xFE, 0xFF, 0xA0, 0x9F, 0x90, 0x8F, 0xBB};
        Bytes bytes(Below(maxLength + 1));
        // One byte in three is wholly random, so values missing from the table turn up as well;
        // the rest are drawn from the table.
        for (uint8_t& b : bytes)
            b = OneIn(3) ? Byte() : kBytes[Below(sizeof kBytes)];
        return bytes;
    }

private:
    // All of the class's randomness comes from this one engine, whose output for a given seed is
    // laid down by the C++ standard. Adding, removing or reordering a draw therefore changes all
    // input that follows it in the same test, and an iteration number from an older failure no
    // longer leads to the same text.
    std::mt19937 m_engine;
};

// Text without NUL characters, for the interfaces that take terminated texts.
std::wstring NoNul(std::wstring text)
{
    // NULs are replaced rather than removed, so the length stays the same and c_str() shows the
    // parser the whole text instead of only the part before the first NUL.
    for (wchar_t& c : text)
        if (c == 0)
            c = L'0';
    return text;
}

// ---------------------------------------------------------------------------------

TEST(HostileInput, ParamSetTextAndIntListsGiveTheirCodes)
{
    const std::wstring alphabet = L"aZ_= \t\"'\\-,0123456789%.x;:\n";
    const std::wstring seeds[] = {L"Name=a.bmp Width=10", L"List='1-3,7' Other=\"x y\"", L"a= b=\"\" c='",
                                  L"Rtype=RGB24 Quality=90% Select=0-2,Back*"};
    Dice dice(Seed(0x5eed0001));
    for (int i = 0; i < Rounds(3000); ++i) {
        std::wstring text = NoNul(i % 2 ? dice.Mutate(seeds[i % 4], alphabet) : dice.Text(alphabet, 40));
        SCOPED_TRACE(::testing::Message() << "iteration " << i);
        ParamSetPtr set;
        {
            ParamSet* raw = nullptr;
            ASSERT_EQ(ParamSetNew(&raw), 0);
            // From here the set is owned by the smart pointer, so an ASSERT that leaves the test
            // early does not leak it, which a leak checker would report as a second failure.
            set.reset(raw);
        }
        int code = ParamSetParseText(text.c_str(), set.get());
        ASSERT_TRUE(code == 0 || code == 13) << code;
        // This also runs after a refused parse, so a set that was left half filled must still be
        // able to write itself out. The text comes from the host heap and has to go back there;
        // null is accepted as an answer.
        if (wchar_t* written = set->toText())
            HostHeapFree(written);

        ParamSet* fromText = nullptr;
        // Creating a set from text must answer 0 for the very texts that ParamSetParseText may
        // refuse with 13, so the two calls are not held to the same code.
        ASSERT_EQ(ParamSetFromText(&fromText, text.c_str()), 0);
        ParamSetFree(fromText);
    }

    // Fixed cases that random text would seldom reach: ranges with billions of entries, an end
    // past 32 bits, a descending range and dangling separators. From -2147483648 to 2147483647 is
    // 4294967296 numbers, a count that itself does not fit in 32 bits.
    for (const wchar_t* text : {L"1-2147483647", L"-2147483648-2147483647", L"0-99999999999", L"2147483647-0", L"1-3-5",
                                L"-", L"-5", L",", L"1,", L"1-"}) {
        IntListPtr list;
        int code = ParseIntList(text, list);
        // Success must come with a list, and failure with one of the two codes and no list.
        // Running out of memory is a proper answer here, because some of these ranges ask for
        // billions of entries.
        ASSERT_TRUE(code == 0 ? list != nullptr : (code == 13 || code == kErrInsufficientMemory) && list == nullptr)
            << ::testing::PrintToString(std::wstring(text));
    }

    const std::wstring listAlphabet = L"0123456789-,, -+x ";
    const std::wstring listSeeds[] = {L"1-3,7", L"0", L"5-1", L"1,2,3,4-9"};
    for (int i = 0; i < Rounds(3000); ++i) {
        std::wstring text = NoNul(i % 2 ? dice.Mutate(listSeeds[i % 4], listAlphabet) : dice.Text(listAlphabet, 24));
        IntListPtr list;
        int code = ParseIntList(text.c_str(), list);
        if (code == 0) {
            ASSERT_NE(list, nullptr);
            // A list with no entries is an accepted success; only a negative count, such as one
            // left by an overflow, fails.
            ASSERT_GE(list->count, 0);
        } else {
            ASSERT_TRUE(code == 13 || code == kErrInsufficientMemory) << i << " " << code;
            ASSERT_EQ(list, nullptr);
        }
    }
}

// ---------------------------------------------------------------------------------

struct Names {
    std::vector<std::wstring> names;
};

// The callback that looks up a child's name. The sign is tested before the cast, since a negative
// index would become a huge size_t. Null means there is no such name, while a child whose name is
// empty gives an empty string. The pointer is borrowed from the Names object, which must stay
// alive and unchanged while the parser uses it.
const wchar_t* NameOf(int64_t index, void* context)
{
    auto* names = static_cast<Names*>(context);
    return index >= 0 && static_cast<size_t>(index) < names->names.size() ? names->names[index].c_str() : nullptr;
}

TEST(HostileInput, SelectionListsStayWithinTheChildren)
{
    const std::wstring alphabet = L"0123456789-,*?\\[](){}|^$.+ BackFront";
    const std::wstring seeds[] = {L"0-2", L"1,3", L"4-0-2", L"Back*", L"Fr?nt,0-99999999999", L"\\*x,2-"};
    Names names{{L"Back", L"Front", L"Backdrop", L"*", L"", L"layer 5", L"[x]"}};
    const int64_t counts[] = {0, 1, 3, 7, 1000};
    // Steps of zero, ranges as wide as the numbers go and signs where none belong.
    const wchar_t* const fixed[] = {L"0-5-0",
                                    L"5-0-0",
                                    L"0-9999999999-0",
                                    L"9223372036854775807-0-9223372036854775807",
                                    L"-1",
                                    L"0--1",
                                    L"2147483647-2147483648",
                                    L"0-2147483647-1",
                                    L"1-0-1-0",
                                    L"-",
                                    L"--",
                                    L",,,",
                                    L"*",
                                    L"\\",
                                    L"\\*",
                                    L"[",
                                    L"(*",
                                    L"a{99999}"};
    for (const wchar_t* text : fixed) {
        // With no children a single returned index already fails, so the result has to be empty.
        // With 100000 children NameOf knows only the first seven and answers null for the rest, so
        // the parser must cope with children that have no name.
        for (int64_t count : {int64_t{0}, int64_t{5}, int64_t{100000}}) {
            SCOPED_TRACE(::testing::Message()
                         << "fixed " << ::testing::PrintToString(std::wstring(text)) << " count " << count);
            // Each text is tried with counting from zero and from one. The check below is the same
            // for both, so the indices that come back are zero-based whichever way the text
            // counts. The cast gives both values in the braces one type, which the loop needs.
            for (uint32_t options : {0u, uint32_t{kSelectionCountFromOne}}) {
                try {
                    for (int32_t index : ParseSelectionList(text, count, NameOf, &names, &options))
                        ASSERT_TRUE(index >= 0 && index < count) << index;
                } catch (const CuPRegex::exception&) {
                }
            }
            // This call takes neither names nor options, and it stands outside the try, so even a
            // pattern exception from it fails the test. With a count of 0 the only answer that
            // passes is -1.
            int64_t first = FirstSelectedIndex(count, text);
            ASSERT_TRUE(first == -1 || (first >= 0 && first < count)) << first;
        }
    }
    Dice dice(Seed(0x5eed0002));
    for (int i = 0; i < Rounds(3000); ++i) {
        std::wstring text = i % 2 ? dice.Mutate(seeds[i % 6], alphabet) : dice.Text(alphabet, 20);
        int64_t count = counts[dice.Below(5)];
        uint32_t options = dice.OneIn(2) ? uint32_t{kSelectionCountFromOne} : 0u;
        SCOPED_TRACE(::testing::Message() << "iteration " << i << " count " << count);
        // Names exist only for the first seven children.
        Names* context = count <= 7 ? &names : nullptr;
        try {
            // With 1000 children both the callback and its context are null, so wildcards must
            // also be handled where no names can be had. One call in four passes null for the
            // options as well.
            std::vector<int32_t> picked = ParseSelectionList(text, count, context ? NameOf : nullptr, context,
                                                             dice.OneIn(4) ? nullptr : &options);
            for (int32_t index : picked)
                ASSERT_TRUE(index >= 0 && index < count) << index;
        } catch (const CuPRegex::exception&) {
            // a wildcard that is no pattern
        }
        int64_t first = FirstSelectedIndex(count, text);
        ASSERT_TRUE(first == -1 || (first >= 0 && first < count)) << first;
    }
}

// ---------------------------------------------------------------------------------

TEST(HostileInput, PixelLayoutsParseOrAreRefused)
{
    const std::wstring alphabet = L"rgbaxkwpcmyhslv0123456789-,<>!/ ";
    const std::wstring seeds[] = {L"b5g5r5,<", L"w1", L"/r8g8b8", L"!c8m8y8k8", L"b8g8r8a8", L"p4x4"};
    Dice dice(Seed(0x5eed0003));
    for (int i = 0; i < Rounds(4000); ++i) {
        std::wstring text = NoNul(i % 2 ? dice.Mutate(seeds[i % 6], alphabet) : dice.Text(alphabet, 16));
        SCOPED_TRACE(::testing::Message() << "iteration " << i);
        // Cleared anew in each round, so the checks below cannot pass on values left by an earlier
        // layout.
        PixelLayout layout{};
        ErrorCode code = PixelLayoutParse(text.c_str(), &layout);
        ASSERT_TRUE(code == kErrNone || code == kErrParameterBad) << code;
        if (code == kErrNone) {
            for (int slot = 0; slot < kLayoutSlots; ++slot) {
                ASSERT_GE(layout.widths[slot], 0);
                // A width of 0 marks a slot that is not in use, and its offset is then not looked
                // at. A used field must lie wholly inside the pixel: one of 5 bits at offset 10
                // needs a layout of at least 15 bits.
                if (layout.widths[slot] > 0) {
                    ASSERT_GE(layout.offsets[slot], 0);
                    ASSERT_LE(layout.offsets[slot] + layout.widths[slot], layout.bits) << slot;
                }
            }
        }
        int type = 0;
        ErrorCode typeCode = PixelLayoutRasterType(text.c_str(), &type);
        // Both functions must agree on which texts are layouts, down to the same code. The type
        // itself is not checked.
        ASSERT_EQ(typeCode, code);
    }
}

// ---------------------------------------------------------------------------------

TEST(HostileInput, XmlParseAnswersOrRefusesAndWhatItAcceptsWritesBack)
{
    const std::wstring alphabet = L"<>/=\"'?!-[]&;#xaZ:_. \n\t0123456789CDATA";
    const std::wstring seeds[] = {
        L"<?xml version=\"1.0\"?><a x=\"1\" y='2'><b>text &amp; &#65;&#x42;</b><c/></a>",
        L"<root><![CDATA[ <not> ]]>tail<!-- note --><n:e a:b=\"&lt;\"/></root>",
        L"<!DOCTYPE r><r>\n  <s t=\"&quot;&apos;&gt;\">x</s>\n</r>",
        L"<a><a><a><a><a/></a></a></a></a>",
        L"<r a=\"&#0;&#x110000;\">&#xD800;&#55296;&#xFFFE;&#99999999999;&#x;&#;&unknown;</r>",
        L"<r><![CDATA[]]]]><![CDATA[>]]><?pi x?><!--->--></r>",
    };
    Dice dice(Seed(0x5eed0004));
    for (int i = 0; i < Rounds(3000); ++i) {
        // The first twelve rounds use each of the six seeds twice without change, and mutation
        // starts after that. Even unchanged seeds may be refused, since some hold character
        // references that XML does not allow.
        std::wstring text = NoNul(i < 12 ? seeds[i % 6] : dice.Mutate(seeds[i % 6], alphabet));
        SCOPED_TRACE(::testing::Message() << "iteration " << i);
        XmlDocument document;
        ErrorCode code = document.Parse(text.c_str());
        ASSERT_TRUE(code == kErrNone || code == 59) << code;
        if (code != kErrNone)
            continue;
        std::wstring written;
        // Whatever the parser accepts must serialize, and the result must parse again. The two
        // documents are not compared, so a change of content on the way would not show here.
        ASSERT_EQ(document.Serialize(written), kErrNone);
        XmlDocument again;
        ASSERT_EQ(again.Parse(written.c_str()), kErrNone);
    }
    // Depth is no threat to the stack.
    std::wstring deep;
    // The elements are never closed, so the text is malformed whatever depth the parser allows,
    // and 59 is the right answer. What matters is that the answer arrives: a parser that used a
    // stack frame for each of the 200000 levels would probably crash first.
    for (int i = 0; i < 200000; ++i)
        deep += L"<d>";
    XmlDocument document;
    EXPECT_EQ(document.Parse(deep.c_str()), 59);
}

// ---------------------------------------------------------------------------------

TEST(HostileInput, PropertyLinesAndStreamsNeverEndBadly)
{
    const std::wstring alphabet = L"aZ._=+-[]%()# \t:\\\"'0123456789\r\n";
    const std::wstring seeds[] = {L"a.b=1",    L"List+=x", L"List-=y", L"%arch(x86_64) key=v",
                                  L"[global]", L"%arch(",  L"=",       L"a..b=",
                                  L".=x",      L"a.=1"};
    Dice dice(Seed(0x5eed0005));
    for (int i = 0; i < Rounds(3000); ++i) {
        std::wstring line = dice.Mutate(seeds[i % 10], alphabet);
        SCOPED_TRACE(::testing::Message() << "iteration " << i);
        // A new table for each line, so a failure depends on that line and its arguments alone and
        // not on what earlier lines stored.
        Props::PropertyTable table;
        // No result is checked and no exception is caught, so a line passes only if the call comes
        // back normally, however broken the line is.
        Props::ApplyLine(&table, line, dice.OneIn(2) ? L"# LABEL: x\n# TYPE: int\n" : nullptr, L"/tmp/h.properties",
                         dice.OneIn(2), dice.OneIn(2));
    }

    const std::string byteSeeds[] = {"a=1\nb.c=2\r\n[h]\nd+=3\n", "# LABEL: l\n# HELP: h\nk=v\n",
                                     "%arch(x86_64) z=1\n[none]\ny=2\n"};
    for (int i = 0; i < Rounds(800); ++i) {
        Bytes bytes(byteSeeds[i % 3].begin(), byteSeeds[i % 3].end());
        Bytes noise = dice.Utf8ishBytes(24);
        // The position can be the very end as well as the start, hence the + 1. The noise may be
        // empty, in which case the seed goes through as it is.
        bytes.insert(bytes.begin() + dice.Below(static_cast<uint32_t>(bytes.size()) + 1), noise.begin(), noise.end());
        SCOPED_TRACE(::testing::Message() << "iteration " << i);
        Util::MemStream stream(bytes.data(), bytes.size());
        stream.SetStreamType(static_cast<int32_t>(2 + dice.Below(6)));
        Util::StreamBuffer buffer(&stream, 1 + dice.Below(16));
        auto root = std::make_shared<Props::PropertyTable>();
        auto target = std::make_shared<Props::PropertyTable>();
        // The target is put into root under the name h before parsing starts, so the [h] line in
        // the first byte seed names a table that root already holds. Sharing ownership keeps
        // target alive both here and inside root.
        Props::InsertEntry(root.get(), L"h", 1, Props::PropertyEntry::MakeTable(target));
        try {
            Props::ParseStream(target.get(), &buffer, root.get(), L"/tmp/h.properties", false);
        } catch (const Util::BaseException&) {
            // undecodable bytes end the file
        }
    }
}

// ---------------------------------------------------------------------------------

void Put16(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
// Lowest byte first whatever the host's byte order, as BMP files require: 0x12345678 is appended
// as 78 56 34 12. Put16 does the same with the low 16 bits and drops the rest.
void Put32(Bytes& b, uint32_t v)
{
    b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

// What MakeBmp needs to build one file. The callers fill it by position, so the order of the
// fields must not change. Nothing checks that the fields agree with each other, which lets a
// caller describe a broken file; a negative height means that the rows run from top to bottom.
struct BmpShape {
    int32_t width, height;
    uint16_t bits;
    uint32_t compression;
    uint32_t headerSize;
    uint32_t colours;
    Bytes pixels;
    std::vector<uint32_t> masks; // bit fields after the 40-byte header
};

// Writes the 14-byte file header, the info header, the masks, the palette and the pixels in that
// order. For the first valid file, with a 40-byte header and 2 colours, the pixels start at 14 +
// 40 + 8 = 62, and 12 bytes of pixels make a file of 74 bytes.
Bytes MakeBmp(const BmpShape& s)
{
    Bytes b;
    const bool core = s.headerSize == 12;
    // Palette entries after a 12-byte header have three bytes, the others four. The palette loop
    // further down pads by the same test, and the two must agree or the pixel offset will be
    // wrong.
    uint32_t paletteBytes = s.colours * (core ? 3 : 4);
    // Masks are counted here for any header but written only for the longer ones, so a shape with
    // a 12-byte header must have none.
    uint32_t offset = 14 + s.headerSize + 4 * static_cast<uint32_t>(s.masks.size()) + paletteBytes;
    Put16(b, 0x4D42);
    Put32(b, offset + static_cast<uint32_t>(s.pixels.size()));
    Put32(b, 0);
    Put32(b, offset);
    Put32(b, s.headerSize);
    if (core) {
        // The short header keeps both sizes in 16 bits, so only the low half of width and height
        // reaches the file.
        Put16(b, static_cast<uint32_t>(s.width));
        Put16(b, static_cast<uint32_t>(s.height));
        Put16(b, 1);
        Put16(b, s.bits);
    } else {
        Put32(b, static_cast<uint32_t>(s.width));
        Put32(b, static_cast<uint32_t>(s.height));
        Put16(b, 1);
        Put16(b, s.bits);
        Put32(b, s.compression);
        Put32(b, static_cast<uint32_t>(s.pixels.size()));
        Put32(b, 2835);
        Put32(b, 2835);
        Put32(b, s.colours);
        Put32(b, 0);
        // The fields above fill exactly 14 + 40 = 54 bytes. A 124-byte header is padded with zeros
        // to 138, a 40-byte one is left alone, and a shorter one would be cut. The masks must come
        // after this, because they start where the header ends.
        b.resize(14 + s.headerSize, 0);
        for (uint32_t m : s.masks)
            Put32(b, m);
    }
    for (uint32_t c = 0; c < s.colours; ++c) {
        // The middle byte alone makes the entries differ for up to 256 colours; the other two wrap
        // round. Entry 2 is 34, 253, 10.
        b.insert(b.end(), {uint8_t(c * 17), uint8_t(255 - c), uint8_t(c * 5)});
        if (!core)
            b.push_back(0);
    }
    b.insert(b.end(), s.pixels.begin(), s.pixels.end());
    return b;
}

// A repeatable pattern that climbs by 7 and wraps at 256, so a value returns only after 256 bytes.
// Fill(12, 1) starts with 1, 8, 15.
Bytes Fill(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// One small file for each main form. For the uncompressed ones the pixel count must allow for rows
// padded to a multiple of 4 bytes: 5 pixels of 8 bits take 8 bytes, so 3 rows need 24, and 3
// pixels of 16 bits also take 8, so 2 rows need 16.
std::vector<Bytes> ValidBmps()
{
    return {
        MakeBmp({5, 3, 1, 0, 40, 2, Fill(12, 1), {}}),
        MakeBmp({5, 3, 4, 0, 40, 16, Fill(12, 2), {}}),
        MakeBmp({5, 3, 8, 0, 40, 256, Fill(24, 3), {}}),
        MakeBmp({4, 3, 24, 0, 40, 0, Fill(36, 4), {}}),
        MakeBmp({3, 2, 32, 0, 40, 0, Fill(24, 5), {}}),
        MakeBmp({3, 2, 16, 3, 40, 0, Fill(16, 6), {0xF800, 0x07E0, 0x001F}}),
        MakeBmp({3, -2, 32, 3, 40, 0, Fill(24, 7), {0xFF0000, 0xFF00, 0xFF}}),
        MakeBmp({6, 2, 8, 0, 124, 4, Fill(16, 8), {}}),
        MakeBmp({5, 3, 1, 0, 12, 2, Fill(12, 9), {}}),
        // RLE8: a run, an absolute run, a delta, row ends and the end.
        MakeBmp({6, 3, 8, 1, 40, 4, {3, 1, 0, 3, 2, 3, 1, 0, 0, 0, 2, 1, 2, 0, 2, 1, 0, 1, 2, 0, 1}, {}}),
        // RLE4 with an odd absolute run and a delta.
        MakeBmp({7, 3, 4, 2, 40, 16, {5, 0x12, 0, 0, 0, 3, 0x45, 0x60, 0, 0, 0, 2, 2, 0, 2, 0x33, 0, 1}, {}}),
    };
}

// The fields a file's sizes and offsets live in, and values that stress them.
const size_t kFieldOffsets[] = {2, 10, 14, 18, 22, 26, 28, 30, 34, 46, 54, 58, 62};
// Edges of 8, 16, 31 and 32 bits and their neighbours. Read as a signed number, 0xFFFFFFFF is -1
// and 0x80000000 is the smallest value there is; 0x40000001 times 4 wraps to 4 in 32 bits, so a
// size worked out from it can look small and pass a check.
const uint32_t kFieldValues[] = {0,      1,       2,          3,          4,          8,          12,        16,
                                 24,     32,      40,         64,         124,        255,        256,       0x7FFF,
                                 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x40000001};

class HostileBmp : public bmptest::BmpFolderTest {};

TEST_F(HostileBmp, MutatedFilesLoadOrAreRefused)
{
    const std::vector<Bytes> valid = ValidBmps();
    for (size_t k = 0; k < valid.size(); ++k) {
        bmptest::WriteNative(Native("v.bmp"), valid[k]);
        Raster* raster = nullptr;
        // The unchanged files must load first. If they did not, the mutated copies might all be
        // refused for the same reason, and the rounds below would prove very little.
        ASSERT_EQ(Load("v.bmp", &raster), kErrNone) << "valid file " << k;
    }
    Dice dice(Seed(0x5eed0006));
    for (int i = 0; i < Rounds(1200); ++i) {
        Bytes bytes = valid[i % valid.size()];
        if (i % 4 == 3) {
            // RLE8 or RLE4 with random runs: escapes, deltas and counts that overrun rows.
            const bool four = dice.OneIn(2);
            // Members in braces are evaluated from left to right, so the width is drawn before the
            // height and the input repeats. The 8-bit form has only 4 palette entries, so many
            // random pixel values point past its palette.
            BmpShape shape{1 + static_cast<int32_t>(dice.Below(20)),
                           1 + static_cast<int32_t>(dice.Below(8)),
                           uint16_t(four ? 4 : 8),
                           four ? 2u : 1u,
                           40,
                           four ? 16u : 4u,
                           {},
                           {}};
            // Two bytes in three lie between 0 and 3. In RLE data a 0 opens an escape and the 0, 1
            // or 2 after it means end of row, end of picture or delta, so the codes come up often
            // instead of being lost among random runs.
            for (uint32_t n = dice.Below(80); n > 0; --n)
                shape.pixels.push_back(dice.OneIn(3) ? dice.Byte() : static_cast<uint8_t>(dice.Below(4)));
            bytes = MakeBmp(shape);
            bmptest::WriteNative(Native("r.bmp"), bytes);
            Raster* raster = nullptr;
            int code = Load("r.bmp", &raster, L"BMP");
            ASSERT_TRUE(code == kErrNone ? raster != nullptr : code > 0) << "iteration " << i;
            // Emptied in each round so that what earlier loads left there does not pile up. The
            // same bytes then go on to the edits below and are loaded a second time.
            m_loaded.clear();
        }
        for (uint32_t edits = 1 + dice.Below(3); edits > 0; --edits) {
            switch (dice.Below(4)) {
            case 0: { // a header field set to a stressing value
                // In a file with a 40-byte header these places hold, among others, the file size
                // at 2, the pixel offset at 10, the width at 18, the bit depth at 28 and the
                // colour count at 46; from 54 on come the masks or the palette.
                size_t at = kFieldOffsets[dice.Below(sizeof kFieldOffsets / sizeof *kFieldOffsets)];
                uint32_t v = kFieldValues[dice.Below(sizeof kFieldValues / sizeof *kFieldValues)];
                int width = dice.OneIn(2) ? 2 : 4;
                // The bound is needed because an earlier edit may have cut the file short of this
                // field. Writing only two bytes keeps the upper half: 0xFFFFFFFF over a width of 5
                // then gives 65535 instead of -1.
                for (int j = 0; j < width && at + j < bytes.size(); ++j)
                    bytes[at + j] = static_cast<uint8_t>(v >> (8 * j));
                break;
            }
            case 1: // a random byte anywhere
                if (!bytes.empty())
                    bytes[dice.Below(static_cast<uint32_t>(bytes.size()))] = dice.Byte();
                break;
            case 2: // cut short
                bytes.resize(dice.Below(static_cast<uint32_t>(bytes.size()) + 1));
                break;
            default: { // noise appended or inserted
                Bytes noise = dice.RandomBytes(16);
                // Inserting shifts all that follows, so the offsets and sizes stored in the header
                // no longer match the places they describe.
                bytes.insert(bytes.begin() + dice.Below(static_cast<uint32_t>(bytes.size()) + 1), noise.begin(),
                             noise.end());
                break;
            }
            }
        }
        SCOPED_TRACE(::testing::Message() << "iteration " << i);
        bmptest::WriteNative(Native("m.bmp"), bytes);
        Raster* raster = nullptr;
        int code = Load("m.bmp", &raster, dice.OneIn(2) ? L"BMP" : nullptr);
        if (code == kErrNone)
            ASSERT_NE(raster, nullptr);
        else
            ASSERT_GT(code, 0);
        m_loaded.clear();
    }
}

// ---------------------------------------------------------------------------------

TEST(HostileInput, BoundedUnpackingStaysInItsBuffers)
{
    Dice dice(Seed(0x5eed0007));
    for (int i = 0; i < Rounds(4000); ++i) {
        Bytes packed = dice.RandomBytes(64);
        // Exactly sized heap blocks, so the sanitizer sees any step past either end.
        auto source = std::make_unique<uint8_t[]>(packed.size() + 1);
        if (!packed.empty())
            std::memcpy(source.get(), packed.data(), packed.size());
        const int n = static_cast<int>(dice.Below(200));
        const bool wide = dice.OneIn(2);
        // In the 16-bit form n counts two-byte values, so 50 of them need 100 bytes.
        const size_t targetBytes = static_cast<size_t>(n) * (wide ? 2 : 1);
        auto target = std::make_unique<uint8_t[]>(targetBytes + 1);
        const uint8_t* src = source.get();
        uint8_t* dst = target.get();
        ErrorCode code = wide ? PackbitsUnpack16Bounded(&src, packed.size(), &dst, n)
                              : PackbitsUnpackBounded(&src, packed.size(), &dst, n);
        SCOPED_TRACE(::testing::Message() << "iteration " << i);
        ASSERT_TRUE(code == kErrNone || code == 6) << code;
        ASSERT_LE(static_cast<size_t>(src - source.get()), packed.size());
        // This holds for code 6 too: even when the packed data is refused, the target pointer must
        // have moved over the whole row, so a caller working row by row stays in step.
        ASSERT_EQ(static_cast<size_t>(dst - target.get()), targetBytes);
    }
    // What the packer writes unpacks to the same bytes through the bounded form.
    for (int i = 0; i < Rounds(500); ++i) {
        const int n = 1 + static_cast<int>(dice.Below(300));
        Bytes row(n);
        // Two bytes in three are 7, which mixes runs with stretches of literals. Rows of up to 300
        // bytes are longer than the 128 that one PackBits packet can cover, so long stretches must
        // be split.
        for (uint8_t& b : row)
            b = dice.OneIn(3) ? dice.Byte() : 7;
        // The packer is given no limit for its output, so the buffer must already have room for
        // the worst case.
        Bytes packed(PackbitsMaxSize(n));
        PackbitsState state{};
        const uint8_t* in = row.data();
        uint8_t* out = packed.data();
        int written = PackbitsPack(&state, &in, &out, n);
        const uint8_t* src = packed.data();
        Bytes back(n);
        uint8_t* dst = back.data();
        ASSERT_EQ(PackbitsUnpackBounded(&src, static_cast<size_t>(written), &dst, n), kErrNone);
        ASSERT_EQ(back, row);
    }
}

// ---------------------------------------------------------------------------------

TEST(HostileInput, Utf8DecodingAgreesAndReadsNoFurther)
{
    Dice dice(Seed(0x5eed0008));
    for (int i = 0; i < Rounds(5000); ++i) {
        Bytes bytes = dice.Utf8ishBytes(24);
        SCOPED_TRACE(::testing::Message() << "iteration " << i);
        // Counted forms over an exactly sized block without a terminator.
        auto exact = std::make_unique<char[]>(bytes.size() + (bytes.empty() ? 1 : 0));
        if (!bytes.empty())
            std::memcpy(exact.get(), bytes.data(), bytes.size());
        std::string_view view(exact.get(), bytes.size());

        std::wstring counted;
        bool valid = CuUtf8TryToWide(view, counted);
        if (valid) {
            for (wchar_t c : counted)
                ASSERT_LE(static_cast<uint32_t>(c), 0x10FFFFu);
        } else {
            // Refused input must leave nothing behind, not even the characters decoded before the
            // bad byte.
            ASSERT_TRUE(counted.empty());
        }
        // Bad input gives an empty string here, just as empty input does, so only the Try form
        // tells the two apart.
        EXPECT_EQ(CuUtf8ToWideString(view), valid ? counted : std::wstring());
        std::u16string units;
        CuUnitUtf8ToUtf16(view, units);
        // A length of 0 makes CuAssignUtf8 read up to a terminator, as the call near the end of
        // this loop relies on. This block has none, so empty input must not be passed.
        if (!bytes.empty()) {
            std::wstring assigned;
            CuAssignUtf8(assigned, exact.get(), bytes.size());
        }
        std::u16string fromBytes = CuUtf16FromBytes(exact.get(), bytes.size(), dice.OneIn(2));
        // Two bytes make one unit and an odd last byte is dropped: 5 bytes give 2 units.
        ASSERT_EQ(fromBytes.size(), bytes.size() / 2);
        for (int length = 1; length <= 3 && static_cast<size_t>(length) <= bytes.size(); ++length)
            CuUtf8DecodeChar(reinterpret_cast<const unsigned char*>(exact.get()), length);

        // Terminated forms agree with the counted one up to the first NUL.
        std::string terminated(bytes.begin(), bytes.end());
        // Building from c_str() stops at the first NUL, so the prefix can be valid where the whole
        // is not: the bytes 41 00 80 leave just "A".
        std::string prefix(terminated.c_str());
        std::wstring beforeNul;
        bool prefixValid = CuUtf8TryToWide(prefix, beforeNul);
        int64_t length = CuUtf8Length(terminated.c_str());
        ASSERT_EQ(length, prefixValid ? static_cast<int64_t>(beforeNul.size()) : -1);
        MallocHolder<wchar_t> copy = CuUtf8ToWideAlloc(terminated.c_str());
        // Bad input still gives a buffer, holding an empty string, so null does not mean that the
        // text was invalid.
        ASSERT_TRUE(copy);
        // An overlong NUL (C0 80) decodes as it stands and ends the terminated copy.
        ASSERT_EQ(std::wstring(copy.get()), prefixValid ? std::wstring(beforeNul.c_str()) : std::wstring());
        // At least 1, as the terminator needs a place, and often less than the text requires. The
        // result is not compared; what counts is that nothing is written past the block.
        const size_t capacity = 1 + dice.Below(30);
        auto destination = std::make_unique<wchar_t[]>(capacity);
        CuUtf8ToWide(destination.get(), terminated.c_str(), capacity);
        std::wstring assigned;
        CuAssignUtf8(assigned, terminated.c_str(), 0);
        // Compared with the whole decoded text, unlike the copy above: a string object keeps its
        // length, so what follows a decoded NUL must still be there.
        ASSERT_EQ(assigned, prefixValid ? beforeNul : std::wstring());
    }
}

TEST(HostileInput, ReadLineEndsOnEveryStreamType)
{
    Dice dice(Seed(0x5eed0009));
    for (int i = 0; i < Rounds(3000); ++i) {
        Bytes bytes = dice.Utf8ishBytes(48);
        // Walks through types 2 to 7 in turn, so all six get an equal share of the rounds, and the
        // trace names the type that failed.
        const int32_t type = static_cast<int32_t>(2 + i % 6);
        SCOPED_TRACE(::testing::Message() << "iteration " << i << " type " << type);
        Util::MemStream stream(bytes.data(), bytes.size());
        stream.SetStreamType(type);
        Util::StreamBuffer buffer(&stream, 1 + dice.Below(9));
        size_t lines = 0;
        try {
            for (std::wstring line; buffer.ReadLine(line);) {
                // Each line end takes at least one byte, and one last line may go without, so n
                // bytes hold at most n + 1 lines. More than that means ReadLine keeps answering
                // without moving on, and the test fails here instead of hanging.
                ASSERT_LE(++lines, bytes.size() + 1) << "ReadLine does not come to an end";
                for (wchar_t c : line)
                    ASSERT_LE(static_cast<uint32_t>(c), 0x10FFFFu);
            }
        } catch (const Util::BaseException&) {
            // undecodable bytes
        }
    }
}

} // namespace
