// The read of an office document: the office suite converts it to PDF (soffice, or the
// oo2pdf converter when local.OfficeServer.BatchMode is false), the conversion library
// renders the PDF's pages into one TIFF, and the engine's load reads that TIFF into the
// context's target. With IntermediateFileName the PDF is kept there and nothing loads.
#pragma once

#include "sdk/OxSDK_PipeContext.h"

namespace docbridge {

// The document kinds, which are also the oo2pdf modes.
enum DocumentKind : int { kText = 0, kSpreadsheet = 1, kPresentation = 2, kDrawing = 3 };

// The oo2pdf filter name of a kind.
const wchar_t* FilterName(int kind);

// The path read callback of every format: 0, or a code with the context's message. No
// exception leaves it.
int ReadOfficeDocument(PipeContext* context, const wchar_t* nativePath, int kind, const wchar_t* logPrefix);

} // namespace docbridge
