// The Gleaner device's extractors, one per open document: PDF, PostScript, EPS and
// Illustrator files through gleanerpdf (the others first made PDF by Ghostscript), office
// documents through soffice or oo2pdf, anything else as a document without text.
#pragma once

#include <memory>
#include <string>

namespace gleaner {

class Extractor {
public:
    Extractor(std::wstring nativePath, int kind) : m_path(std::move(nativePath)), m_kind(kind) {}
    virtual ~Extractor() = default;
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;

    // unicode: 1 the whole text as written, 0 by lines, -1 as local.RovavuRovivuvod.UseUnicode says.
    // The base reads nothing: every text is empty.
    virtual std::wstring WholeText(int /*unicode*/) { return {}; }
    virtual std::wstring PagesText(int /*first*/, int /*last*/, int /*unicode*/) { return {}; }
    virtual std::wstring PageText(int /*page*/) { return {}; }
    // Negative maxima are the load maxima; the JSON form refuses a negative dpi (ScriptFailure).
    virtual std::wstring Links(bool /*xml*/, int /*dpi*/, int /*maxWidth*/, int /*maxHeight*/) { return {}; }
    virtual std::wstring PageLinks(bool /*xml*/, int /*page*/, int /*dpi*/, int /*maxWidth*/, int /*maxHeight*/)
    {
        return {};
    }

    const std::wstring& Path() const { return m_path; }
    int Kind() const { return m_kind; }

private:
    std::wstring m_path;
    int m_kind;
};

// Document kinds of the office route.
constexpr int kTextDocument = 1;
constexpr int kPresentation = 3;

class PdfExtractor : public Extractor {
public:
    // programOutput: a file a program wrote (a converter's PDF), opened only as a plain file.
    explicit PdfExtractor(std::wstring nativePath, bool programOutput = false)
        : Extractor(std::move(nativePath), 0), m_programOutput(programOutput)
    {
    }
    std::wstring WholeText(int unicode) override { return PagesText(1, 0, unicode); }
    std::wstring PagesText(int first, int last, int unicode) override;
    std::wstring PageText(int page) override { return PagesText(page, page, -1); }
    std::wstring Links(bool xml, int dpi, int maxWidth, int maxHeight) override;
    std::wstring PageLinks(bool xml, int page, int dpi, int maxWidth, int maxHeight) override;

private:
    std::wstring LinksOf(bool xml, int page, int dpi, int maxWidth, int maxHeight);
    bool m_programOutput;
};

class OfficeExtractor : public Extractor {
public:
    OfficeExtractor(std::wstring nativePath, int kind) : Extractor(std::move(nativePath), kind) {}
    std::wstring WholeText(int unicode) override;
};

// The extractor for a virtual path, chosen by the native file's extension; ScriptFailure
// "Failed to access file %ls. Error is %ld." when the path gives no native file.
std::unique_ptr<Extractor> CreateTextExtractor(const std::wstring& virtualPath);

} // namespace gleaner
