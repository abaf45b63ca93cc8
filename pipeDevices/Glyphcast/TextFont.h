// Opening a font by face name, style text and character height, with the messages the
// text commands report.
#pragma once

#include "platform/fonts/FontFace.h"
#include "sdk/OxSDK_PipeContext.h"

#include <memory>

namespace glyphcast {

// Opens the face with the style words applied. Failures are 2 (with the message on the
// context when there is one) or 48; out and trueTypeOut may be null when the caller only
// asks whether the font opens.
int CreateTextFont(PipeContext* context, const wchar_t* faceName, const wchar_t* style,
                   std::unique_ptr<fonts::FontFace>* out, int* trueTypeOut, int heightPixels, int escapementDegrees,
                   int smooth, int clearType);

} // namespace glyphcast
