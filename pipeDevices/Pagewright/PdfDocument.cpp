#include "pipeDevices/Pagewright/PdfDocument.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace pagewright {

namespace {

// libHaru's detail numbers of a failed system call are the call's errno.
constexpr unsigned long kDetailOutOfMemory = 12;
constexpr unsigned long kDetailAccessDenied = 13;

constexpr int kCodeOutOfMemory = 1;
constexpr int kCodeCantOpenFile = 3;
constexpr int kCodeLibraryError = 48;

// The document is read out of libHaru's memory stream in pieces of this size.
constexpr HPDF_UINT32 kChunkBytes = 1u << 20;

float UsableDpi(float dpi) { return std::isfinite(dpi) && dpi > 0 ? dpi : 72.0f; }

} // namespace

PageSize PageFor(double pixelsWide, double pixelsHigh, float xDpi, float yDpi)
{
    PageSize page;
    page.xDpi = UsableDpi(xDpi);
    page.yDpi = UsableDpi(yDpi);
    page.imageWidth = pixelsWide * 72.0 / page.xDpi;
    page.imageHeight = pixelsHigh * 72.0 / page.yDpi;
    page.width = std::trunc(page.imageWidth);
    page.height = std::trunc(page.imageHeight);
    return page;
}

bool PageFits(const PageSize& page)
{
    return page.width >= kMinPageSide && page.width <= kMaxPageSide && page.height >= kMinPageSide &&
           page.height <= kMaxPageSide;
}

int HaruErrorCode(const HaruError& error)
{
    if (error.detailNo == kDetailOutOfMemory)
        return kCodeOutOfMemory;
    if (error.detailNo == kDetailAccessDenied)
        return kCodeCantOpenFile;
    return kCodeLibraryError;
}

PdfDocument::PdfDocument(const HaruLibrary& haru) : m_haru(haru) {}

PdfDocument::~PdfDocument()
{
    if (m_doc)
        m_haru.Free(m_doc);
}

void HPDF_STDCALL PdfDocument::OnError(HPDF_STATUS errorNo, HPDF_STATUS detailNo, void* self)
{
    auto* document = static_cast<PdfDocument*>(self);
    if (document->m_failed)
        return;
    document->m_failed = true;
    document->m_error = {errorNo, detailNo};
}

bool PdfDocument::Fail()
{
    if (!m_failed) {
        m_failed = true;
        if (m_doc)
            m_error = {m_haru.GetError(m_doc), m_haru.GetErrorDetail(m_doc)};
    }
    return false;
}

bool PdfDocument::Create()
{
    if (m_failed || m_doc)
        return ok();
    m_doc = m_haru.New(OnError, this);
    if (!m_doc)
        return Fail();
    return Check(m_haru.SetCompressionMode(m_doc, HPDF_COMP_ALL));
}

// Filled only: a stroke in libHaru's default line would draw a black frame round the
// transparent parts.
bool PdfDocument::AddBackground(HPDF_Page page, const PageSize& size, const uint8_t* rgb)
{
    return Check(m_haru.Page_SetRGBFill(page, rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f)) &&
           Check(m_haru.Page_Rectangle(page, 0, 0, static_cast<HPDF_REAL>(size.imageWidth),
                                       static_cast<HPDF_REAL>(size.imageHeight))) &&
           Check(m_haru.Page_Fill(page));
}

// The document opens on this page at 100 %, its top-left corner in the window's.
bool PdfDocument::OpenAt(HPDF_Page page)
{
    HPDF_Destination destination = m_haru.Page_CreateDestination(page);
    if (!destination)
        return Fail();
    return Check(m_haru.Destination_SetXYZ(destination, 0, m_haru.Page_GetHeight(page), 1)) &&
           Check(m_haru.SetOpenAction(m_doc, destination));
}

bool PdfDocument::AddPage(const PicturePage& picture)
{
    if (m_failed || !m_doc)
        return false;
    // The immediate loaders: the file may go as soon as this returns.
    HPDF_Image image = picture.kind == PictureKind::Jpeg ? m_haru.LoadJpegImageFromFile(m_doc, picture.path)
                                                         : m_haru.LoadPngImageFromFile(m_doc, picture.path);
    if (!image)
        return Fail();
    // libHaru stores a PNG's alpha as an uncompressed soft mask; it is deflated as the
    // colours are (a mostly clear picture's mask shrinks a hundredfold).
    if (picture.kind == PictureKind::Png)
        if (auto* mask = static_cast<HPDF_Dict>(m_haru.Dict_GetItem(image, "SMask", HPDF_OCLASS_DICT)))
            mask->filter |= HPDF_STREAM_FILTER_FLATE_DECODE;
    const HPDF_Point pixels = m_haru.Image_GetSize(image);
    m_lastPage = PageFor(pixels.x, pixels.y, picture.xDpi, picture.yDpi);
    HPDF_Page page = m_haru.AddPage(m_doc);
    if (!page)
        return Fail();
    if (!Check(m_haru.Page_SetWidth(page, static_cast<HPDF_REAL>(m_lastPage.width))) ||
        !Check(m_haru.Page_SetHeight(page, static_cast<HPDF_REAL>(m_lastPage.height))))
        return false;
    if (picture.background && !AddBackground(page, m_lastPage, picture.background))
        return false;
    if (m_pages == 0 && !OpenAt(page))
        return false;
    ++m_pages;
    return Check(m_haru.Page_DrawImage(page, image, 0, 0, static_cast<HPDF_REAL>(m_lastPage.imageWidth),
                                       static_cast<HPDF_REAL>(m_lastPage.imageHeight)));
}

bool PdfDocument::Finish(std::vector<uint8_t>* bytes)
{
    if (m_failed || !m_doc || !Check(m_haru.SaveToStream(m_doc)))
        return false;
    bytes->resize(m_haru.GetStreamSize(m_doc));
    for (size_t done = 0; done < bytes->size();) {
        HPDF_UINT32 got = static_cast<HPDF_UINT32>(std::min<size_t>(bytes->size() - done, kChunkBytes));
        HPDF_STATUS status = m_haru.ReadFromStream(m_doc, bytes->data() + done, &got);
        // The last piece may come with HPDF_STREAM_EOF.
        if ((status != HPDF_OK && status != HPDF_STREAM_EOF) || got == 0)
            return Fail();
        done += got;
    }
    m_haru.Free(std::exchange(m_doc, nullptr));
    return true;
}

} // namespace pagewright
