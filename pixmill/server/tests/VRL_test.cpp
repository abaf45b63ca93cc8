/*
 * Checks how a request url becomes a script, parameters and a cache key, and how a url is built so
 * that it parses back to the same values. Util::VRL strips the root, decodes and sorts the
 * parameters into a canonical text (the "relUrl" part) and hashes that into the key GetRelUrl
 * returns. Table-driven tests compare these stages one by one, and the expected hashes come from a
 * Python process instead of the code under test. Both the parser and VRLBuilder depend on the
 * host's properties, so a test sets these before it constructs or builds a url.
 */
#include "pixmill/server/requests/VRL.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"
#include "pixmill/server/requests/VRLBuilder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Params = std::vector<std::pair<std::wstring, std::wstring>>;

// Gives each test a new host with the root "/rhost" and data center mode off. A test that needs
// other values sets them itself, and they do not reach the next test's fixture.
class RequestUrlTest : public ::testing::Test {
protected:
    RequestUrlTest()
    {
        host.SetProperty(L"global.ImageServerRoot", L"/rhost");
        host.SetProperty(L"global.DataCenterModel", L"false");
    }
    scripttest::ScriptTestHost host;
};

// Keeps a part that is absent apart from one that is empty: "/rhost" has no script at all, while
// "/rhost?w=1" has an empty one. Building a wstring straight from the null pointer would be
// undefined.
std::optional<std::wstring> Part(const Util::VRL& url, const wchar_t* name)
{
    const wchar_t* text = url.GetPart(name);
    return text ? std::optional<std::wstring>(text) : std::nullopt;
}

// Copies the pairs in the order the url holds them, so comparing two lists checks the sorting as
// well as the contents.
Params ParamsOf(const Util::VRL& url) { return Params(url.Parameters().begin(), url.Parameters().end()); }

// Runs the parse and returns the message of its BaseException. The fixed text for a parse that
// succeeded equals no expected message, so a missing failure shows up as a mismatch.
template <class Parse>
std::wstring FailureOf(Parse parse)
{
    try {
        parse();
    } catch (const Util::BaseException& e) {
        return e.GetMessageText();
    }
    return L"(no failure)";
}

// Every unit as \uXXXX, so a lone surrogate reaches Python intact.
std::string PythonEscaped(const std::wstring& text)
{
    std::string out;
    for (char16_t unit : CuWideToUtf16(text)) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
        out += escape;
    }
    return out;
}

// The key Python's zlib gives for the text, from the text alone.
std::wstring PythonKey(const std::wstring& text)
{
    // Hashes the UTF-16LE bytes of the text. Python holds an escaped pair as two separate
    // surrogates, so "surrogatepass" is needed even for a proper pair. Both checksums are padded
    // to ten digits, enough for 4294967295, and the first six digits of the CRC name two folder
    // levels.
    const std::string command = "/usr/bin/python3 -c \"import sys, zlib\n"
                                "t = sys.argv[1].encode('ascii').decode('unicode_escape')\n"
                                "b = t.encode('utf-16-le', 'surrogatepass')\n"
                                "c = '%010d' % zlib.crc32(b)\n"
                                "a = '%010d' % zlib.adler32(b)\n"
                                "print('/%s/%s/%s_%s_0' % (c[:3], c[3:6], c, a), end='')\" '" +
                                PythonEscaped(text) + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return L"(python did not start)";
    std::string out;
    char buffer[256];
    // Reads until the pipe ends, which must come before pclose. The script prints with end='', so
    // no line break gets into the key.
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    // popen starts a shell, so a missing interpreter appears here as a non-zero status and not as
    // a null pipe above.
    if (::pclose(pipe) != 0)
        return L"(python failed)";
    return CuUtf8ToWideString(out);
}

} // namespace

// The root counts only as a whole segment, so "/rhostx/a.dct" keeps it. A last segment with '='
// after a slash is read as the query: "dir/a.dct/w=100&h=50" has the script "dir/a.dct", whereas
// "a.dct=1" is a script name.
TEST_F(RequestUrlTest, PartsParametersAndCanonicalFormOfEachUrlForm)
{
    struct Case {
        const wchar_t* url;
        // The canonical text: parameters sorted, values decoded, but '&', '=' and '?' inside a
        // value written as upper-case escapes, so "x%26y%3f" becomes "x%26y%3F". Parameters listed
        // in "nc", and "nc" and "jp" themselves, are left out.
        const wchar_t* relUrl;
        std::optional<std::wstring> script;
        // The query as it was sent, neither sorted nor decoded; for the path form it is the last
        // segment.
        std::optional<std::wstring> query;
        // Names stay raw while values are decoded. The order is that of UTF-16 units: U+1F600
        // starts with 0xD83D and so comes before U+E000, although its code point is larger.
        Params params;
        // Set by "nc=1", not by a list such as "nc=w,h". With it the relUrl part is the request
        // below the root, without a leading slash and in its sent order.
        uint8_t noCache;
    };
    const std::optional<std::wstring> none;
    // clang-format off
    const Case cases[] = {
        // The root and the scheme.
        {L"/rhost", L"", none, none, {}, 0},
        {L"/rhost/", L"", none, none, {}, 0},
        {L"/rhost?w=1", L"/?w=1", L"", L"w=1", {{L"w", L"1"}}, 0},
        {L"/rhostx/a.dct", L"/rhostx/a.dct", L"rhostx/a.dct", L"", {}, 0},
        {L"http://host.example:8080/rhost/a.dct?x=1", L"/a.dct?x=1", L"a.dct", L"x=1", {{L"x", L"1"}}, 0},
        {L"https://host/rhost/a.dct", L"/https://host/rhost/a.dct", L"https://host/rhost/a.dct", L"", {}, 0},
        // The path form and the query.
        {L"/rhost/dir/a.dct/w=100&h=50", L"/dir/a.dct?h=50&w=100", L"dir/a.dct", L"w=100&h=50",
         {{L"h", L"50"}, {L"w", L"100"}}, 0},
        {L"/rhost/a.dct=1", L"/a.dct=1", L"a.dct=1", L"", {}, 0},
        {L"/rhost/a.dct?b=2&a=1", L"/a.dct?a=1&b=2", L"a.dct", L"b=2&a=1", {{L"a", L"1"}, {L"b", L"2"}}, 0},
        {L"/rhost/a.dct?a=1&b=2", L"/a.dct?a=1&b=2", L"a.dct", L"a=1&b=2", {{L"a", L"1"}, {L"b", L"2"}}, 0},
        {L"/rhost/a&b.dct?x=1", L"/a?x=1", L"a", L"x=1", {{L"x", L"1"}}, 0},
        // Escapes.
        {L"/rhost/a.dct?a=x%3Dy", L"/a.dct?a=x%3Dy", L"a.dct", L"a=x%3Dy", {{L"a", L"x=y"}}, 0},
        {L"/rhost/a.dct?a=x%26y%3f", L"/a.dct?a=x%26y%3F", L"a.dct", L"a=x%26y%3f", {{L"a", L"x&y?"}}, 0},
        {L"/rhost/a.dct?a=x+y", L"/a.dct?a=x y", L"a.dct", L"a=x+y", {{L"a", L"x y"}}, 0},
        {L"/rhost/c%2B%2B/x+y.dct", L"/c++/x y.dct", L"c++/x y.dct", L"", {}, 0},
        {L"/rhost/a.dct?e=%C3%A9&f=%E2%82%AC&g=%u20AC&h=%C3x&i=%E9",
         L"/a.dct?e=\u00E9&f=\u20AC&g=\u20AC&h=\u00C3x&i=\u00E9", L"a.dct", L"e=%C3%A9&f=%E2%82%AC&g=%u20AC&h=%C3x&i=%E9",
         {{L"e", L"\u00E9"}, {L"f", L"\u20AC"}, {L"g", L"\u20AC"}, {L"h", L"\u00C3x"}, {L"i", L"\u00E9"}}, 0},
        {L"/rhost/a.dct?p=%E2%82x&q=%C3%u00A9", L"/a.dct?p=\u00E2\u0082x&q=\u00C3\u00A9", L"a.dct",
         L"p=%E2%82x&q=%C3%u00A9", {{L"p", L"\u00E2\u0082x"}, {L"q", L"\u00C3\u00A9"}}, 0},
        {L"/rhost/a.dct?s=%uD83D%uDE00", L"/a.dct?s=\U0001F600", L"a.dct", L"s=%uD83D%uDE00",
         {{L"s", L"\U0001F600"}}, 0},
        {L"/rhost/a.dct?s=%uD800&t=%ED%A0%80", L"/a.dct?s=\xD800&t=\xD800", L"a.dct", L"s=%uD800&t=%ED%A0%80",
         {{L"s", L"\xD800"}, {L"t", L"\xD800"}}, 0},
        // Names: raw, case-sensitive, ordered by UTF-16 units, the last of a repeat.
        {L"/rhost/a.dct?a+b=1&%41=2", L"/a.dct?%41=2&a+b=1", L"a.dct", L"a+b=1&%41=2",
         {{L"%41", L"2"}, {L"a+b", L"1"}}, 0},
        {L"/rhost/a.dct?b=1&B=2&a=3", L"/a.dct?B=2&a=3&b=1", L"a.dct", L"b=1&B=2&a=3",
         {{L"B", L"2"}, {L"a", L"3"}, {L"b", L"1"}}, 0},
        {L"/rhost/a.dct?\uE000=1&\U0001F600=2", L"/a.dct?\U0001F600=2&\uE000=1", L"a.dct", L"\uE000=1&\U0001F600=2",
         {{L"\U0001F600", L"2"}, {L"\uE000", L"1"}}, 0},
        {L"/rhost/a.dct?a=1&a=2", L"/a.dct?a=2", L"a.dct", L"a=1&a=2", {{L"a", L"2"}}, 0},
        {L"/rhost/a.dct?a=1&&b=2&", L"/a.dct?&b=2&a=1", L"a.dct", L"a=1&&b=2&", {{L"&b", L"2"}, {L"a", L"1"}}, 0},
        // Caching: "nc" and "jp".
        {L"/rhost/a.dct?w=1&nc=1", L"a.dct?w=1&nc=1", L"a.dct", L"w=1&nc=1", {{L"nc", L"1"}, {L"w", L"1"}}, 1},
        {L"/rhost/a.dct?w=1&h=2&q=3&nc=w,h", L"/a.dct?q=3", L"a.dct", L"w=1&h=2&q=3&nc=w,h",
         {{L"h", L"2"}, {L"nc", L"w,h"}, {L"q", L"3"}, {L"w", L"1"}}, 0},
        {L"/rhost/a.dct?q=3&nc=", L"/a.dct?q=3", L"a.dct", L"q=3&nc=", {{L"nc", L""}, {L"q", L"3"}}, 0},
        {L"/rhost/a.dct?q=3&jp=high", L"/a.dct?q=3", L"a.dct", L"q=3&jp=high", {{L"jp", L"high"}, {L"q", L"3"}}, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(CuWideToUtf8String(c.url));
        Util::VRL url(c.url);
        EXPECT_EQ(Part(url, L"url"), std::wstring(c.url));
        EXPECT_EQ(Part(url, L"relUrl"), std::wstring(c.relUrl));
        EXPECT_EQ(Part(url, L"script"), c.script);
        EXPECT_EQ(Part(url, L"query"), c.query);
        EXPECT_EQ(ParamsOf(url), c.params);
        EXPECT_EQ(url.noCache, c.noCache);
        EXPECT_EQ(url.dataCenter, 0);
        EXPECT_EQ(url.useCache, 1);
        EXPECT_EQ(url.GetClientId(), nullptr);
    }
}

TEST_F(RequestUrlTest, OrderAndEscapingDoNotChangeTheKeyButTheScriptAndValuesDo)
{
    auto key = [](const wchar_t* text) {
        Util::VRL url(text);
        // Copies the key, because url is gone once the lambda returns.
        return std::wstring(url.GetRelUrl());
    };
    EXPECT_EQ(key(L"/rhost/a.dct?b=2&a=1"), key(L"/rhost/a.dct?a=1&b=2"));
    EXPECT_EQ(key(L"/rhost/a.dct?a=x%20y"), key(L"/rhost/a.dct?a=x+y"));
    // Scheme, host and "jp" do not count towards the key, so one result serves both requests.
    EXPECT_EQ(key(L"/rhost/a.dct?a=1&jp=7"), key(L"http://h/rhost/a.dct?a=1"));
    EXPECT_EQ(key(L"/rhost/a.dct?s=\U0001F600"), key(L"/rhost/a.dct?s=%uD83D%uDE00"));
    // Four-byte UTF-8 escapes are not joined into one character: each gives its own, so %F0 equals
    // a literal U+00F0.
    EXPECT_EQ(key(L"/rhost/a.dct?s=%F0%9F%98%80"), key(L"/rhost/a.dct?s=\u00F0%9F%98%80"));
    EXPECT_NE(key(L"/rhost/a.dct?a=1"), key(L"/rhost/b.dct?a=1"));
    EXPECT_NE(key(L"/rhost/a.dct?a=1"), key(L"/rhost/a.dct?A=1"));
    // A lone surrogate must be hashed as it is. Replacing it with U+FFFD on the way would make
    // these two keys equal.
    EXPECT_NE(key(L"/rhost/a.dct?s=%uD800"), key(L"/rhost/a.dct?s=%uFFFD"));
    // Decoded values are written back as they stand: these two share a key.
    EXPECT_EQ(key(L"/rhost/a.dct?a=x%26"), key(L"/rhost/a.dct?a=x%2526"));
}

// In this mode the first segment below the root is the client id and the script starts after it.
// Two clients that send the same request therefore get the same key.
TEST_F(RequestUrlTest, ClientIdIsTakenInDataCenterModeAndLeftOutOfTheKey)
{
    host.SetProperty(L"global.DataCenterModel", L"TRUE");
    Util::VRL seven(L"/rhost/cust7/a.dct?w=1");
    Util::VRL eight(L"/rhost/cust8/a.dct?w=1");
    EXPECT_EQ(seven.dataCenter, 1);
    EXPECT_EQ(Part(seven, L"clientid"), L"cust7");
    EXPECT_EQ(std::wstring(seven.GetClientId()), L"cust7");
    EXPECT_EQ(Part(seven, L"script"), L"a.dct");
    EXPECT_EQ(Part(seven, L"relUrl"), L"/a.dct?w=1");
    EXPECT_EQ(std::wstring(seven.GetRelUrl()), std::wstring(eight.GetRelUrl()));
    // The id is taken before decoding: "c%41" does not become "cA".
    Util::VRL encoded(L"/rhost/c%41/a.dct");
    EXPECT_EQ(Part(encoded, L"clientid"), L"c%41");
}

// The text after "at" is the rest of the url from the point of failure, so "%u0000&b=1" appears in
// full. Character zero is refused however it is written: %00, %u0000, or the overlong forms %C0%80
// and %E0%80%80.
TEST_F(RequestUrlTest, FailuresGiveTheirTexts)
{
    struct Case {
        const wchar_t* url;
        const wchar_t* text;
    };
    // clang-format off
    const Case cases[] = {
        {L"http://hostonly", L"Invalid VRL: http://hostonly"},
        {L"/rhost/a.dct?a=%00", L"Illegal url encoding at %00"},
        {L"/rhost/a.dct?a=%u0000&b=1", L"Illegal url encoding at %u0000&b=1"},
        {L"/rhost/a.dct?a=%C0%80", L"Illegal url encoding at %C0%80"},
        {L"/rhost/a.dct?a=%E0%80%80", L"Illegal url encoding at %E0%80%80"},
        {L"/rhost/a.dct?a=%G1", L"Illegal url encoding at %G1"},
        {L"/rhost/a.dct?a=%uD8G0", L"Illegal url encoding at %uD8G0"},
        {L"/rhost/a.dct?a=x%", L"Illegal url encoding at %"},
        {L"/rhost/a.dct?a=x%4", L"Illegal url encoding at %4"},
        {L"/rhost/a%2.dct", L"Illegal url encoding at %2.dct"},
        {L"/rhost/a.dct?x", L"Missing value for a.dct?x at x"},
        {L"/rhost/a.dct?a=1&b", L"Missing value for a.dct?a=1&b at b"},
        {L"/rhost/a.dct?=1", L"Invalid url a.dct?=1 at =1"},
        {L"/rhost/a.dct?a=1&=2", L"Invalid url a.dct?a=1&=2 at =2"},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(FailureOf([&] { Util::VRL url(c.url); }), c.text) << CuWideToUtf8String(c.url);

    EXPECT_EQ(FailureOf([] { Util::VRL url(static_cast<const wchar_t*>(nullptr)); }), L"NULL VRL in constructor");
    host.SetProperty(L"global.DataCenterModel", L"true");
    // Nothing follows the first segment, so no id can be split from a script.
    EXPECT_EQ(FailureOf([] { Util::VRL url(L"/rhost/cust7"); }), L"Unable to extract client id from cust7");
    // Data center mode is still on, and "a.dct" alone would fail there too. The message shows that
    // the root is checked first.
    host.SetProperty(L"global.ImageServerRoot", L"");
    EXPECT_EQ(FailureOf([] { Util::VRL url(L"/rhost/a.dct"); }), L"Could not get the ImageServerRoot property");
}

TEST_F(RequestUrlTest, KeysEqualPythonsHashOfTheCanonicalText)
{
    struct Case {
        const wchar_t* url;
        bool dataCenter;
        // Checked before the key, so that a failure tells a wrong canonical text from a wrong
        // hash.
        std::wstring relUrl;
    };
    const Case cases[] = {
        {L"/rhost/p.dct?e=\U0001F600", false, L"/p.dct?e=\U0001F600"},
        {L"/rhost/p.dct?e=%uD83D%uDE00", false, L"/p.dct?e=\U0001F600"},
        {L"/rhost/cust7/a.dct?w=1&jp=3", true, L"/a.dct?w=1"},
        {L"/rhost/p.dct?s=%uD800", false, std::wstring(L"/p.dct?s=") + L'\xD800'},
        {L"/rhost/dir/a.dct/w=100&h=x%3Dy", false, L"/dir/a.dct?h=x%3Dy&w=100"},
        {L"/rhost/a.dct?\uE000=1&\U0001F600=\u20AC", false, L"/a.dct?\U0001F600=\u20AC&\uE000=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CuWideToUtf8String(c.url));
        // Set for every case, before the constructor runs; otherwise the "true" of one case would
        // carry over to the next.
        host.SetProperty(L"global.DataCenterModel", c.dataCenter ? L"true" : L"false");
        Util::VRL url(c.url);
        EXPECT_EQ(Part(url, L"relUrl"), c.relUrl);
        const std::wstring expected = PythonKey(c.relUrl);
        // A key has 32 characters: nine for the slashes and folders, two times ten digits, and
        // "_", "_0" around the second number. The failure texts of PythonKey are shorter, so they
        // stop the test here.
        ASSERT_EQ(expected.size(), 32u) << CuWideToUtf8String(expected);
        EXPECT_EQ(std::wstring(url.GetRelUrl()), expected);
    }
    // The root alone has an empty canonical text. The CRC of no bytes is 0 and their Adler sum 1,
    // so the key is /000/000/0000000000_0000000001_0.
    Util::VRL empty(L"/rhost");
    EXPECT_EQ(std::wstring(empty.GetRelUrl()), PythonKey(L""));
}

// Two- and three-byte UTF-8 is joined across escapes: E2%82%AC gives (2 << 12) + (2 << 6) + 0x2C =
// 0x20AC. If a following escape does not fit, the first byte stands alone and two characters are
// consumed, which leaves the rest to the next call.
TEST_F(RequestUrlTest, EscapeDecodingConsumesWhatItUses)
{
    struct Case {
        const wchar_t* text; // the text after the '%'
        int32_t value;
        // Counts from behind the first '%', including the later ones: "C3%A9" is 5.
        size_t consumed;
    };
    const Case cases[] = {
        {L"41", 0x41, 2},
        {L"u20AC", 0x20AC, 5},
        {L"U20ac", 0x20AC, 5},
        {L"C3%A9", 0xE9, 5},
        {L"E2%82%AC", 0x20AC, 8},
        {L"E2%82x", 0xE2, 2},
        {L"C3%u00A9", 0xC3, 2},
        {L"C3%41", 0xC3, 2},
        {L"80", 0x80, 2},
        {L"F0%9F%98%80", 0xF0, 2},
        {L"ED%A0%80", 0xD800, 8},
        {L"00", 0, 0},
        {L"u0000", 0, 0},
        {L"4", 0, 0},
        {L"", 0, 0},
        {L"u12", 0, 0},
        {L"C3%A", 0xC3, 2},
    };
    for (const Case& c : cases) {
        size_t cursor = 0;
        const int32_t value = DecodeUrlEscape(c.text, cursor);
        EXPECT_EQ(value, c.value) << CuWideToUtf8String(c.text);
        // Zero means failure, so the cursor is compared just for decoded characters.
        if (value != 0) {
            EXPECT_EQ(cursor, c.consumed) << CuWideToUtf8String(c.text);
        }
    }
}

// A new builder carries "f=main" until SetFunction(nullptr) drops it. A null value removes a
// parameter, and without parameters the '?' goes too. GetUrl can be called again after each
// change, and a root set on the builder replaces the property's.
TEST_F(RequestUrlTest, BuilderWritesTheInitialFormAndTheParametersInOrder)
{
    VRLBuilder builder;
    builder.script = L"jobs/resize.dct";
    EXPECT_EQ(builder.GetUrl(), L"/rhost/jobs/resize.dct?f=main");

    VRLBuilder other;
    other.script = L"s.dct";
    other.SetFunction(nullptr);
    other.SetParam(L"a", L"1");
    EXPECT_EQ(other.GetUrl(), L"/rhost/s.dct?a=1");
    other.SetParam(L"a", nullptr);
    EXPECT_EQ(other.GetUrl(), L"/rhost/s.dct");
    other.root = L"/custom";
    EXPECT_EQ(other.GetUrl(), L"/custom/s.dct");
}

// Both the script and the values contain characters that separate parts of a url, so the builder
// has to escape them. Unescaped, the first value would end at '&' and add a "_destPath" parameter.
TEST_F(RequestUrlTest, BuiltValuesReachTheScriptAsTheyWereGiven)
{
    const std::wstring values[] = {
        L"a+b&_destPath=x.jpg", L"100%", L"x%2526", L"q?r#s", L"tab\there", L"\u20AC \U0001F600", L"a=b", L"",
    };
    for (const std::wstring& value : values) {
        VRLBuilder builder;
        builder.script = L"c++/x=y?.dct";
        builder.SetParam(L"src", value);
        Util::VRL url(builder.GetUrl().c_str());
        EXPECT_EQ(Part(url, L"script"), L"c++/x=y?.dct") << CuWideToUtf8String(builder.GetUrl());
        // Also holds for the empty value: a parameter that is present gives a text, not null. The
        // check must stop the test before a wstring is made from the pointer.
        ASSERT_NE(url.GetParam(L"src"), nullptr);
        EXPECT_EQ(std::wstring(url.GetParam(L"src")), value);
        EXPECT_EQ(url.GetParam(L"_destPath"), nullptr);
        EXPECT_EQ(std::wstring(url.GetParam(L"f")), L"main");
    }
    VRLBuilder raw;
    raw.script = L"s.dct";
    // A raw value enters the url unchanged and the parser decodes it. Escaping it here again would
    // turn %2B into %252B, and the script would see "%2B".
    raw.SetRawParam(L"src", L"a%2Bb%20c");
    EXPECT_EQ(raw.GetUrl(), L"/rhost/s.dct?f=main&src=a%2Bb%20c");
    EXPECT_EQ(std::wstring(Util::VRL(raw.GetUrl().c_str()).GetParam(L"src")), L"a+b c");
}

// These names would split or end early when parsed: "a=b" would read as the name "a" with a value
// starting with "b".
TEST_F(RequestUrlTest, BuilderRefusesNulAndNamesTheParserCannotRead)
{
    VRLBuilder builder;
    // The explicit length keeps the NUL in the string; without it the text would end at "x" and
    // nothing would be refused.
    EXPECT_THROW(builder.SetParam(L"a", std::wstring(L"x\0y", 3)), Util::BaseException);
    EXPECT_THROW(builder.SetRawParam(L"a", std::wstring(L"x\0y", 3)), Util::BaseException);
    for (const wchar_t* name : {L"", L"a=b", L"a&b", L"a?b", L"a#b", L"a\nb"})
        EXPECT_THROW(builder.SetParam(name, L"1"), Util::BaseException) << CuWideToUtf8String(name);
    // The script is a plain field with no setter to check it, so the NUL is found when GetUrl
    // builds the url.
    builder.script = std::wstring(L"a\0.dct", 6);
    EXPECT_THROW(builder.GetUrl(), Util::BaseException);
}
