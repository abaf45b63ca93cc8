// What an office read or info call works in: a private folder under temp: (mode 0700)
// holding a copy of the document under its own base name when that is plain ASCII
// ("document" otherwise), so what soffice shows of the name is the user's and soffice
// names its PDF after it; removed with everything in it when
// the work ends, unless local.OfficeServer.LeaveTempPDF is true or a page conversion
// failed. And the oo2pdf route, which both the reader and the info use.
#pragma once

#include <string>

namespace docbridge {

class WorkFolder {
public:
    // Makes the folder and copies the document into it; Util::BaseException on failure.
    explicit WorkFolder(const std::wstring& documentNative);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::wstring& FolderNative() const { return m_folderNative; }
    const std::wstring& DocumentNative() const { return m_document; }
    std::wstring PdfNative() const { return m_folderNative + L"/" + m_name + L".pdf"; }
    std::wstring TiffNative() const { return m_folderNative + L"/pages.tif"; }
    std::wstring TiffVirtual() const { return m_folderVirtual + L"/pages.tif"; }
    std::wstring FileNative(const wchar_t* name) const { return m_folderNative + L"/" + name; }
    void KeepOnFailure() { m_failed = true; }

private:
    std::wstring m_folderVirtual;
    std::wstring m_folderNative;
    std::wstring m_name;
    std::wstring m_document;
    bool m_failed = false;
};

// false for an empty document, and for one whose extension names a zipped format (the
// OpenDocument and Office Open XML kinds) but whose bytes are no zip archive (a local
// header first and a consistent end record): LibreOffice would read those as plain text
// and give pages of their bytes, or fail on them at length.
bool HoldsItsKind(const std::wstring& documentNative);

// The oo2pdf route: cycles (at most local.OfficeServer.Retries, at least one) of the lock,
// the document counter and up to Retries attempts of the converter with the filter, until
// output exists. 0, or the last attempt's code, or 6 when no output appeared; 6 at once,
// with soffice's reason in *loadError, when soffice could not load the document.
int Oo2pdfToFile(const std::wstring& document, const std::wstring& output, const wchar_t* filter,
                 std::wstring* loadError = nullptr);

} // namespace docbridge
