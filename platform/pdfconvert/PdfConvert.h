// The PDF conversion library the office reader renders pages with: five calls (fonts
// folder, options, resolution, page count, conversion to TIFF) behind a small interface,
// so the reader's tests can put a double with the library's odd answers in its place.
// The one implementation runs Ghostscript as a child process.
#pragma once

#include <memory>
#include <string>

namespace pdfconvert {

// The output format the reader asks for: 24-bit RGB TIFF.
inline constexpr int kTiffRgb = 13;
// What Convert answers when the renderer wrote past local.ProgramOutputBudget and was ended.
inline constexpr int kOutputBudgetPassed = -2;
// What Convert answers when the renderer took more than local.ProgramMemoryBudget and was ended.
inline constexpr int kMemoryBudgetPassed = -3;

class Library {
public:
    virtual ~Library() = default;

    // The fonts folder handed to the renderer. Result ignored by callers.
    virtual int SetFontsFolder(const std::string& folder) = 0;
    // The options file (kind 7). Result ignored by callers.
    virtual int SetOptions(int kind, const std::string& optionsFile) = 0;
    // Resolution of the rendered pages, dots per inch.
    virtual int SetResolution(int dpi) = 0;
    // The PDF's page count, above 0 on success.
    virtual int CountPages(const std::string& pdf) = 0;
    // Renders pages first to last into tiff (0 and 0: the whole document); 0 or more on
    // success, negative on failure (kOutputBudgetPassed for too much output,
    // kMemoryBudgetPassed for too much memory). TIFF page k is document page k: the pages
    // before the range are one-pixel placeholders. A format other than kTiffRgb is refused.
    virtual int Convert(const std::string& pdf, const std::string& tiff, int format, int first, int last) = 0;
};

// The library over the Ghostscript program at ghostscript (absolute path); each run is
// killed with its process group after timeoutSeconds.
std::unique_ptr<Library> OpenGhostscriptLibrary(const std::string& ghostscript, int timeoutSeconds);

} // namespace pdfconvert
