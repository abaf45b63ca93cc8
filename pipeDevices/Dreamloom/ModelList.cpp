/*
 * Asks the service for its models and picks the title of the one wanted. FindModelTitle fetches
 * and parses the list, then tries ExactMatch over the whole list before PartialMatch, so without a
 * hash an exact name wins over an earlier model that merely contains it. The matchers return
 * pointers into the parsed tree, which therefore has to live until the title is copied.
 */
#include "pipeDevices/Dreamloom/ModelList.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/TextCoding.h"
#include "sdk/json/Json.h"

#include <memory>
#include <strings.h>
#include <vector>

namespace dreamloom {

namespace {

struct FreedTree {
    void operator()(const JsonNode* root) const { JsonFree(root); }
};
using Tree = std::unique_ptr<const JsonNode, FreedTree>;

const char* NonEmptyText(const JsonNode* node, const char* key)
{
    const JsonNode* member = JsonGet(node, key);
    return member->type == JsonString && member->textValue[0] ? member->textValue : nullptr;
}

std::string Lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

const char* ExactMatch(const JsonNode* root, const std::string& name, const std::string& hash)
{
    for (const JsonNode* model = root->child; model; model = model->next) {
        const char* title = NonEmptyText(model, "title");
        if (!title)
            continue;
        // A given hash decides alone here; the name is not looked at, and comes into play again in
        // PartialMatch when no hash fits.
        if (!hash.empty()) {
            const JsonNode* modelHash = JsonGet(model, "hash");
            if (modelHash->type == JsonString && strcasecmp(modelHash->textValue, hash.c_str()) == 0)
                return title;
            continue;
        }
        const char* modelName = NonEmptyText(model, "model_name");
        if (strcasecmp(title, name.c_str()) == 0 || (modelName && strcasecmp(modelName, name.c_str()) == 0))
            return title;
    }
    return nullptr;
}

const char* PartialMatch(const JsonNode* root, const std::string& name)
{
    // Lower folds just A to Z. The name "mix" finds the model name "DreamMix_v2"; the first hit in
    // list order is taken.
    const std::string wanted = Lower(name);
    for (const JsonNode* model = root->child; model; model = model->next) {
        const char* title = NonEmptyText(model, "title");
        const char* modelName = NonEmptyText(model, "model_name");
        if (title && modelName && Lower(modelName).find(wanted) != std::string::npos)
            return title;
    }
    return nullptr;
}

} // namespace

bool FindModelTitle(const RestService& service, const std::wstring& modelsPath, const std::wstring& name,
                    const std::wstring& hash, std::wstring& title)
{
    title.clear();
    // Nothing asked for counts as success, and the service is not contacted.
    if (name.empty() && hash.empty())
        return true;
    const RestAnswer answer = service.Get(modelsPath);
    if (!answer.Good())
        throw Util::BaseException(L"Model query of AI REST API returned bad http status of %d", answer.status);
    if (answer.body.empty())
        throw Util::BaseException(L"AI returned empty response.");
    // The parser gets a copy with a terminating zero; the buffer is declared before the tree and
    // so outlives it.
    std::vector<char> text(answer.body.begin(), answer.body.end());
    text.push_back('\0');
    Tree root(JsonParse(text.data()));
    if (!root)
        throw Util::BaseException(L"Couldn't parse AI model list JSON.");
    // An empty list is refused here too, since it has no first child.
    if (!root->child)
        throw Util::BaseException(L"AI model list in incorrect JSON format.");
    const std::string name8 = oxsdk::ToUtf8(name);
    const char* found = ExactMatch(root.get(), name8, oxsdk::ToUtf8(hash));
    if (!found && !name.empty())
        found = PartialMatch(root.get(), name8);
    if (found)
        title = oxsdk::FromUtf8(found);
    return found != nullptr;
}

} // namespace dreamloom
