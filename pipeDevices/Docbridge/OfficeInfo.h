// The info of an office document: its properties, from exiftool (the default) or from
// the oo2pdf converter's properties file when local.OfficeServer.BatchMode is false.
#pragma once

#include "sdk/OxSDK_FileFormat.h"
#include "sdk/OxSDK_PipeContext.h"

namespace docbridge {

// The path info callback of every format: 0 or a code. No exception leaves it.
int GetOfficeDocInfo(PipeContext* context, const wchar_t* nativePath, StringDict* out);

} // namespace docbridge
