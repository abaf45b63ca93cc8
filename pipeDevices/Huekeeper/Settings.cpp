/*
 * Turns the start-up properties, which arrive as text, into three process-wide atomics and answers
 * the embedding and CMM questions from them. ApplyStartupSettings stores the CMM id before it asks
 * OxSDK_HuekeeperSelectCMM, because that slot judges the stored value, and then reads the colour
 * defaults. Each atomic stands alone, so a reader on another thread may see one setting updated
 * before the next.
 */
#include "pipeDevices/Huekeeper/Settings.h"

#include "sdk/glue/HostCalls.h"

#include <atomic>
#include <cwctype>

namespace huekeeper {

namespace {

// Written on the loading thread and the one that broadcasts the start-up event, read by
// any: atomics, so a worker's script thread never reads a torn value.
std::atomic<uint32_t> g_cmmId{0};
std::atomic<int> g_embedMode{static_cast<int>(EmbedMode::Cmyk)};
std::atomic<int> g_defaultIntent{0};

// The position is the stored intent value, so the order must stay: "saturation" matches index 2
// and stores 2.
constexpr const wchar_t* kIntentNames[] = {L"Perceptual", L"RelativeColorimetric", L"Saturation",
                                           L"AbsoluteColorimetric"};

bool EqualNoCase(const std::wstring& a, const wchar_t* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    }
    // Both texts must end together, so "rgb" does not match "rgba": the loop stops at 3 with an
    // 'a' left over.
    return i == a.size() && !b[i];
}

std::wstring Property(const wchar_t* key)
{
    const wchar_t* value = oxsdk::GetPropertyString(key);
    return value ? value : L"";
}

void ReadColorDefaults()
{
    // An empty value puts the mode back to Cmyk, whereas an empty intent below leaves the stored
    // intent alone.
    const std::wstring embed = Property(L"global.Huewarden.DefaultEmbedProfile");
    if (embed.empty() || EqualNoCase(embed, L"cmyk"))
        g_embedMode = static_cast<int>(EmbedMode::Cmyk);
    else if (EqualNoCase(embed, L"all"))
        g_embedMode = static_cast<int>(EmbedMode::All);
    else if (EqualNoCase(embed, L"rgb"))
        g_embedMode = static_cast<int>(EmbedMode::Rgb);
    else if (EqualNoCase(embed, L"none"))
        g_embedMode = static_cast<int>(EmbedMode::None);
    else
        oxsdk::LogSeveref(L"Invalid parameter specified for global.Huewarden.DefaultEmbedProfile (%ls). Must be one "
                          L"of \"all\", \"none\", \"rgb\", or \"cmyk\".",
                          embed.c_str());

    const std::wstring intent = Property(L"global.Huewarden.DefaultRenderingIntent");
    if (intent.empty())
        return;
    for (int value = 0; value < 4; ++value) {
        if (EqualNoCase(intent, kIntentNames[value])) {
            g_defaultIntent = value;
            return;
        }
    }
    oxsdk::LogSeveref(L"Invalid parameter specified for global.Huewarden.DefaultRenderingIntent (%ls). Must be one of "
                      L"\"%ls\", \"%ls\", \"%ls\", or \"%ls\".",
                      intent.c_str(), kIntentNames[0], kIntentNames[1], kIntentNames[2], kIntentNames[3]);
}

} // namespace

uint32_t CmmId() { return g_cmmId; }
EmbedMode CurrentEmbedMode() { return static_cast<EmbedMode>(g_embedMode.load()); }
int DefaultIntent() { return g_defaultIntent; }

uint32_t CmmCodeOfText(const std::wstring& text)
{
    // Characters keep only their low byte. "ab" gives 0x61622020, which is 1633820704.
    uint32_t code = 0;
    for (size_t i = 0; i < 4; ++i)
        code = (code << 8) | (i < text.size() ? static_cast<uint32_t>(text[i]) & 0xff : 0x20u);
    return code;
}

void ApplyStartupSettings()
{
    const std::wstring cmm = Property(L"global.Huewarden.CmmId");
    if (!cmm.empty()) {
        const uint32_t code = CmmCodeOfText(cmm);
        if (code != 0)
            g_cmmId = code;
        // An id that is refused has already been stored, so later calls of the slot go on refusing
        // it.
        if (!OxSDK_HuekeeperSelectCMM())
            oxsdk::LogWarningf(L"WARNING: Couldn't select CMM with id '%u'", code);
    }
    ReadColorDefaults();
}

void ResetSettings()
{
    g_cmmId = 0;
    g_embedMode = static_cast<int>(EmbedMode::Cmyk);
    g_defaultIntent = 0;
}

} // namespace huekeeper

int OxSDK_HuekeeperSelectCMM()
{
    const uint32_t id = huekeeper::CmmId();
    return id == 0 || id == huekeeper::kLittleCmsId ? 1 : 0;
}

int OxSDK_HuekeeperShouldEmbedProfile(int colourModel)
{
    using huekeeper::EmbedMode;
    // One read serves all the tests below, so a change made meanwhile cannot mix two modes in one
    // answer.
    const EmbedMode mode = huekeeper::CurrentEmbedMode();
    if (mode == EmbedMode::All)
        return 1;
    if (colourModel == 2)
        return mode == EmbedMode::Cmyk ? 1 : 0;
    // Every model other than CMYK follows the Rgb setting, gray (3) included.
    return mode == EmbedMode::Rgb ? 1 : 0;
}
