// A small lenient JSON reader: parses a mutable terminated 8-bit text in place into a
// tree of fixed-size nodes. Commas are optional separators, // and /* */ comments are
// allowed, and whatever follows the first complete value is ignored. Strings are
// unescaped where they stand (\uXXXX is kept as written), so every key and textValue
// points into the caller's buffer, which must outlive the tree. Numbers are read in the
// C locale. Nesting deeper than kJsonMaxDepth fails like any other parse error.
#pragma once

#include <cstdint>

enum JsonType : int32_t {
    JsonNull = 0,
    JsonObject = 1,
    JsonArray = 2,
    JsonString = 3,
    JsonInteger = 4,
    JsonDouble = 5,
    JsonBool = 6,
};

struct JsonNode {
    JsonType type;
    const char* key;       // member name; null for array elements and the root
    const char* textValue; // the unescaped text of a string node
    int64_t intValue;      // integer and bool value; a double's integer prefix
    double doubleValue;    // double value; an integer converted
    int32_t length;        // children of an object or array
    JsonNode* child;
    JsonNode* next;
    JsonNode* lastChild;
};

constexpr int kJsonMaxDepth = 512;

// The root of a new tree, or null on a parse error (one line on stderr; the buffer is
// then partly rewritten) and when the text held no value (a lone "]").
const JsonNode* JsonParse(char* text);
// The first child of node with that key; never null: anything not found is a shared,
// never freed node of type JsonNull, so lookups chain.
const JsonNode* JsonGet(const JsonNode* node, const char* key);
// Frees the tree's nodes (never its strings); null is accepted.
void JsonFree(const JsonNode* root);
