// A PDF document of picture pages over libHaru. It knows nothing of the engine: it takes
// JPEG and PNG files by native path and hands the finished document out as bytes, so the
// caller writes it through a file that replaces the old one only when it is complete.
// libHaru reports a failure to its error handler and then returns it from the call; the
// handler only records it (nothing may unwind through libHaru's C frames), every call's
// result is checked, and the first failure ends the document.
#pragma once

#include "pipeDevices/Pagewright/HaruLibrary.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pagewright {

// PDF page sides libHaru accepts, in points.
inline constexpr double kMinPageSide = 3;
inline constexpr double kMaxPageSide = 14400;

// libHaru counts the bytes of each stream, the document's own included, in 32 bits.
inline constexpr uint64_t kMaxStreamBytes = 0xFFFFFFFFull;

// A page for a picture of that many pixels at that resolution: the picture's size in
// points, and the page's, cut to whole points. A resolution that is not a positive number
// counts as 72 dpi.
struct PageSize {
    double imageWidth = 0, imageHeight = 0;
    double width = 0, height = 0;
    float xDpi = 72, yDpi = 72;
};
PageSize PageFor(double pixelsWide, double pixelsHigh, float xDpi, float yDpi);
bool PageFits(const PageSize& page);

// Why libHaru failed: its error and detail numbers.
struct HaruError {
    unsigned long errorNo = 0;
    unsigned long detailNo = 0;
};

// The code a libHaru failure ends a write with: 1 when memory ran out (detail 12), 3 when
// a file could not be opened (detail 13), else 48.
int HaruErrorCode(const HaruError& error);

enum class PictureKind { Jpeg, Png };

struct PicturePage {
    const char* path = nullptr; // the picture file, UTF-8
    PictureKind kind = PictureKind::Png;
    float xDpi = 72, yDpi = 72;
    // Red, green and blue painted under the picture (its transparent parts show it); null
    // for none.
    const uint8_t* background = nullptr;
};

class PdfDocument {
public:
    explicit PdfDocument(const HaruLibrary& haru);
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    // Each answers whether it succeeded; after a failure error() says why and the document
    // takes nothing more. The first page opens at its top-left corner at 100 %.
    bool Create();
    bool AddPage(const PicturePage& picture);
    // The finished document in *bytes; libHaru's copy is freed before this returns.
    bool Finish(std::vector<uint8_t>* bytes);

    bool ok() const { return !m_failed; }
    const HaruError& error() const { return m_error; }
    // The page that was being added when the document failed.
    const PageSize& lastPage() const { return m_lastPage; }

private:
    static void HPDF_STDCALL OnError(HPDF_STATUS errorNo, HPDF_STATUS detailNo, void* self);
    // A call failed: keeps the handler's numbers, or asks the document when the handler
    // was not called. Always false.
    bool Fail();
    bool Check(HPDF_STATUS status) { return status == HPDF_OK || Fail(); }
    bool AddBackground(HPDF_Page page, const PageSize& size, const uint8_t* rgb);
    bool OpenAt(HPDF_Page page);

    const HaruLibrary& m_haru;
    HPDF_Doc m_doc = nullptr;
    bool m_failed = false;
    HaruError m_error;
    PageSize m_lastPage;
    size_t m_pages = 0;
};

} // namespace pagewright
