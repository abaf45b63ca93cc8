// The generation request's JSON body and the scan of the service's answer for its images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dreamloom {

struct GenerateValues {
    std::wstring prompt, negativePrompt;
    double strength = 0.7;
    std::wstring upscaler;
    double upscaleFactor = 1;
    int64_t seed = -1;
    int batchSize = 1, steps = 20, upscalerSteps = 0, width = 512, height = 512;
    double cfgScale = 7;
    std::wstring sampler = L"Euler a", lora = L"None", vae = L"Automatic";
    int clipStop = 1, etaNoiseSeedDelta = 0;
    bool downcastAlpha = false, dryRun = false, retainLastModel = false;
    std::wstring checkpoint; // empty: the service's current model
};

// Texts escaped and UTF-8, numbers in the C locale; with a source image (Base64 of a
// PNG) the image-to-image form.
std::string GenerateBody(const GenerateValues& values, const std::string& sourceBase64);

// The arguments of the local installation's program, in its order: the script, the
// numbers (the seed cut to 32 bits, decimals in the C locale), the checkpoint when one is
// named, the source image (image-to-image) or the size, the output folder, the prompt
// when not empty. Texts pass verbatim; the two paths must be absolute, so neither can
// pass for an option.
std::vector<std::wstring> CommandLineArguments(const GenerateValues& values, const std::wstring& sourcePath,
                                               const std::wstring& outputFolder);

// The images of the answer's "images" list, at most batchSize of them; fewer is set when
// the list held fewer. Damaged answers throw Util::BaseException.
std::vector<std::vector<uint8_t>> ScanImages(const std::string& body, int batchSize, bool& fewer);

} // namespace dreamloom
