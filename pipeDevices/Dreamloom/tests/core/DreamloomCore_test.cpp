// The AI device's service talk against a loopback double of the web service: the
// availability answer (escaped, read back by Python's json), model lookup, bad statuses,
// an unreachable service, and the generation lock between processes.
#include "pipeDevices/Dreamloom/Availability.h"
#include "pipeDevices/Dreamloom/GenerateRequest.h"
#include "pipeDevices/Dreamloom/ModelList.h"
#include "pipeDevices/Dreamloom/SdLock.h"
#include "pipeDevices/Dreamloom/ServiceAddress.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/TextCoding.h"
#include "sdk/net/tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace dreamloom;
using nettest::FixturePath;
using nettest::ServerProcess;

// Compact JSON as the service sends it; names with quotes, backslashes and non-ASCII.
const char kModels[] =
    R"([{"title":"v1-5 \"pruned\" [e1441589a6]","model_name":"v1-5 \"pruned\"","hash":"e1441589a6","sha256":"x",)"
    R"("filename":"/m/a.ckpt","config":null},{"title":"Äquator\\net.safetensors","model_name":"Äquator\\net",)"
    R"("hash":null,"sha256":null,"filename":"/m/b","config":null},{"model_name":"untitled"}])";
// The checkpoint is the exact title of the first model in kModels, quotes included, so the current
// model can be compared with the list.
const char kOptions[] = R"({"sd_model_checkpoint":"v1-5 \"pruned\" [e1441589a6]","samples_format":"png"})";
const char kSamplers[] = R"([{"name":"Euler a","aliases":["k_euler_a"],"options":{}},{"name":"DPM++ 2M"}])";
const char kLoras[] = R"([{"name":"détail","alias":"d","path":"/l/d.safetensors","metadata":{}}])";
// The second entry has no scale, which the detailed answer must report as a maxScale of 0.
const char kUpscalers[] = R"([{"name":"R-ESRGAN 4x+","model_name":"R","model_path":null,"scale":4},{"name":"None"}])";
const char kVaes[] = R"([{"model_name":"vae-ft-mse","filename":"/v/a.pt"}])";

// Runs the service double with a given table of answers and keeps its files in a folder of its
// own. Tests pass Address() to the code under test and then look into Requests() to see what was
// sent.
class WebUiDouble {
public:
    // The answer file must be complete before the process starts, as its path is handed over on
    // the command line. The constructor returns once the port has been read, so Address() is valid
    // from then on.
    explicit WebUiDouble(const std::map<std::string, std::pair<int, std::string>>& answers)
    {
        std::string json = "{";
        for (const auto& [key, answer] : answers) {
            // The text starts as "{", one character long, so the comma is left out before the
            // first entry alone.
            if (json.size() > 1)
                json += ",";
            // The key goes in unescaped, so it must not contain quotes or backslashes. The body is
            // escaped because it is JSON stored inside a JSON string.
            json += "\"" + key + "\":{\"status\":" + std::to_string(answer.first) + ",\"body\":\"" +
                    Escaped(answer.second) + "\"}";
        }
        nettest::WriteFile(m_folder / "answers.json", json + "}");
        m_server = std::make_unique<ServerProcess>(
            std::vector<std::string>{nettest::SystemPython(), FixturePath("sd_webui_double.py"),
                                     m_folder / "answers.json", m_folder / "requests"},
            m_folder / "errors");
        m_port = std::stoi(m_server->ReadLine());
    }

    ServiceAddress Address() const { return {L"127.0.0.1", m_port}; }
    // Returns the raw log, in which each request body is itself a JSON string. Text searched for
    // in it therefore needs one more level of escaping than in the body.
    std::string Requests() const { return nettest::ReadFile(m_folder / "requests"); }
    const nettest::TempFolder& folder() const { return m_folder; }

private:
    // Escapes quotes and backslashes and nothing else, so {"a":1} becomes {\"a\":1}. Answers given
    // to this class must not contain newlines or other control characters, which JSON doesn't
    // allow unescaped in a string.
    static std::string Escaped(const std::string& text)
    {
        std::string out;
        for (char c : text) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out;
    }

    // Declared before m_server so that it is destroyed after it: the process ends first, and then
    // the folder it logs into goes away.
    nettest::TempFolder m_folder;
    std::unique_ptr<ServerProcess> m_server;
    int m_port = 0;
};

// Answers for the six lists that a detailed query reads. It is returned by value, so a test can
// add or replace entries without affecting the others.
std::map<std::string, std::pair<int, std::string>> FullService()
{
    return {
        {"GET /sdapi/v1/sd-models", {200, kModels}},    {"GET /sdapi/v1/options", {200, kOptions}},
        {"GET /sdapi/v1/samplers", {200, kSamplers}},   {"GET /sdapi/v1/loras", {200, kLoras}},
        {"GET /sdapi/v1/upscalers", {200, kUpscalers}}, {"GET /sdapi/v1/sd-vae", {200, kVaes}},
    };
}

DreamloomSettings SettingsFor(const ServiceAddress& address)
{
    DreamloomSettings settings;
    settings.address = address;
    return settings;
}

// The answer as Python's json reads it, in its normal form.
std::string AsPythonReadsIt(const nettest::TempFolder& folder, const std::wstring& answer)
{
    nettest::WriteFile(folder / "answer.json", oxsdk::ToUtf8(answer));
    if (nettest::RunProgram({nettest::SystemPython(), FixturePath("json_normal.py"), folder / "answer.json",
                             folder / "normal.json"}) != 0)
        return "not JSON: " + oxsdk::ToUtf8(answer);
    return nettest::ReadFile(folder / "normal.json");
}

TEST(DreamloomCore, ServiceAddressesAndEscapes)
{
    // Without a colon the port is 7860. With a colon, the leading digits after it count: none give
    // 0, and "80x" gives 80.
    const std::pair<std::wstring, std::pair<std::wstring, int>> addresses[] = {
        {L"gpu-box", {L"gpu-box", 7860}},
        {L"gpu-box:7861", {L"gpu-box", 7861}},
        {L"gpu-box:", {L"gpu-box", 0}},
        {L"10.0.0.2:80x", {L"10.0.0.2", 80}},
    };
    for (const auto& [text, expected] : addresses) {
        const ServiceAddress address = ParseServiceAddress(text);
        EXPECT_EQ(address.host, expected.first);
        EXPECT_EQ(address.port, expected.second);
    }
    // Control characters are escaped, while é and the emoji stay as they are. The \x01 in the
    // source ends before é, as that is no hex digit.
    EXPECT_EQ(JsonEscape(L"a\"b\\c\nd\x01é😀"), L"a\\\"b\\\\c\\nd\\u0001é😀");
    // The configured body is no printf format: only its first %s takes the title.
    EXPECT_EQ(ModelLoadBody(L"{\"m\":\"%s\",\"p\":\"%d %s\"}", L"a\"b"), "{\"m\":\"a\\\"b\",\"p\":\"%d %s\"}");
    // An empty template falls back to a built-in body that sets the checkpoint.
    EXPECT_NE(ModelLoadBody(L"", L"x").find("\"sd_model_checkpoint\":\"x\""), std::string::npos);
    // The info field is JSON inside a JSON string, so the quotes around the hash arrive as \".
    // Spaces after the colon are skipped and the case of the hash is kept. A null hash gives an
    // empty string.
    EXPECT_EQ(FindReportedHash(R"({"info":"{\"sd_model_hash\":  \"a1B2\", \"x\": 1}"})"), "a1B2");
    EXPECT_EQ(FindReportedHash(R"({"info":"{\"sd_model_hash\": null}"})"), "");
}

TEST(DreamloomCore, ShortAnswersNeedNoService)
{
    DreamloomSettings settings;
    AvailabilityRequest request;
    request.detailed = true;
    // With neither a host nor the CLI set, even a detailed request gives an empty answer rather
    // than an error.
    EXPECT_EQ(QueryAvailability(settings, request), L"");
    settings.useCli = true;
    EXPECT_EQ(QueryAvailability(settings, request), L"[ { \"engine\": \"Stable Diffusion CLI\" } ]");
    settings.useCli = false;
    settings.address.host = L"127.0.0.1";
    request.detailed = false;
    // A host alone is enough for the short answer. No double is started here, so the engine is
    // reported without the service having to confirm it.
    EXPECT_EQ(QueryAvailability(settings, request), L"[ { \"engine\": \"Automatic1111\" } ]");
}

TEST(DreamloomCore, DetailedAnswerIsValidJsonWithTheServiceTextsIntact)
{
    WebUiDouble service(FullService());
    AvailabilityRequest request;
    request.detailed = true;
    request.timeoutSeconds = 10;
    const std::wstring answer = QueryAvailability(SettingsFor(service.Address()), request);
    // The answer is more than a copy of the lists. It puts "None" before the loras, six Latent
    // entries with a maxScale of 4 before the upscalers, and "Automatic" and "None" before the
    // VAEs. A model without a title keeps its name and gets an empty fullName and a null hash. The
    // raw strings use the delimiter j because the text contains )" after "bicubic", which would
    // end a plain one.
    EXPECT_EQ(
        AsPythonReadsIt(service.folder(), answer),
        R"j([{"engine": "Automatic1111", "models": [{"name": "v1-5 \"pruned\"", "fullName": "v1-5 \"pruned\" )j"
        R"j([e1441589a6]", "hash": "e1441589a6"}, {"name": "\u00c4quator\\net", "fullName": )j"
        R"j("\u00c4quator\\net.safetensors", "hash": null}, {"name": "untitled", "fullName": "", "hash": null}], )j"
        R"j("currentModel": "v1-5 \"pruned\" [e1441589a6]", "samplers": [{"name": "Euler a"}, {"name": )j"
        R"j("DPM++ 2M"}], "loras": [{"name": "None"}, {"name": "d\u00e9tail"}], "upscalers": [{"name": )j"
        R"j("Latent", "maxScale": 4}, {"name": "Latent (antialiased)", "maxScale": 4}, {"name": "Latent )j"
        R"j((bicubic)", "maxScale": 4}, {"name": "Latent (bicubic antialiased)", "maxScale": 4}, {"name": )j"
        R"j("Latent (nearest)", "maxScale": 4}, {"name": "Latent (nearest-exact)", "maxScale": 4}, )j"
        R"j({"name": "R-ESRGAN 4x+", "maxScale": 4}, {"name": "None", "maxScale": 0}], "vaes": [{"name": )j"
        R"j("Automatic"}, {"name": "None"}, {"name": "vae-ft-mse"}]}])j");
    EXPECT_NE(service.Requests().find("\"Content-Type\": \"application/json\""), std::string::npos);
}

TEST(DreamloomCore, MissingHashesAreFixedByLoadingTheModel)
{
    auto answers = FullService();
    // The reply carries no image, just the hash inside info, because loading a model is all that
    // is wanted from this request.
    answers["POST /sdapi/v1/txt2img"] = {200, R"({"images":[],"info":"{\"sd_model_hash\": \"c0ffee12\"}"})"};
    WebUiDouble service(answers);
    nettest::TempFolder lockFolder;
    AvailabilityRequest request;
    request.detailed = true;
    request.fixMissingHashes = true;
    request.timeoutSeconds = 10;
    request.lockPath = lockFolder / "sdlock.fil";
    const std::string normal =
        AsPythonReadsIt(service.folder(), QueryAvailability(SettingsFor(service.Address()), request));
    // The second model has a null hash in kModels, so c0ffee12 can only have come from the txt2img
    // reply.
    EXPECT_NE(normal.find(R"("fullName": "\u00c4quator\\net.safetensors", "hash": "c0ffee12")"), std::string::npos)
        << normal;
    // The title went into the request body escaped.
    EXPECT_NE(service.Requests().find(R"(\"sd_model_checkpoint\":\"\u00c4quator\\\\net.safetensors\")"),
              std::string::npos)
        << service.Requests();
    // The lock is free again.
    SdLock again;
    // Acquire returns 0 when it gets the lock. A separate SdLock is used so that the result
    // depends on the query having let go.
    EXPECT_EQ(again.Acquire(request.lockPath, 1), 0);
}

TEST(DreamloomCore, AnUnreachableServiceIsNotAvailable)
{
    const int port = nettest::FreePort();
    AvailabilityRequest request;
    request.detailed = true;
    request.timeoutSeconds = 5;
    // A failed connection gives an empty answer, the same as no service configured, whereas a
    // service that answers with a bad status raises an exception.
    EXPECT_EQ(QueryAvailability(SettingsFor({L"127.0.0.1", port}), request), L"");
}

TEST(DreamloomCore, BadStatusesSayWhichQueryFailed)
{
    const std::pair<const char*, const wchar_t*> cases[] = {
        {"GET /sdapi/v1/sd-models", L"Models query of AI REST API returned bad http status of 500"},
        {"GET /sdapi/v1/options", L"Config query of AI REST API returned bad http status of 500"},
        {"GET /sdapi/v1/samplers", L"Samplers query of AI REST API returned bad http status of 500"},
        {"GET /sdapi/v1/loras", L"Loras query of AI REST API returned bad http status of 500"},
        {"GET /sdapi/v1/upscalers", L"Upscalers query of AI REST API returned bad http status of 500"},
        {"GET /sdapi/v1/sd-vae", L"VAE query of AI REST API returned bad http status of 500"},
        {"POST /sdapi/v1/refresh-loras", L"Refresh of LORAs AI REST API returned bad http status of 500"},
    };
    for (const auto& [path, message] : cases) {
        auto answers = FullService();
        // FullService has no entries for the refresh calls, so they are added as successes first.
        // The answer under test is set afterwards, since one case replaces the refresh-loras entry
        // and would otherwise be overwritten with 200.
        for (const char* refresh : {"checkpoints", "vae", "loras", "embeddings"})
            answers[std::string("POST /sdapi/v1/refresh-") + refresh] = {200, ""};
        answers[path] = {500, "{\"detail\":\"boom\"}"};
        WebUiDouble service(answers);
        AvailabilityRequest request;
        request.detailed = true;
        request.refresh = true;
        request.timeoutSeconds = 10;
        try {
            QueryAvailability(SettingsFor(service.Address()), request);
            // Reached only if no exception came. Without it a query that ignored the bad status
            // would pass unnoticed.
            ADD_FAILURE() << path;
        } catch (const Util::BaseException& failure) {
            EXPECT_STREQ(failure.GetMessageText(), message);
        }
    }
}

TEST(DreamloomCore, ModelLookupByHashNameAndPartOfTheName)
{
    WebUiDouble service({{"GET /sdapi/v1/sd-models", {200, kModels}}});
    const RestService rest(service.Address(), 10000);
    // Each query is a name and a hash. The hash and the whole name match regardless of case, and
    // part of a name is enough, as "quator" shows. A hash that isn't in the list, such as ffff,
    // doesn't end the search: the name still finds the model. The model "untitled" is in the list
    // but has no title to return, so it counts as not found.
    const std::pair<std::pair<std::wstring, std::wstring>, std::wstring> cases[] = {
        {{L"", L"E1441589A6"}, L"v1-5 \"pruned\" [e1441589a6]"},
        {{L"V1-5 \"PRUNED\"", L""}, L"v1-5 \"pruned\" [e1441589a6]"},
        {{L"Äquator\\net.safetensors", L""}, L"Äquator\\net.safetensors"},
        {{L"quator", L""}, L"Äquator\\net.safetensors"},
        {{L"pruned", L"ffff"}, L"v1-5 \"pruned\" [e1441589a6]"},
        {{L"untitled", L""}, L""},
        {{L"", L""}, L""},
    };
    for (const auto& [query, title] : cases) {
        // Starts with a value no case expects, so the comparison also proves that the result is
        // overwritten when nothing matches.
        std::wstring found = L"stale";
        const bool matched = FindModelTitle(rest, L"sdapi/v1/sd-models", query.first, query.second, found);
        EXPECT_EQ(found, title) << oxsdk::ToUtf8(query.first);
        // Two cases expect an empty title, but they differ in the return value. Asking for
        // "untitled" gives false, while asking for nothing at all gives true, as there was no
        // model to miss.
        EXPECT_EQ(matched, !title.empty() || (query.first.empty() && query.second.empty()));
    }
}

TEST(DreamloomCore, ModelLookupRefusesBadLists)
{
    // The 503 reply has a body that parses, so the status must be checked before the content. An
    // empty list is valid JSON and still refused, with a different message from that for text cut
    // off in the middle.
    const std::pair<std::pair<int, std::string>, const wchar_t*> cases[] = {
        {{503, "[]"}, L"Model query of AI REST API returned bad http status of 503"},
        {{200, ""}, L"AI returned empty response."},
        {{200, "[{\"title\":\"a\""}, L"Couldn't parse AI model list JSON."},
        {{200, "[]"}, L"AI model list in incorrect JSON format."},
    };
    for (const auto& [answer, message] : cases) {
        WebUiDouble service({{"GET /sdapi/v1/sd-models", answer}});
        std::wstring title;
        try {
            FindModelTitle(RestService(service.Address(), 10000), L"sdapi/v1/sd-models", L"a", L"", title);
            ADD_FAILURE() << answer.second;
        } catch (const Util::BaseException& failure) {
            EXPECT_STREQ(failure.GetMessageText(), message);
        }
    }
}

TEST(DreamloomCore, TheLockWaitsForAnotherProcessAndIsFreedWhenItDies)
{
    nettest::TempFolder folder;
    const std::string path = folder / "sdlock.fil";
    auto holder = std::make_unique<ServerProcess>(
        std::vector<std::string>{nettest::SystemPython(), FixturePath("lock_holder.py"), path}, folder / "errors");
    // Waits until the other process reports that it holds the lock. Otherwise Acquire below could
    // get there first and succeed.
    ASSERT_EQ(holder->ReadLine(), "held");
    SdLock lock;
    const auto start = std::chrono::steady_clock::now();
    // The timing shows that Acquire kept trying instead of giving up at once, and that it stopped
    // near its limit of 2: at least 900 milliseconds and under 3 seconds must pass.
    EXPECT_EQ(lock.Acquire(path, 2), kLockTimedOut);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(3));
    holder.reset(); // killed with its group
    // The same SdLock object is used again, so a timeout must leave it fit for another attempt.
    EXPECT_EQ(lock.Acquire(path, 2), 0);
    EXPECT_TRUE(lock.Held());
    lock.Release();
    // A folder that doesn't exist has its own result code, so the caller can tell a wrong path
    // from a lock that is busy.
    EXPECT_EQ(SdLock().Acquire(folder / "missing/sdlock.fil", 2), kLockPathMissing);
}

TEST(DreamloomCore, AnswersAreScannedForAtMostTheImagesAsked)
{
    // The last field is the expected value of the flag that ScanImages sets when it finds fewer
    // images than batch asks for.
    struct Case {
        std::string body;
        int batch;
        std::vector<std::string> images;
        bool fewer;
    };
    // Three images for a batch of 2 give the first two and no flag, while one image for a batch of
    // 3 gives that one and sets it. Spaces around the colon and bracket are accepted. In the last
    // case the first "images" is a number under parameters, which the scan must pass over to reach
    // the real list. YQ==, Yg== and Yw== decode to a, b and c.
    const Case cases[] = {
        {R"({"images":["YQ==","Yg==","Yw=="],"info":"{}"})", 3, {"a", "b", "c"}, false},
        {R"({"images":["YQ==","Yg==","Yw=="]})", 2, {"a", "b"}, false},
        {R"({"images":["YQ=="],"info":"{}"})", 3, {"a"}, true},
        {R"({"images" : [ "YQ==","Yg=="]})", 2, {"a", "b"}, false},
        {R"({"parameters":{"images":1},"images":["YQ=="]})", 1, {"a"}, false},
    };
    for (const Case& c : cases) {
        bool fewer = false;
        const auto images = ScanImages(c.body, c.batch, fewer);
        std::vector<std::string> texts;
        for (const auto& image : images)
            texts.emplace_back(image.begin(), image.end());
        EXPECT_EQ(texts, c.images) << c.body;
        EXPECT_EQ(fewer, c.fewer) << c.body;
    }
    // An empty list gives the same message as a reply with no list at all. An image string without
    // its closing quote is refused rather than decoded in part, and a character outside the Base64
    // alphabet, here "!", fails the decoding with -1.
    const std::pair<std::string, const wchar_t*> refused[] = {
        {R"({"detail":"Not Found"})", L"Couldn't find start of image data from AI."},
        {R"({"images":[])", L"Couldn't find start of image data from AI."},
        {R"({"images":["YQ==)", L"Couldn't find end of image data from AI."},
        {R"({"images":["Y!Q=="]})", L"Failed to decode Base64 image data - result -1."},
    };
    for (const auto& [body, message] : refused) {
        bool fewer = false;
        try {
            ScanImages(body, 2, fewer);
            ADD_FAILURE() << body;
        } catch (const Util::BaseException& failure) {
            EXPECT_STREQ(failure.GetMessageText(), message);
        }
    }
}

TEST(DreamloomCore, RequestBodiesAreJsonWhateverTheTexts)
{
    GenerateValues values;
    // Mixes what could break a JSON string with shell syntax and characters outside ASCII. All of
    // it must arrive as plain text.
    values.prompt = L"say \"hi\"\\\n\tnow é😀 $(rm -rf /); x";
    values.negativePrompt = L"\x01";
    values.upscaler = L"R-ESRGAN 4x+";
    values.strength = 0.5;
    values.seed = -1;
    values.checkpoint = L"m \"1\" [ab]";
    nettest::TempFolder folder;
    // The empty second argument means there is no source image. The body is UTF-8 and is widened
    // here only because the helper takes a wide string.
    const std::string normal = AsPythonReadsIt(folder, oxsdk::FromUtf8(GenerateBody(values, "")));
    EXPECT_NE(normal.find(R"("prompt": "say \"hi\"\\\n\tnow \u00e9\ud83d\ude00 $(rm -rf /); x")"), std::string::npos)
        << normal;
    EXPECT_NE(normal.find(R"("negative_prompt": "\u0001")"), std::string::npos) << normal;
    // With an upscaler set and no source image, the strength comes together with enable_hr.
    EXPECT_NE(normal.find(R"("denoising_strength": 0.5, "enable_hr": true)"), std::string::npos) << normal;
    EXPECT_NE(normal.find(R"("sd_model_checkpoint": "m \"1\" [ab]")"), std::string::npos) << normal;
    EXPECT_NE(normal.find(R"("seed": -1)"), std::string::npos) << normal;
    // The same values with a source image: the Base64 text goes unchanged into init_images as the
    // one element of a list.
    const std::string img2img = AsPythonReadsIt(folder, oxsdk::FromUtf8(GenerateBody(values, "YQ==")));
    EXPECT_NE(img2img.find(R"("init_images": ["YQ=="])"), std::string::npos) << img2img;
}

} // namespace
