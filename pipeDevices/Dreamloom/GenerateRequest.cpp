/*
 * Turns one set of generation values into either a JSON body for the web service or an argument
 * vector for the local program, and takes the images out of the service's answer. Both forms write
 * decimals through Number, so a strength of 0.7 reads 0.700000 in either. The answer is not parsed
 * as JSON: ScanImages asks FirstImage for the start of the first Base64 text and then walks from
 * quote to quote.
 */
#include "pipeDevices/Dreamloom/GenerateRequest.h"

#include "pipeDevices/Dreamloom/ServiceAddress.h"
#include "sdk/glue/Base64.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/TextCoding.h"

#include <charconv>

namespace dreamloom {

namespace {

// Escaping comes before the UTF-8 conversion because JsonEscape works on wide characters.
std::string Text(const std::wstring& text) { return "\"" + oxsdk::ToUtf8(JsonEscape(text)) + "\""; }

// Six decimals as the service has always been sent, never a decimal comma.
std::string Number(double value)
{
    char digits[64];
    // to_chars writes no terminating zero, so the string is built from the range it reports.
    const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 6);
    return std::string(digits, result.ptr);
}

const char* Flag(bool value) { return value ? "true" : "false"; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The position of the first image's text: after "images", a colon, a bracket and a
// quote, blanks allowed between them.
size_t FirstImage(const std::string& body)
{
    static const std::string kKey = "\"images\"";
    // A hit that is not followed by the three marks, such as the same word as a text value, is
    // passed over and the search goes on one character later. In {"images": ["AAAA" the key is at
    // 1, p starts at 9 and the result is 13, the first A.
    for (size_t at = body.find(kKey); at != std::string::npos; at = body.find(kKey, at + 1)) {
        size_t p = at + kKey.size();
        for (const char expected : {':', '[', '"'}) {
            while (p < body.size() && IsBlank(body[p]))
                ++p;
            if (p >= body.size() || body[p] != expected) {
                p = std::string::npos;
                break;
            }
            ++p;
        }
        if (p != std::string::npos)
            return p;
    }
    throw Util::BaseException(L"Couldn't find start of image data from AI.");
}

} // namespace

std::string GenerateBody(const GenerateValues& v, const std::string& sourceBase64)
{
    // The override_settings object opened here stays open until the checkpoint has been decided,
    // so the optional sd_model_checkpoint lands inside it. enable_hr follows from the upscaler's
    // name alone: an empty name turns it off, whatever upscaleFactor holds.
    std::string body =
        "{\"denoising_strength\": " + Number(v.strength) + ", \"enable_hr\": " + Flag(!v.upscaler.empty()) +
        ", \"hr_scale\": " + Number(v.upscaleFactor) + ", \"hr_upscaler\": " + Text(v.upscaler) +
        ", \"prompt\": " + Text(v.prompt) + ", \"negative_prompt\": " + Text(v.negativePrompt) +
        ", \"seed\": " + std::to_string(v.seed) + ", \"batch_size\": " + std::to_string(v.batchSize) +
        ", \"n_iter\": 1, \"steps\": " + std::to_string(v.steps) +
        ", \"hr_second_pass_steps\": " + std::to_string(v.upscalerSteps) + ", \"cfg_scale\": " + Number(v.cfgScale) +
        ", \"width\": " + std::to_string(v.width) + ", \"height\": " + std::to_string(v.height) +
        ", \"sampler_name\": " + Text(v.sampler) + ", \"send_images\": " + Flag(!v.dryRun) +
        ", \"override_settings\": { \"samples_format\": \"png\", \"enable_pnginfo\": true, "
        "\"sd_lora\": " +
        Text(v.lora) + ", \"sd_vae\": " + Text(v.vae) +
        ", \"CLIP_stop_at_last_layers\": " + std::to_string(v.clipStop) +
        ", \"eta_noise_seed_delta\": " + std::to_string(v.etaNoiseSeedDelta) +
        ", \"use_downcasted_alpha_bar\": " + Flag(v.downcastAlpha);
    if (!v.checkpoint.empty())
        body += ", \"sd_model_checkpoint\": " + Text(v.checkpoint);
    body += std::string(" }, \"override_settings_restore_afterwards\": ") + Flag(!v.retainLastModel);
    if (sourceBase64.empty())
        return body + " }";
    // The Base64 text goes in unescaped, since its alphabet has no quote, backslash or control
    // character.
    return body + ", \"init_images\": [\"" + sourceBase64 + "\"]}";
}

std::vector<std::wstring> CommandLineArguments(const GenerateValues& v, const std::wstring& sourcePath,
                                               const std::wstring& outputFolder)
{
    auto number = [](auto value) { return std::to_wstring(value); };
    auto decimal = [](double value) { return oxsdk::FromUtf8(Number(value)); };
    // The cast keeps the low 32 bits of the seed: 4294967301, which is 2^32 + 5, becomes 5, and -1
    // stays -1.
    std::vector<std::wstring> arguments = {sourcePath.empty() ? L"./scripts/txt2img.py" : L"./scripts/img2img.py",
                                           L"--seed",
                                           number(static_cast<int32_t>(v.seed)),
                                           L"--ddim_steps",
                                           number(v.steps),
                                           L"--n_samples",
                                           number(v.batchSize),
                                           L"--n_iter",
                                           L"1",
                                           L"--scale",
                                           decimal(v.cfgScale),
                                           L"--skip_grid"};
    if (!v.checkpoint.empty())
        arguments.push_back(L"--ckpt=" + v.checkpoint);
    if (!sourcePath.empty())
        arguments.insert(arguments.end(), {L"--strength", decimal(v.strength), L"--init-img", sourcePath});
    else
        arguments.insert(arguments.end(), {L"--W", number(v.width), L"--H", number(v.height)});
    arguments.insert(arguments.end(), {L"--outdir", outputFolder});
    if (!v.prompt.empty())
        arguments.push_back(L"--prompt=" + v.prompt); // one argument, so "--outdir=..." stays text
    return arguments;
}

std::vector<std::vector<uint8_t>> ScanImages(const std::string& body, int batchSize, bool& fewer)
{
    fewer = false;
    std::vector<std::vector<uint8_t>> images;
    size_t start = FirstImage(body);
    for (;;) {
        const size_t end = body.find('"', start);
        if (end == std::string::npos)
            throw Util::BaseException(L"Couldn't find end of image data from AI.");
        std::vector<uint8_t> bytes;
        if (!oxsdk::Base64Decode(std::string_view(body).substr(start, end - start), bytes))
            throw Util::BaseException(L"Failed to decode Base64 image data - result %d.", -1);
        images.push_back(std::move(bytes));
        // Tested after the image is stored, so texts beyond the batch are left unread.
        if (static_cast<int>(images.size()) >= batchSize)
            return images;
        // A further image must follow as a comma and a quote with no blank between; anything else
        // ends the list and sets fewer. If the body stops after the closing quote, the comparison
        // sees a shorter text and simply differs.
        if (body.compare(end + 1, 2, ",\"") != 0) {
            fewer = true;
            return images;
        }
        // Steps over the closing quote, the comma and the opening quote: with end at 17, the next
        // text starts at 20.
        start = end + 3;
    }
}

} // namespace dreamloom
