// The device's start-up settings: the CMM id, which images a saver embeds the default
// profile in, and the default rendering intent of the conversion commands. Read once, when
// the engine has finished initialising; until then the shipped defaults hold.
#pragma once

#include <cstdint>
#include <string>

namespace huekeeper {

enum class EmbedMode { None = 0, Rgb = 1, Cmyk = 2, All = 3 };

// 'lcms', the only colour management module there is.
inline constexpr uint32_t kLittleCmsId = 0x6C636D73;

uint32_t CmmId();
EmbedMode CurrentEmbedMode();
// The default of every conversion table's Intent (0 perceptual .. 3 absolute colorimetric).
int DefaultIntent();

// The code of a CMM id text: its first four characters, padded with blanks, most
// significant first.
uint32_t CmmCodeOfText(const std::wstring& text);

// Reads "global.Huewarden.*" through the Properties suite and stores what is valid; what
// is not is logged and leaves the setting as it was.
void ApplyStartupSettings();
// The shipped defaults again (unload, so a new load starts from them).
void ResetSettings();

} // namespace huekeeper

// Suite slot 0: nonzero when the stored CMM id is accepted (0 or 'lcms').
int OxSDK_HuekeeperSelectCMM();
// Suite slot 20: nonzero when a saver is to embed the default profile in an image of the
// colour model (1 RGB, 2 CMYK, 3 gray ...).
int OxSDK_HuekeeperShouldEmbedProfile(int colourModel);
