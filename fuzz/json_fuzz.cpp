// The lenient JSON reader: any bytes parse to a tree or to null without reading past the
// terminator, every node's counts agree with its children, and lookups never give null.
#include "FuzzInput.h"

#include "sdk/json/Json.h"

#include <cstring>
#include <vector>

namespace {

void Walk(const JsonNode* node, int depth)
{
    fuzz::Check(depth <= kJsonMaxDepth + 1, "nesting stays bounded");
    int32_t children = 0;
    const JsonNode* last = nullptr;
    for (const JsonNode* child = node->child; child; child = child->next) {
        fuzz::Check((node->type == JsonObject) == (child->key != nullptr), "members and only members have keys");
        if (child->type == JsonString)
            fuzz::Check(child->textValue != nullptr, "a string has its text");
        Walk(child, depth + 1);
        last = child;
        ++children;
    }
    fuzz::Check(children == node->length && last == node->lastChild, "counts and last child agree");
    if (node->child && node->child->key)
        fuzz::Check(JsonGet(node, node->child->key) == node->child, "the first member is found");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const JsonNode* root = JsonParse(text.data());
    if (root) {
        Walk(root, 0);
        fuzz::Check(JsonGet(JsonGet(root, "images"), "x") != nullptr, "lookups chain");
    }
    JsonFree(root);
    return 0;
}
