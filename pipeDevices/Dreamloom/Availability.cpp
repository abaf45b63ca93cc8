/*
 * Tells which AI engine can be used, as JSON text, or as an empty string when there is none.
 * QueryAvailability settles the cases that need no network with fixed answers and leaves the rest
 * to Detailed, which asks the REST service for one list after another and appends each as a
 * section to a single string. A bad HTTP status throws and discards the text built so far. The
 * lock spans the reading of the models and the loading of those without a hash.
 */
#include "pipeDevices/Dreamloom/Availability.h"

#include "pipeDevices/Dreamloom/RestService.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/TextCoding.h"
#include "sdk/json/Json.h"
#include "sdk/net/NetException.h"

#include <memory>
#include <vector>

namespace dreamloom {

namespace {

const wchar_t kShortRestAnswer[] = L"[ { \"engine\": \"Automatic1111\" } ]";
const wchar_t kShortCliAnswer[] = L"[ { \"engine\": \"Stable Diffusion CLI\" } ]";

// ModelLoadBody puts the model's title in place of %s by text search, not by printf, and replaces
// just the first one. The picture is kept to one step at 64 by 64 because the request is made for
// the reported hash, not for the image.
const char kBuiltInLoadBody[] =
    "{\"prompt\":\"nothing\",\"seed\":1,\"batch_size\":1,\"steps\":1,\"cfg_scale\":7,\"width\":64,\"height\":64,"
    "\"restore_faces\":false,\"tiling\":false,\"do_not_save_samples\":true,\"do_not_save_grid\":true,"
    "\"override_settings\":{\"sd_model_checkpoint\":\"%s\"},\"override_settings_restore_afterwards\":false,"
    "\"disable_extra_networks\":true,\"enable_hr\":false,\"script_name\":\"\",\"send_images\":false,"
    "\"save_images\":false}";

// Leaves its array open and ends in a closed entry, so AppendList goes on with a comma and writes
// the closing bracket.
const wchar_t kLatentUpscalers[] =
    L", \"upscalers\": [ { \"name\": \"Latent\", \"maxScale\": 4 }, { \"name\": \"Latent (antialiased)\", "
    L"\"maxScale\": 4 }, { \"name\": \"Latent (bicubic)\", \"maxScale\": 4 }, { \"name\": \"Latent (bicubic "
    L"antialiased)\", \"maxScale\": 4 }, { \"name\": \"Latent (nearest)\", \"maxScale\": 4 }, { \"name\": "
    L"\"Latent (nearest-exact)\", \"maxScale\": 4 }";

struct FreedTree {
    void operator()(const JsonNode* root) const { JsonFree(root); }
};

// A parsed answer with the text it points into.
class ParsedAnswer {
public:
    explicit ParsedAnswer(const std::string& body) : m_text(body.begin(), body.end())
    {
        // The parser gets a writable copy ended by a zero. An empty body isn't parsed and leaves
        // root() null, which callers must check.
        m_text.push_back('\0');
        if (!body.empty())
            m_root.reset(JsonParse(m_text.data()));
    }
    const JsonNode* root() const { return m_root.get(); }

private:
    // Declared before m_root so that it is destroyed after the tree that points into it.
    std::vector<char> m_text;
    std::unique_ptr<const JsonNode, FreedTree> m_root;
};

// A member's text, escaped for the answer; empty when absent or not a string.
std::wstring Text(const JsonNode* node, const char* key)
{
    // Relies on JsonGet giving a node, not null, for an absent key, since the type is read
    // straight away.
    const JsonNode* member = JsonGet(node, key);
    return member->type == JsonString ? JsonEscape(oxsdk::FromUtf8(member->textValue)) : std::wstring();
}

// The format needs exactly one %d, for the status. The answer is returned by value, so callers can
// take .body from the result within the same statement.
RestAnswer Checked(const RestAnswer& answer, const wchar_t* format)
{
    if (!answer.Good())
        throw Util::BaseException(format, answer.status);
    return answer;
}

void Refresh(const RestService& service)
{
    const std::pair<const wchar_t*, const wchar_t*> kRefreshes[] = {
        {L"sdapi/v1/refresh-checkpoints", L"Refresh of models AI REST API returned bad http status of %d"},
        {L"sdapi/v1/refresh-vae", L"Refresh of VAEs AI REST API returned bad http status of %d"},
        {L"sdapi/v1/refresh-loras", L"Refresh of LORAs AI REST API returned bad http status of %d"},
        {L"sdapi/v1/refresh-embeddings", L"Refresh of embeddings AI REST API returned bad http status of %d"},
    };
    // Stops at the first bad status, leaving the later refreshes undone.
    for (const auto& [path, message] : kRefreshes)
        Checked(service.Post(path, std::string()), message);
}

// The hash of a model the list gives none for: load it once and read what the service
// reports.
std::wstring FixedHash(const RestService& service, const DreamloomSettings& settings, const std::wstring& title)
{
    RestAnswer answer;
    try {
        answer = service.Post(settings.txt2ImgPath, ModelLoadBody(settings.modelLoadPrompt, title));
    } catch (const Util::BaseException&) {
        // The status below says what went wrong.
    }
    if (!answer.Good())
        throw Util::BaseException(L"AI REST API returned http status %d", answer.status);
    const std::string hash = FindReportedHash(answer.body);
    // Gives a finished JSON value: the digits in quotes, or a bare null when the service reported
    // no hash.
    return hash.empty() ? L"null" : L"\"" + oxsdk::FromUtf8(hash) + L"\"";
}

// Appends nothing when the body doesn't parse or the list is empty, so the answer then has no
// "models" key at all.
void AppendModels(std::wstring& out, const std::string& body, const RestService& service,
                  const DreamloomSettings& settings, bool fixMissingHashes)
{
    ParsedAnswer models(body);
    if (!models.root() || !models.root()->child)
        return;
    out += L", \"models\": [";
    for (const JsonNode* model = models.root()->child; model; model = model->next) {
        const JsonNode* hashNode = JsonGet(model, "hash");
        // Holds the value as it will stand in the JSON, quotes included. A hash that is the text
        // "null" therefore carries quotes and isn't taken for a missing one below.
        std::wstring hash =
            hashNode->type == JsonString ? L"\"" + JsonEscape(oxsdk::FromUtf8(hashNode->textValue)) + L"\"" : L"null";
        // Costs one model load on the service for each entry without a hash, which may take long
        // while the lock is held.
        if (hash == L"null" && fixMissingHashes) {
            const JsonNode* title = JsonGet(model, "title");
            hash = FixedHash(service, settings,
                             title->type == JsonString ? oxsdk::FromUtf8(title->textValue) : std::wstring());
        }
        out += model == models.root()->child ? L"" : L",";
        out += L" { \"name\": \"" + Text(model, "model_name") + L"\", \"fullName\": \"" + Text(model, "title") +
               L"\", \"hash\": " + hash + L" }";
    }
    out += L" ]";
}

// A list of named entries: the fixed first entries, then one per element.
void AppendList(std::wstring& out, const std::string& body, const wchar_t* opening, const char* nameKey, bool withScale)
{
    ParsedAnswer list(body);
    // An empty or unreadable list leaves out the whole section, the fixed entries of the opening
    // included.
    if (!list.root() || !list.root()->child)
        return;
    out += opening;
    // The opening's last character decides on the first comma. The samplers' opening ends in "[",
    // so the first entry follows directly; the others end in "}" or a blank after fixed entries,
    // so theirs starts with a comma. The opening must not be empty.
    bool first = opening[wcslen(opening) - 1] == L'[';
    for (const JsonNode* entry = list.root()->child; entry; entry = entry->next) {
        out += first ? L" { \"name\": \"" : L", { \"name\": \"";
        out += Text(entry, nameKey) + L"\"";
        if (withScale)
            out += L", \"maxScale\": " + std::to_wstring(static_cast<int>(JsonGet(entry, "scale")->intValue));
        out += L" }";
        first = false;
    }
    out += L" ]";
}

// The lock belongs to the caller, so an exception thrown in here still releases it.
std::wstring Detailed(const DreamloomSettings& settings, const AvailabilityRequest& request, SdLock& lock)
{
    // The request gives seconds and the service takes milliseconds: 180 becomes 180000. The lock
    // below waits in seconds.
    const RestService service(settings.address, request.timeoutSeconds * 1000);
    if (request.refresh)
        Refresh(service);
    // Taken before the models are read, so that the list and the loads based on it fall under one
    // holder of the lock. Acquire returns 0 on success.
    if (request.fixMissingHashes && lock.Acquire(request.lockPath, request.timeoutSeconds) != 0)
        throw Util::BaseException(L"Timed out waiting on lock to fix missing hashes.");
    RestAnswer models;
    try {
        models = service.Get(settings.modelsPath);
    } catch (const Util::ConnectException&) {
        return std::wstring(); // no service there: not available
    }
    Checked(models, L"Models query of AI REST API returned bad http status of %d");
    // The array and object stay open until the return at the end. Each section brings its own
    // leading comma, so any of them may be missing without spoiling the JSON.
    std::wstring out = L"[ { \"engine\": \"Automatic1111\"";
    AppendModels(out, models.body, service, settings, request.fixMissingHashes);
    // Released here rather than at the end, so that others needn't wait for the remaining queries.
    // It also runs when no lock was taken.
    lock.Release();

    ParsedAnswer options(
        Checked(service.Get(settings.configPath), L"Config query of AI REST API returned bad http status of %d").body);
    if (options.root() && options.root()->type == JsonObject)
        out += L", \"currentModel\": \"" + Text(options.root(), "sd_model_checkpoint") + L"\"";
    AppendList(
        out,
        Checked(service.Get(settings.samplersPath), L"Samplers query of AI REST API returned bad http status of %d")
            .body,
        L", \"samplers\": [", "name", false);
    AppendList(
        out,
        Checked(service.Get(settings.lorasPath), L"Loras query of AI REST API returned bad http status of %d").body,
        L", \"loras\": [ { \"name\": \"None\" }", "name", false);
    AppendList(
        out,
        Checked(service.Get(settings.upscalersPath), L"Upscalers query of AI REST API returned bad http status of %d")
            .body,
        kLatentUpscalers, "name", true);
    AppendList(out,
               Checked(service.Get(settings.vaePath), L"VAE query of AI REST API returned bad http status of %d").body,
               L", \"vaes\": [ { \"name\": \"Automatic\" }, { \"name\": \"None\" } ", "model_name", false);
    return out + L" } ]";
}

} // namespace

std::wstring QueryAvailability(const DreamloomSettings& settings, const AvailabilityRequest& request)
{
    if (settings.address.host.empty() && !settings.useCli)
        return std::wstring();
    // The command line wins over a configured host, and the request's details are then ignored.
    if (settings.useCli)
        return kShortCliAnswer;
    if (!request.detailed)
        return kShortRestAnswer;
    SdLock lock; // released on every way out
    return Detailed(settings, request, lock);
}

std::string ModelLoadBody(const std::wstring& configured, const std::wstring& title)
{
    // The title is escaped for JSON before it goes in, so a quote in it can't end the string
    // early. A configured body without %s is sent unchanged.
    std::string body = configured.empty() ? std::string(kBuiltInLoadBody) : oxsdk::ToUtf8(configured);
    const size_t at = body.find("%s");
    if (at != std::string::npos)
        body.replace(at, 2, oxsdk::ToUtf8(JsonEscape(title)));
    return body;
}

std::string FindReportedHash(const std::string& body)
{
    // The backslashes are part of the text searched for, since the report is JSON held inside a
    // JSON string. In \"sd_model_hash\": \"1a2b3c\" the result is 1a2b3c.
    static const std::string kKey = "\\\"sd_model_hash\\\":";
    for (size_t at = body.find(kKey); at != std::string::npos; at = body.find(kKey, at + 1)) {
        size_t p = at + kKey.size();
        while (p < body.size() && (body[p] == ' ' || body[p] == '\t'))
            ++p;
        // A value that isn't a string, such as null, sends the search on to the next occurrence of
        // the key. At the end of the body p equals its size, which compare still accepts.
        if (body.compare(p, 2, "\\\"") != 0)
            continue;
        p += 2;
        const size_t digits = p;
        // The cast is needed because isxdigit is undefined for negative values, which bytes of
        // non-ASCII text can be.
        while (p < body.size() && std::isxdigit(static_cast<unsigned char>(body[p])))
            ++p;
        // Takes the digits if there is at least one and the escaped quote follows directly; an
        // empty or non-hexadecimal value is passed over.
        if (p > digits && body.compare(p, 2, "\\\"") == 0)
            return body.substr(digits, p - digits);
    }
    return std::string();
}

} // namespace dreamloom
