// The PDF to TIFF step of an office read: the conversion library's options file and fonts
// folder, its preparation, the page count and range, and the conversion into one TIFF
// whose page k is the document's page k.
#pragma once

#include "platform/pdfconvert/PdfConvert.h"

#include <memory>
#include <string>

namespace docbridge {

// The settings of one read that the step reads and writes.
struct PageSettings {
    int resolution = 0;
    int pageCount = 0;
    int firstPage = 1;
    int lastPage = 0; // below firstPage: the whole document
};

// 0, or 68 with its error line when the options file or the fonts folder is unusable.
int CheckOptionsAndFonts();

// The library the step renders with: Ghostscript (found by the program lookup, in
// local.ghostscript.execpath when that is set), or null with "Ghostscript not found".
std::unique_ptr<pdfconvert::Library> OpenLibrary();

// Resolution (0 becomes 150), fonts folder, options, resolution, in that order.
void PrepareLibrary(pdfconvert::Library& library, PageSettings& settings);

// The largest "/Count " of the file; 0 for an empty file. Throws the open's code.
int CountPdfPages(const std::wstring& nativePdf, int* count);

// Settles a requested range against the page count; 0 or the count's code.
int SettlePageRange(const std::wstring& nativePdf, PageSettings& settings);

// Renders the range into the TIFF at tiffNative with any library (the reader's, or a
// test's double); 0 or a code (negative: the library's).
int ConvertPdfToTiff(pdfconvert::Library& library, const std::wstring& nativePdf, const std::wstring& tiffNative,
                     int first, int last);

} // namespace docbridge
