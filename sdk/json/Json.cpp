// The lenient JSON reader: one recursive descent over the text, one zeroed allocation a
// node, constant-time appends through lastChild.
#include "sdk/json/Json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

const JsonNode kNotFound{};

// The error numbers callers and logs know the failures by.
enum JsonError : int {
    kNoClosingQuote = 184,
    kCommentAtEnd = 195,
    kEndlessBlockComment = 201,
    kKeyWithoutColon = 220,
    kKeyEndlessLineComment = 234,
    kKeyBadSlash = 244,
    kKeyUnexpected = 249,
    kKeyEndOfText = 253,
    kValueEndOfText = 265,
    kBadInteger = 305,
    kBadDouble = 312,
    kBadTrue = 327,
    kBadFalse = 335,
    kBadNull = 342,
    kValueEndlessLineComment = 349,
    kValueBadSlash = 359,
    kValueUnexpected = 364,
    kTooDeep = 370,
};

// The trailing text is cut: an error in a multi-megabyte body prints one short line.
void Report(int number, const char* what, const char* at)
{
    std::fprintf(stderr, "NXJSON PARSE ERROR (%d): %s at %.64s\n", number, what, at);
}

void ReportUnexpected(int number, const char* at) { Report(number, "unexpected chars", at); }
void ReportEndlessComment(int number, const char* at) { Report(number, "endless comment", at); }

locale_t CLocale()
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

JsonNode* JsonCreateNode(JsonType type, const char* key, JsonNode* parent)
{
    auto* node = static_cast<JsonNode*>(std::calloc(1, sizeof(JsonNode)));
    if (!node)
        return nullptr;
    node->type = type;
    node->key = key;
    if (parent->lastChild)
        parent->lastChild->next = node;
    else
        parent->child = node;
    parent->lastChild = node;
    ++parent->length;
    return node;
}

// Unescapes the string whose opening quote is at quote, in place; returns the position
// after the closing quote and the text's start in start, or null.
char* JsonUnescapeString(char* quote, const char** start)
{
    char* read = quote + 1;
    char* write = read;
    *start = read;
    while (*read != '"') {
        if (*read == '\0') {
            Report(kNoClosingQuote, "no closing quote for string", quote);
            return nullptr;
        }
        char c = *read++;
        if (c == '\\') {
            switch (*read) {
            case '"':
            case '/':
            case '\\':
                c = *read++;
                break;
            case 'b':
                c = '\b';
                ++read;
                break;
            case 'f':
                c = '\f';
                ++read;
                break;
            case 'n':
                c = '\n';
                ++read;
                break;
            case 'r':
                c = '\r';
                ++read;
                break;
            case 't':
                c = '\t';
                ++read;
                break;
            default:
                break; // the backslash stays, the next character is read normally
            }
        }
        *write++ = c;
    }
    *write = '\0';
    return read + 1;
}

// p is after "/*"; returns the position after the closing "*/", or null.
char* JsonSkipBlockComment(char* p)
{
    char* opening = p - 2;
    if (*p == '\0') {
        ReportEndlessComment(kCommentAtEnd, opening);
        return nullptr;
    }
    // The search starts one further on, so "/*/" does not close itself.
    for (char* slash = std::strchr(p + 1, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        if (slash[-1] == '*')
            return slash + 1;
    }
    ReportEndlessComment(kEndlessBlockComment, opening);
    return nullptr;
}

// A comment at p ("//" or "/*"): the position after it, or null with the error reported.
char* SkipComment(char* p, int endlessLine, int badSlash)
{
    if (p[1] == '/') {
        char* feed = std::strchr(p + 2, '\n');
        if (!feed)
            ReportEndlessComment(endlessLine, p);
        return feed ? feed + 1 : nullptr;
    }
    if (p[1] == '*')
        return JsonSkipBlockComment(p + 2);
    ReportUnexpected(badSlash, p);
    return nullptr;
}

// The next member name: returns the position after its colon with key set, the position
// of a closing brace with key null, or null.
char* JsonParseKey(const char** key, char* p)
{
    *key = nullptr;
    for (;;) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\0') {
            ReportUnexpected(kKeyEndOfText, p);
            return nullptr;
        }
        if (c <= ' ' || c == ',') {
            ++p;
        } else if (c == '}') {
            return p;
        } else if (c == '/') {
            p = SkipComment(p, kKeyEndlessLineComment, kKeyBadSlash);
            if (!p)
                return nullptr;
        } else if (c == '"') {
            p = JsonUnescapeString(p, key);
            if (!p)
                return nullptr;
            while (*p != '\0' && static_cast<unsigned char>(*p) <= ' ')
                ++p;
            if (*p != ':') {
                ReportUnexpected(kKeyWithoutColon, p);
                return nullptr;
            }
            return p + 1;
        } else {
            ReportUnexpected(kKeyUnexpected, p);
            return nullptr;
        }
    }
}

char* JsonParseNumber(JsonNode* parent, const char* key, char* p)
{
    JsonNode* node = JsonCreateNode(JsonInteger, key, parent);
    if (!node)
        return nullptr;
    char* end = nullptr;
    errno = 0;
    node->intValue = strtoll_l(p, &end, 0, CLocale());
    if (end == p || errno == ERANGE) {
        Report(kBadInteger, "invalid number", p);
        return nullptr;
    }
    if (*end == '.' || *end == 'e' || *end == 'E') {
        node->type = JsonDouble;
        errno = 0;
        node->doubleValue = strtod_l(p, &end, CLocale());
        if (end == p || errno == ERANGE) {
            Report(kBadDouble, "invalid number", p);
            return nullptr;
        }
        return end;
    }
    node->doubleValue = static_cast<double>(node->intValue);
    return end;
}

// true, false and null: compared for exactly their length, letters behind are left.
char* JsonParseWord(JsonNode* parent, const char* key, char* p)
{
    struct Word {
        const char* text;
        JsonType type;
        int64_t value;
        int error;
    };
    static const Word kWords[] = {
        {"true", JsonBool, 1, kBadTrue},
        {"false", JsonBool, 0, kBadFalse},
        {"null", JsonNull, 0, kBadNull},
    };
    for (const Word& word : kWords) {
        if (word.text[0] != *p)
            continue;
        const size_t length = std::strlen(word.text);
        if (std::strncmp(p, word.text, length) != 0) {
            ReportUnexpected(word.error, p);
            return nullptr;
        }
        JsonNode* node = JsonCreateNode(word.type, key, parent);
        if (!node)
            return nullptr;
        node->intValue = word.value;
        return p + length;
    }
    return nullptr; // not reached: called for t, f and n only
}

char* JsonParseValue(JsonNode* parent, const char* key, char* p, int depth);

char* JsonParseArray(JsonNode* parent, const char* key, char* p, int depth)
{
    JsonNode* node = JsonCreateNode(JsonArray, key, parent);
    if (!node)
        return nullptr;
    ++p;
    for (;;) {
        p = JsonParseValue(node, nullptr, p, depth + 1);
        if (!p)
            return nullptr;
        if (*p == ']')
            return p + 1;
    }
}

char* JsonParseObject(JsonNode* parent, const char* key, char* p, int depth)
{
    JsonNode* node = JsonCreateNode(JsonObject, key, parent);
    if (!node)
        return nullptr;
    ++p;
    for (;;) {
        const char* memberKey = nullptr;
        p = JsonParseKey(&memberKey, p);
        if (!p)
            return nullptr;
        if (!memberKey)
            return p + 1;
        p = JsonParseValue(node, memberKey, p, depth + 1);
        if (!p)
            return nullptr;
    }
}

// One value as the last child of parent: the position after it, or null on error. A "]"
// returns its own position without a node, which ends arrays.
char* JsonParseValue(JsonNode* parent, const char* key, char* p, int depth)
{
    if (depth > kJsonMaxDepth) {
        Report(kTooDeep, "nesting too deep", p);
        return nullptr;
    }
    for (;;) {
        const char c = *p;
        switch (c) {
        case '\0':
            Report(kValueEndOfText, "unexpected end of text", p);
            return nullptr;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case ',':
            ++p;
            break;
        case '"': {
            JsonNode* node = JsonCreateNode(JsonString, key, parent);
            return node ? JsonUnescapeString(p, &node->textValue) : nullptr;
        }
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return JsonParseNumber(parent, key, p);
        case 't':
        case 'f':
        case 'n':
            return JsonParseWord(parent, key, p);
        case '[':
            return JsonParseArray(parent, key, p, depth);
        case ']':
            return p;
        case '{':
            return JsonParseObject(parent, key, p, depth);
        case '/':
            p = SkipComment(p, kValueEndlessLineComment, kValueBadSlash);
            if (!p)
                return nullptr;
            break;
        default:
            ReportUnexpected(kValueUnexpected, p);
            return nullptr;
        }
    }
}

} // namespace

const JsonNode* JsonParse(char* text)
{
    if (!text)
        return nullptr;
    JsonNode root{};
    if (!JsonParseValue(&root, nullptr, text, 0)) {
        JsonFree(root.child);
        return nullptr;
    }
    return root.child;
}

const JsonNode* JsonGet(const JsonNode* node, const char* key)
{
    if (!node || !key)
        return &kNotFound;
    for (const JsonNode* child = node->child; child; child = child->next) {
        if (child->key && std::strcmp(child->key, key) == 0)
            return child;
    }
    return &kNotFound;
}

void JsonFree(const JsonNode* root)
{
    // Siblings in a loop, children by recursion: the depth is bounded, the width is not.
    const JsonNode* node = root;
    while (node && node != &kNotFound) {
        const JsonNode* next = node->next;
        JsonFree(node->child);
        std::free(const_cast<JsonNode*>(node));
        node = next;
    }
}
