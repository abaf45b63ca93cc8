// The EPS, PostScript and PDF device's parsers on memory input, without Ghostscript: the
// header probes, the block-wise page count, the version line, Ghostscript's page report,
// the raw page headers, the pre-pass with its options, and the decoding of an embedded profile it collected.
#include "fuzz/FuzzInput.h"
#include "pipeDevices/Shadeview/GsDocument.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One class plays both ends of the pre-pass: as input it reads and seeks over borrowed bytes, as
// the copy it drops what is written and keeps a byte count, so output costs no memory.
class MemoryStream : public Util::Stream {
public:
    MemoryStream(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    void Write(const void* bytes, size_t count) override { m_written += count, (void)bytes; }
    size_t Read(void* buffer, size_t count) override
    {
        // Seek may leave the position past the end. With 10 bytes and position 25 the inner
        // minimum gives 10 and the read returns 0, where 10 - 25 would wrap to a huge size.
        const size_t take = std::min(count, m_size - std::min(m_at, m_size));
        std::memcpy(buffer, m_data + m_at, take);
        m_at += take;
        return take;
    }
    int Seek(int64_t offset, int origin) override
    {
        // Origin 0 counts from the start; other origins and negative offsets are refused with the
        // position unchanged.
        if (origin != 0 || offset < 0)
            return -1;
        m_at = size_t(offset);
        return 0;
    }
    size_t Written() const { return m_written; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
    size_t m_written = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const int mode = input.Byte() % 4;
    // Braces evaluate left to right, so the flags are read in a fixed order and before Rest is
    // taken below.
    const shadeview::PrePassOptions options{input.Flag(), input.Flag(), input.Flag()};
    const std::string_view bytes(reinterpret_cast<const char*>(input.Rest()), input.RestSize());

    // Starts outside the accepted scores, so a probe that answers 0 without setting it fails the
    // check.
    int score = -1;
    if (shadeview::ProbeHeader(bytes, mode, &score) == 0)
        fuzz::Check(score == 0 || score == 1, "a probe that answers 0 gives score 0 or 1");
    shadeview::CountScanner scanner;
    // Two blocks can put a token across the border: 7 bytes are fed as 3 and 4.
    scanner.Feed(bytes.data(), bytes.size() / 2);
    scanner.Feed(bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
    fuzz::Check(scanner.Finish() >= 0, "a page count is never negative");
    shadeview::ParseGhostscriptVersion(bytes);
    shadeview::RawPageHeader page;
    if (shadeview::ParseRawPageHeader(bytes, &page)) {
        fuzz::Check(page.width > 0 && page.height > 0, "a raw page has both sides");
        fuzz::Check(page.headerBytes <= std::min(bytes.size(), shadeview::kRawPageHeaderLimit),
                    "a raw page's rows start inside the header bound");
    }
    shadeview::PdfPageInfo report;
    if (shadeview::ParsePdfInfo(bytes, &report)) {
        fuzz::Check(report.pageCount >= 0, "a reported page count is never negative");
        for (const auto& [number, page] : report.pages)
            fuzz::Check(number >= 1 && number <= report.pageCount && number <= shadeview::kMaxReportedPages &&
                            page.userUnit > 0 && page.rotation >= 0 && page.rotation < 360,
                        "reported pages lie within the count, their turns and units in range");
    }

    MemoryStream in(input.Rest(), input.RestSize());
    MemoryStream copy(nullptr, 0);
    shadeview::DocumentFacts facts;
    try {
        shadeview::RunPrePass(in, int64_t(input.RestSize()), copy, options, &facts);
        fuzz::Check(facts.pageWidth >= 0 && facts.pageHeight >= 0, "page sides are never negative");
        fuzz::Check(facts.iccText.size() <= shadeview::kIccTextLimit, "the profile text stays in its bound");
        // At most ten times the input: 100 bytes read allow 1000 written.
        fuzz::Check(copy.Written() <= input.RestSize() + 9 * input.RestSize(), "the copy grows by initclip only");
        std::vector<uint8_t> profile;
        if (facts.iccHex)
            shadeview::DecodeHex(facts.iccText, &profile);
        else
            shadeview::DecodeAscii85(facts.iccText, &profile);
        // One Ascii85 z stands for four zero bytes, so 10 characters can give 40 bytes against a
        // bound of 44; hex needs two digits a byte and stays far below.
        fuzz::Check(profile.size() <= facts.iccText.size() * 4 + 4, "a profile decodes to a bounded size");
    } catch (const shadeview::PrePassError& error) {
        // Other exception types are not caught here and end the run as a failure.
        fuzz::Check(error.code == 6 || (error.code == -1 && error.message), "pre-pass failures are 6 or a message");
    }
    return 0;
}
