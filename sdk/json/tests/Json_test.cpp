// The lenient JSON reader: the same trees as Python's json over strict documents, the
// lenient forms, the refusals with their messages, and hostile sizes under the sanitizers.
#include "sdk/json/Json.h"
#include "sdk/net/tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Taking each byte as unsigned char keeps values above 0x7f from turning into negative indexes;
// the byte 0xc3 comes out as "c3".
std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Reads two digits a byte and leaves an odd last digit out; std::stoi throws if a pair does not
// start with a hex digit.
std::string Unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The tree in the corpus script's canonical form.
std::string Canon(const JsonNode* node)
{
    switch (node->type) {
    case JsonNull:
        return "n";
    case JsonBool:
        return node->intValue ? "t" : "f";
    case JsonInteger:
        return "i" + std::to_string(node->intValue);
    // The bits are compared rather than a decimal rendering, so nothing is lost to rounding and
    // -0.0 differs from 0.0. 1.5 gives "d3ff8000000000000": with the terminator 18 characters,
    // which fit in text.
    case JsonDouble: {
        uint64_t bits;
        std::memcpy(&bits, &node->doubleValue, sizeof bits);
        char text[20];
        std::snprintf(text, sizeof text, "d%016llx", static_cast<unsigned long long>(bits));
        return text;
    }
    case JsonString:
        return "s" + Hex(node->textValue);
    case JsonArray:
    case JsonObject: {
        std::string out(1, node->type == JsonArray ? '[' : '{');
        // Children come in document order and repeated keys all appear, because the parser appends
        // a node for each member and merges none.
        for (const JsonNode* child = node->child; child; child = child->next) {
            if (child != node->child)
                out += ',';
            if (node->type == JsonObject)
                out += Hex(child->key) + ":";
            // The recursion goes no deeper than the tree, which the parser limits through
            // kJsonMaxDepth.
            out += Canon(child);
        }
        return out + (node->type == JsonArray ? ']' : '}');
    }
    }
    return "?";
}

// Parses a copy of text; the tree's canonical form, "null" for no tree, and what went to
// standard error.
struct Outcome {
    std::string tree;
    std::string error;
};

// The parser writes into its input and needs a terminator, hence the private copy. Keys and
// strings of the tree point into buffer, so the canonical form has to be built while both buffer
// and nodes are alive. A zero byte inside text would end the document there.
Outcome Parse(const std::string& text)
{
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    testing::internal::CaptureStderr();
    const JsonNode* root = JsonParse(buffer.data());
    // Braced initialisers are evaluated left to right: the tree is rendered first, then the
    // capture is ended and its text taken.
    Outcome outcome{root ? Canon(root) : "null", testing::internal::GetCapturedStderr()};
    JsonFree(root);
    return outcome;
}

// I, S and D spell expected integers, strings and doubles exactly as Canon renders them, so a case
// can state its tree without hand-written hex.
std::string I(int64_t v) { return "i" + std::to_string(v); }
std::string S(const std::string& s) { return "s" + Hex(s); }
std::string D(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    char text[20];
    std::snprintf(text, sizeof text, "d%016llx", static_cast<unsigned long long>(bits));
    return text;
}

TEST(Json, ReadsStrictDocumentsAsPythonDoes)
{
    nettest::TempFolder folder;
    const std::string corpus = folder / "corpus.txt";
    ASSERT_EQ(nettest::RunProgram({nettest::SystemPython(), nettest::FixturePath("json_corpus.py"), corpus}), 0);
    std::istringstream lines(nettest::ReadFile(corpus));
    std::string line;
    int documents = 0;
    // Each corpus line is the document in hex, a tab, and the expected canonical tree. The hex
    // keeps line feeds and tabs inside a document from breaking this format.
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        const std::string document = Unhex(line.substr(0, tab));
        const Outcome outcome = Parse(document);
        EXPECT_EQ(outcome.tree, line.substr(tab + 1)) << document;
        EXPECT_EQ(outcome.error, "") << document;
        ++documents;
    }
    // A nearly empty corpus would otherwise pass with hardly anything compared.
    EXPECT_GT(documents, 100);
}

// Integers are read with base 0, so "010" is octal 8 and "0x10" is 16. In "1e3" the integer read
// stops at the e and the whole number is read again as the double 1000. "nullx" gives a null
// because only four letters are compared and the rest counts as trailing text.
TEST(Json, ReadsTheLenientForms)
{
    const std::pair<std::string, std::string> cases[] = {
        {"[1,,2 3]", "[" + I(1) + "," + I(2) + "," + I(3) + "]"},
        {"{\"a\":1 \"b\":2}", "{" + Hex("a") + ":" + I(1) + "," + Hex("b") + ":" + I(2) + "}"},
        {"[1,]", "[" + I(1) + "]"},
        {"[ ]", "[]"},
        {"]", "null"},
        {"{\"a\":1} trailing ]]] garbage", "{" + Hex("a") + ":" + I(1) + "}"},
        {"010", I(8)},
        {"0x10", I(16)},
        {"-0x10", I(-16)},
        {"1.5", D(1.5)},
        {"1e3", D(1000)},
        {"\"a\\/b\\\"c\"", S("a/b\"c")},
        {"\"\\u00e9\\q\"", S("\\u00e9\\q")},
        {"\"\\b\\f\\n\\r\\t\\\\\"", S("\b\f\n\r\t\\")},
        {"nullx", "n"},
        {"[true false null]", "[t,f,n]"},
        {"{\"a\":1,\"a\":2}", "{" + Hex("a") + ":" + I(1) + "," + Hex("a") + ":" + I(2) + "}"},
        {"/*/ still comment */ 7", I(7)},
        {"// line\n[/* inner */ 1 // two\n]", "[" + I(1) + "]"},
        {"{ // c\n \"k\" \t\r\n : 5 /* c */ }", "{" + Hex("k") + ":" + I(5) + "}"},
        {"{\x01\"k\":5,}", "{" + Hex("k") + ":" + I(5) + "}"},
        {"9223372036854775807", I(INT64_MAX)},
        {"-9223372036854775808", I(INT64_MIN)},
    };
    for (const auto& [text, tree] : cases) {
        const Outcome outcome = Parse(text);
        EXPECT_EQ(outcome.tree, tree) << text;
        EXPECT_EQ(outcome.error, "") << text;
    }
}

// The integer read of -2.75e1 stops at the point and leaves -2 in intValue; the double read then
// starts again from the sign and gives -27.5. A plain integer fills both fields, so 7 also reads
// as 7.0.
TEST(Json, ADoubleKeepsItsIntegerPrefix)
{
    char text[] = "[1.5, -2.75e1, 7]";
    const JsonNode* root = JsonParse(text);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->length, 3);
    EXPECT_EQ(root->child->intValue, 1);
    EXPECT_EQ(root->child->next->intValue, -2);
    EXPECT_EQ(root->child->next->doubleValue, -27.5);
    EXPECT_EQ(root->lastChild->doubleValue, 7.0);
    JsonFree(root);
}

// The text after "at" shows where the parser stood: an unclosed string is reported from its
// opening quote, a missing colon from the first character after the blanks, and an end of text
// with nothing behind it.
TEST(Json, RefusesWithTheMessageAndNumber)
{
    const std::pair<std::string, std::string> cases[] = {
        {"\"open", "NXJSON PARSE ERROR (184): no closing quote for string at \"open\n"},
        {"/*", "NXJSON PARSE ERROR (195): endless comment at /*\n"},
        {"/* no end *", "NXJSON PARSE ERROR (201): endless comment at /* no end *\n"},
        {"/*/", "NXJSON PARSE ERROR (201): endless comment at /*/\n"},
        {"{\"a\" 1}", "NXJSON PARSE ERROR (220): unexpected chars at 1}\n"},
        {"{// never ends", "NXJSON PARSE ERROR (234): endless comment at // never ends\n"},
        {"{/x", "NXJSON PARSE ERROR (244): unexpected chars at /x\n"},
        {"{a:1}", "NXJSON PARSE ERROR (249): unexpected chars at a:1}\n"},
        {"{\"a\":1", "NXJSON PARSE ERROR (253): unexpected chars at \n"},
        {" \t\r\n", "NXJSON PARSE ERROR (265): unexpected end of text at \n"},
        {"-", "NXJSON PARSE ERROR (305): invalid number at -\n"},
        {"99999999999999999999", "NXJSON PARSE ERROR (305): invalid number at 99999999999999999999\n"},
        {"1e999", "NXJSON PARSE ERROR (312): invalid number at 1e999\n"},
        {"tru", "NXJSON PARSE ERROR (327): unexpected chars at tru\n"},
        {"fals", "NXJSON PARSE ERROR (335): unexpected chars at fals\n"},
        {"nul", "NXJSON PARSE ERROR (342): unexpected chars at nul\n"},
        {"[// never ends", "NXJSON PARSE ERROR (349): endless comment at // never ends\n"},
        {"[/x", "NXJSON PARSE ERROR (359): unexpected chars at /x\n"},
        {"+1", "NXJSON PARSE ERROR (364): unexpected chars at +1\n"},
    };
    for (const auto& [text, message] : cases) {
        const Outcome outcome = Parse(text);
        EXPECT_EQ(outcome.tree, "null") << text;
        EXPECT_EQ(outcome.error, message) << text;
    }
}

TEST(Json, LookupsNeverGiveNull)
{
    char text[] = "{\"a\":{\"b\":[1]},\"c\":2}";
    const JsonNode* root = JsonParse(text);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(JsonGet(JsonGet(root, "a"), "b")->type, JsonArray);
    // Any failed lookup gives the address of the one shared node, so the checks below can compare
    // pointers. That node has no children, so looking further from it finds itself again.
    const JsonNode* missing = JsonGet(root, "zz");
    EXPECT_EQ(missing->type, JsonNull);
    EXPECT_EQ(JsonGet(JsonGet(missing, "x"), "y"), missing);
    EXPECT_EQ(JsonGet(JsonGet(JsonGet(root, "a"), "b"), "0"), missing); // an array has no keys
    EXPECT_EQ(JsonGet(nullptr, "a"), missing);
    EXPECT_EQ(JsonGet(root, nullptr), missing);
    JsonFree(root);
    JsonFree(nullptr);
    JsonFree(missing); // the shared node is never freed
}

// Each case has to fail with a bounded message. The longest fixed part, that of the unclosed
// string, is 57 characters; with 64 of cut text and the line feed it makes 122, below the 128
// checked here.
TEST(Json, HostileSizesGiveNullWithAShortMessage)
{
    const size_t big = size_t(10) << 20;
    const std::string cases[] = {
        std::string(big, '['),
        std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']'),
        "[\"" + std::string(big, 'x'),
        "[" + std::string(big, '9') + "]",
        "[1.5e" + std::string(big, '9') + "]",
        std::string(big, ' '),
        "/*" + std::string(big, '*'),
    };
    for (const std::string& text : cases) {
        const Outcome outcome = Parse(text);
        EXPECT_EQ(outcome.tree, "null") << text.substr(0, 20);
        EXPECT_LT(outcome.error.size(), 128u) << text.substr(0, 20);
    }
    // As deep as allowed still reads, and a wide array is freed without deep recursion.
    std::string deepest = std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
    // Dropping one bracket at each end leaves 512 pairs, whose innermost content is at depth 512,
    // the last one allowed.
    deepest.erase(0, 1);
    deepest.pop_back();
    EXPECT_NE(Parse(deepest).tree, "null");
    std::string wide = "[";
    for (int i = 0; i < 500000; ++i)
        wide += "0,";
    // Half a million siblings hang on one next chain, which JsonFree walks in a loop; the empty
    // error text shows that the parse succeeded.
    EXPECT_EQ(Parse(wide + "]").error, "");
}

} // namespace
