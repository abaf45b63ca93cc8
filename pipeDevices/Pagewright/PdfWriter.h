// The PDF format's write by path: one page per selected frame, each frame saved by the
// engine's own save as a temporary JPEG or PNG that libHaru embeds, the document written
// whole or not at all.
#pragma once

#include "sdk/OxSDK_PipeContext.h"

namespace pagewright {

int PdfWrite(PipeContext* context, const wchar_t* nativePath);

} // namespace pagewright
