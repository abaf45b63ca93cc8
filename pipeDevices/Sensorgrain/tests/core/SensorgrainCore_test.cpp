// The camera raw device's argument builder and output readers without the engine or dcraw:
// the order of dcraw's arguments, the screening of passed-through options, PPM headers and
// rows, and the lines of dcraw's identification.
#include "pipeDevices/Sensorgrain/DcrawArguments.h"
#include "pipeDevices/Sensorgrain/DcrawOutput.h"
#include "sdk/glue/BaseException.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace sensorgrain;

namespace {

// Puts the pieces on one line for comparing. A blank inside a piece looks like a border between
// two, so tests that care about the borders compare the vector itself.
std::wstring Joined(const std::vector<std::wstring>& pieces)
{
    std::wstring out;
    for (const std::wstring& piece : pieces)
        out += (out.empty() ? L"" : L" ") + piece;
    return out;
}

// The message of the ArgumentError the call throws, or "(none)".
std::wstring Refusal(const std::function<void()>& call)
{
    // Only ArgumentError is turned into text. Another exception leaves this function and fails the
    // test, so a wrong type of error cannot pass for a refusal.
    try {
        call();
    } catch (const ArgumentError& error) {
        return error.message;
    }
    return L"(none)";
}

// Hands out at most m_step bytes a call, whatever is asked for, and 0 once the text is used up.
// With the default of 7, the 15 bytes of "\n2 1\n255\nabcdef" need at least three reads, so header
// and rows are cut at awkward places and the reader has to carry on across them.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::string bytes, size_t step = 7) : m_bytes(std::move(bytes)), m_step(step) {}
    size_t Read(void* buffer, size_t count) override
    {
        // The third bound is what remains, so m_at never passes the end and the unsigned
        // difference cannot wrap.
        const size_t take = std::min({count, m_step, m_bytes.size() - m_at});
        std::memcpy(buffer, m_bytes.data() + m_at, take);
        m_at += take;
        return take;
    }

private:
    std::string m_bytes;
    size_t m_step; // short reads, as a pipe gives them
    size_t m_at = 0;
};

// The Util::BaseException message of reading the header and rows, or the pixels read.
std::string ReadPpm(const std::string& afterMagic)
{
    MemorySource source(afterMagic);
    // The text starts behind the magic P6, where ReadPpmHeader expects the reader to stand. The
    // header must be read first: it leaves the reader on the first pixel byte and gives the width
    // each row needs.
    ByteReader in(source);
    try {
        const PpmHeader header = ReadPpmHeader(in);
        std::string pixels;
        std::vector<uint8_t> row;
        for (int y = 0; y < header.height; ++y) {
            ReadPpmRow(in, header.width, &row);
            pixels.append(row.begin(), row.end());
        }
        // Reached only when every row was complete. A row that runs short throws, and the pixels
        // gathered so far are dropped in favour of the message.
        return std::to_string(header.width) + "x" + std::to_string(header.height) + ":" + pixels;
    } catch (const Util::BaseException& e) {
        const std::wstring message = e.GetMessageText();
        return std::string(message.begin(), message.end());
    }
}

TEST(SensorgrainArguments, ParametersGiveDcrawArgumentsInTheirFixedOrder)
{
    const struct {
        const char* what;
        std::function<void(RawReadOptions*)> set;
        const wchar_t* expected;
    } cases[] = {
        {"default", [](RawReadOptions*) {}, L"-c +M -w /raw/a.dng"},
        {"brighten given as off", [](RawReadOptions* o) { o->hasBrighten = true; },
         L"-c +M -W -b 1.72000000 -w /raw/a.dng"},
        {"brighten on without a brightness", [](RawReadOptions* o) { o->hasBrighten = o->brighten = true; },
         L"-c +M -w /raw/a.dng"},
        {"brighten on with a brightness",
         [](RawReadOptions* o) {
             o->hasBrighten = o->brighten = o->hasBrightness = true;
             o->brightness = 2.5;
         },
         L"-c +M -b 2.50000000 -w /raw/a.dng"},
        {"a brightness alone", [](RawReadOptions* o) { o->hasBrightness = true; }, L"-c +M -w /raw/a.dng"},
        {"manual and auto white balance",
         [](RawReadOptions* o) {
             // The value 0 adds neither -w nor -a; 1 adds -a, as the last case shows, and
             // untouched options give -w.
             o->whiteBalance = 0;
             o->useEmbeddedMatrix = false;
         },
         L"-c -M /raw/a.dng"},
        {"every parameter",
         [](RawReadOptions* o) {
             o->halfSize = o->thumbnail = o->fourColorInterpolate = o->noStretchRotateRaw = true;
             o->docMode = o->docModeNoScaling = true;
             o->hasBrighten = true;
             o->hasBrightness = true;
             o->brightness = 0.5;
             o->whiteBalance = 1;
             o->hasBlackPoint = true;
             o->blackPoint = 12;
             o->hasAdjustWhiteBalance = true;
             o->adjustWhiteBalance = L"2, 1,1.5 ,1";
             o->hasInterpolationQuality = true;
             o->interpolationQuality = 3;
             o->hasHighlightMode = true;
             o->highlightMode = 2;
             o->hasSelect = true;
             o->select = 1;
             o->hasNoiseThreshold = true;
             o->noiseThreshold = 100;
             o->hasPassThrough = true;
             o->passThrough = L"  -m 3\t-T  ";
         },
         L"-c -h -e -f -j -d -D +M -W -b 0.50000000 -a -k 12.00000000 -r 2.00000000 1.00000000 1.50000000 1.00000000 "
         L"-q 3 -H 2 -s 1 -n 100 -m 3 -T /raw/a.dng"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        RawReadOptions options;
        // Applied to fresh options, so no case inherits a setting from the one before.
        each.set(&options);
        EXPECT_EQ(Joined(ReadArguments(options, L"/raw/a.dng")), each.expected);
    }
    // A relative path or one that looks like an option is never read as one.
    EXPECT_EQ(ReadArguments(RawReadOptions(), L"-z").back(), L"./-z");
}

// A refusal names the first piece that fails, not the whole text. In "-q 3 /etc/shadow" the option
// and its number pass and the path is named. In "-o /tmp/out.icc" the option is allowed but takes
// a number, so its value is named. Pieces are matched whole: -wfoo is not taken for -w. Options
// use up their numbers, two for -g and four for -A, so those are not judged as pieces of their
// own.
TEST(SensorgrainArguments, PassThroughTakesOnlyOptionsThatTouchNoFile)
{
    const struct {
        const wchar_t* text;
        const wchar_t* refused; // null: accepted
    } cases[] = {
        {L"-q 0 -H 1 -g 2.4 12.9", nullptr},
        {L"+M -A 0 0 10 10 -6", nullptr},
        {L"   ", nullptr},
        {L"-P /etc/passwd", L"-P"},
        {L"-K dark.pgm", L"-K"},
        {L"-p embed", L"-p"},
        {L"-z", L"-z"},
        {L"other.dng", L"other.dng"},
        {L"-q 3 /etc/shadow", L"/etc/shadow"},
        {L"-o /tmp/out.icc", L"/tmp/out.icc"},
        {L"-wfoo", L"-wfoo"},
        {L"-", L"-"},
        {L"-b", nullptr}, // refused below for its missing number
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.text, each.text + std::wcslen(each.text)));
        const std::wstring message = Refusal([&] { ScreenPassThrough(each.text); });
        if (each.refused) {
            EXPECT_EQ(message, std::wstring(L"Sensorgrain: the dcraw argument '") + each.refused + L"' is not allowed");
        } else if (std::wstring(each.text) == L"-b") {
            EXPECT_EQ(message, L"Sensorgrain: the dcraw argument '-b' lacks its numbers");
        } else {
            EXPECT_EQ(message, L"(none)");
        }
    }
    // Empty pieces are dropped: dcraw would read one as the end of its options.
    EXPECT_EQ(ScreenPassThrough(L" -h\t\n-f "), (std::vector<std::wstring>{L"-h", L"-f"}));
}

TEST(SensorgrainArguments, WhiteBalanceNeedsFourNonNegativeNumbersAndArgumentsFitTheTable)
{
    // Zero is accepted and exponents are understood: 1e2 becomes 100. Each number is written with
    // eight decimals, whatever form it was given in.
    EXPECT_EQ(Joined(WhiteBalanceMultipliers(L"1,2,0,1e2")), L"1.00000000 2.00000000 0.00000000 100.00000000");
    // Covers a wrong count, text that is no number or has something behind it, negative, infinite
    // and undefined values, empty or blank fields, and 1e300, which is finite but too large.
    for (const wchar_t* bad : {L"1,2,3", L"1,2,3,4,5", L"a,1,1,1", L"-1,1,1,1", L"inf,1,1,1", L"nan,1,1,1", L"1,,1,1",
                               L"1, ,1,1", L"", L"1e300,1,1,1", L"1,2,3,4x"}) {
        SCOPED_TRACE(std::string(bad, bad + std::wcslen(bad)));
        EXPECT_EQ(Refusal([&] { WhiteBalanceMultipliers(bad); }),
                  L"Sensorgrain: AdjustWhiteBalance takes four numbers separated by commas");
    }
    RawReadOptions options;
    options.hasPassThrough = true;
    // Fills the table to its limit: three default arguments, 59 passed on and the path make 63.
    // The loop leaves a blank at the end, so the -v added below is a piece of its own and makes
    // 64.
    for (int i = 0; i < 59; ++i)
        options.passThrough += L"-v ";
    EXPECT_EQ(ReadArguments(options, L"/a.dng").size(), 63u); // -c +M -w, 59, the path
    options.passThrough += L"-v";
    EXPECT_EQ(Refusal([&] { ReadArguments(options, L"/a.dng"); }),
              L"Sensorgrain: too many dcraw arguments (64, at most 63)");
}

// The sizes refused lie at the edges of an int: 2147483648 is one more than it holds, and
// 4294967296 would become 0 if cut to 32 bits. A maximum of 65535 means two bytes a sample and is
// refused. In "255\r\n\nabcd" the carriage return is the one separator, so both line breaks are
// pixel bytes and complete the six that 1 x 2 needs.
TEST(SensorgrainPpm, HeadersOfEightBitSamplesAreReadAndOthersRefused)
{
    const struct {
        std::string afterMagic;
        std::string expected;
    } cases[] = {
        {"\n2 1\n255\nabcdef", "2x1:abcdef"},
        {" 2 # a comment\n# another\n 1 255 abcdef", "2x1:abcdef"},
        {"\n1 2\n255\r\n\nabcd", "1x2:\n\nabcd"}, // the byte after the first separator is a pixel
        {"\n2 1\n65535\nabcdefabcdef", "Bad PPM header"},
        {"\n2 1\n255x", "Bad PPM header"},
        {"\n4294967296 1\n255\n", "Bad PPM header"},
        {"\n2147483648 1\n255\n", "Bad PPM header"},
        {"\n0 1\n255\n", "Bad PPM header"},
        {"\n-2 1\n255\n", "Bad PPM header"},
        {"\n2 1", "Bad PPM header"},
        {"", "Bad PPM header"},
        {"\n2 1\n255\nabcde", "Ran out of PPM pixels"},
        {"\n1000 1000\n255\n", "Ran out of PPM pixels"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.afterMagic);
        EXPECT_EQ(ReadPpm(each.afterMagic), each.expected);
    }
    const uint8_t rgb[] = {1, 2, 3, 4, 5, 6};
    uint8_t bgra[8];
    // Three bytes a pixel become four: red and blue change places and an alpha of 255 is added, so
    // the target needs 4 * width bytes.
    PpmRowToBgra(rgb, 2, bgra);
    EXPECT_EQ(std::vector<uint8_t>(bgra, bgra + 8), (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 255}));
}

// One run of lines tries several rules together. The key matches in any case and comes out in its
// fixed spelling, a carriage return at the end is dropped, and the texts keep the order of the
// lines. A colon without white space behind it or without a key before it gives nothing, and the
// file name is not passed on.
TEST(SensorgrainInfo, IdentificationLinesGiveTheInfoKeys)
{
    const std::string output = "Filename: ./a.dng\n"
                               "Timestamp: Mon May  6 07:08:09 2024\n"
                               "CAMERA: Velumi Testcam 1\r\n"
                               "ISO speed: 200\n"
                               "Shutter:1/250 sec\n" // no white space after the colon
                               "Image size:  4000 x 3000\n"
                               "Output size: 3000 x 4000\n"
                               "Image size:  10 x 10\n"
                               "Thumb size:    160 x 120\n"
                               ": no key\n"
                               "Filter pattern: RG/GB\n"
                               "Full size:     99 x 99\n";
    MemorySource source(output);
    ByteReader in(source);
    RawInfo info;
    std::string line;
    while (in.ReadLine(&line, 4096))
        ParseInfoLine(line, &info);
    std::wstring texts;
    for (const RawInfo::Text& text : info.texts)
        texts += text.key + L"=" + text.value + L";";
    EXPECT_EQ(texts, L"Timestamp=Mon May  6 07:08:09 2024;Camera=Velumi Testcam 1;ISO speed=200;Filter pattern=RG/GB;");
    ASSERT_TRUE(info.hasSize);
    // From the "Output size" line. The "Image size" lines before and after it and the "Full size"
    // line do not change it.
    EXPECT_EQ(info.width, 3000);
    EXPECT_EQ(info.height, 4000);
    ASSERT_TRUE(info.hasThumb);
    EXPECT_EQ(info.thumbWidth, 160);
    EXPECT_EQ(info.thumbHeight, 120);

    // Sizes that are no two numbers, or too large for an int, set nothing.
    for (const char* size : {"Output size: 3000 x", "Output size: 3000 by 4000", "Output size: 99999999999 x 1",
                             "Output size: 3 x 4 x 5"}) {
        // A new object for each line, so hasSize can only have been set by that line.
        RawInfo none;
        ParseInfoLine(size, &none);
        EXPECT_FALSE(none.hasSize) << size;
    }
}

} // namespace
