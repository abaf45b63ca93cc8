// The read of an EPS, PostScript, PDF or Illustrator file: a private copy of the document
// made by the pre-pass, Ghostscript rendering it into temporary TIFFs, and the engine's load
// of them into the context's target. A PDF's pages go one file each into a folder of the
// read's own and load while Ghostscript renders the later ones (of several frames, all but
// the first kept packed until their pixels are wanted); the other documents, and a read that
// keeps its TIFF, go through one file of pages loaded once Ghostscript ended.
#pragma once

#include "sdk/OxSDK_PipeContext.h"

namespace shadeview {

// The read callback of every format (mode 0 EPS, 1 PostScript, 2 PDF and Illustrator):
// 0, or a code with the context's message where one says more. No exception leaves it.
int ReadDocument(PipeContext* context, const wchar_t* nativePath, int mode);

} // namespace shadeview
