// The Gleaner device's readers of gleanerpdf's answers and of converted texts: any bytes give
// a report within its bounds and XML and JSON texts, never a read past the input.
#include "FuzzInput.h"

#include "pipeDevices/Gleaner/GleanerOutput.h"

#include <string>

// Spends the leading bytes on a resolution and two size limits and gives the rest to the link
// report reader. An accepted report has its bounds checked and is then written as XML and JSON;
// the text decoders get the same bytes either way.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    // Takes one byte or two: a 3 gives 0 at once, while a 4 is dropped and the next byte, say 200,
    // becomes the resolution.
    const int dpi = input.Byte() % 3 == 0 ? 0 : input.Byte();
    const int maxWidth = input.Byte() * 8;
    const int maxHeight = input.Byte() * 8;
    const std::string bytes(reinterpret_cast<const char*>(input.Rest()), input.RestSize());
    gleaner::LinkReport report;
    if (gleaner::ReadLinkReport(bytes, &report)) {
        fuzz::Check(report.pageCount >= 0 && report.pageCount <= gleaner::kMostPages, "page count in bounds");
        std::vector<int> pages;
        // Pages count from 1, and the list stops at 64 however many the report claims.
        for (int p = 1; p <= report.pageCount && p <= 64; ++p)
            pages.push_back(p);
        for (const gleaner::PageLinks& page : report.pages) {
            fuzz::Check(page.page >= 1 && page.page <= report.pageCount, "pages within the count");
            fuzz::Check(page.links.size() <= gleaner::kMostLinksPerPage, "links per page in bounds");
            for (const gleaner::LinkEntry& link : page.links)
                fuzz::Check(link.target.size() <= gleaner::kMostTargetBytes, "targets in bounds");
        }
        const std::wstring xml = gleaner::LinksXml(report, pages, dpi, maxWidth, maxHeight);
        // The closing tag and its newline are nine characters, so the last one must start nine
        // before the end.
        fuzz::Check(xml.rfind(L"</image>\n") == xml.size() - 9, "the XML ends its element");
        const std::wstring json = gleaner::LinksJson(report, pages, dpi, maxWidth, maxHeight);
        fuzz::Check(json.size() >= 16, "the JSON has its frame");
    }
    gleaner::TextLines(bytes);
    gleaner::DecodeTextFile(bytes);
    gleaner::UrlDecode(std::wstring(bytes.begin(), bytes.end()));
    return 0;
}
