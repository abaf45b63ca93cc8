// The page count of a PDF read without a parser equals qpdf's, whether the page tree lies
// in the file's text or in compressed object streams, in blocks of any size; what an object
// stream inflates to is bounded.
#include "sdk/glue/PdfCountScanner.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Shell(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char block[4096];
        for (size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;)
            out.append(block, got);
        ::pclose(pipe);
    }
    return out;
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int Count(const std::string& bytes, size_t block)
{
    oxsdk::PdfCountScanner scanner;
    for (size_t at = 0; at < bytes.size(); at += block)
        scanner.Feed(bytes.data() + at, std::min(block, bytes.size() - at));
    return scanner.Finish();
}

TEST(PdfCountScanner, PagesInObjectStreamsAreCountedAsQpdfCountsThem)
{
    char pattern[] = "/tmp/velumi-pdfcount-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const std::string plain = (folder / "plain.pdf").string(), streams = (folder / "streams.pdf").string();
    // Seven pages of text, then the same file with its objects in object streams.
    std::string pages;
    for (int i = 1; i <= 7; ++i)
        pages +=
            "/Helvetica findfont 12 scalefont setfont 72 720 moveto (page " + std::to_string(i) + ") show showpage ";
    ASSERT_EQ(
        std::system(
            ("/usr/bin/gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o " + plain + " -c '" + pages + "'").c_str()),
        0);
    ASSERT_EQ(std::system(("/usr/bin/qpdf --object-streams=generate " + plain + " " + streams).c_str()), 0);
    for (const std::string& file : {plain, streams}) {
        SCOPED_TRACE(file);
        const int qpdf = std::atoi(Shell("/usr/bin/qpdf --show-npages " + file).c_str());
        ASSERT_EQ(qpdf, 7);
        const std::string bytes = ReadAll(file);
        for (size_t block : {size_t(1), size_t(7), size_t(65536)})
            EXPECT_EQ(Count(bytes, block), qpdf) << block;
    }
    // The object streams hold the only "/Count" of the second file.
    EXPECT_EQ(ReadAll(streams).find("/Count"), std::string::npos);
    fs::remove_all(folder);
}

TEST(PdfCountScanner, AnObjectStreamInflatesToABoundedSizeAndDamageIsReadAsItIs)
{
    // Spaces past the bound with a count at their end: the scan stops at the bound and
    // misses it, and reads on behind the stream.
    const std::string text = std::string(size_t(oxsdk::PdfCountScanner::kMostInflatedBytes) + 4096, ' ') + "/Count 9 ";
    uLongf size = compressBound(uLong(text.size()));
    std::string packed(size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                        uLong(text.size()), 9),
              Z_OK);
    packed.resize(size);
    const std::string head = "%PDF-1.5\n4 0 obj\n<< /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode >>\nstream\n";
    EXPECT_EQ(Count(head + packed + "\nendstream\nendobj\n<< /Count 2 >>\n", 65536), 2);
    // A stream that does not inflate (two bytes that are no zlib header) is read as the bytes
    // behind them.
    EXPECT_EQ(Count(head + "##/Count 5 \nendstream\nendobj\n", 3), 5);
    // Only object streams are inflated: a content stream's text is not a page tree.
    const std::string content = "%PDF-1.5\n5 0 obj\n<< /Length 9 /Filter /FlateDecode >>\nstream\n";
    const std::string small = "/Count 11 ";
    uLongf smallSize = compressBound(uLong(small.size()));
    std::string smallPacked(smallSize, '\0');
    compress2(reinterpret_cast<Bytef*>(smallPacked.data()), &smallSize, reinterpret_cast<const Bytef*>(small.data()),
              uLong(small.size()), 9);
    smallPacked.resize(smallSize);
    EXPECT_EQ(Count(content + smallPacked + "\nendstream\n", 5), 0);
    EXPECT_EQ(Count("%PDF-1.5\n4 0 obj\n<< /Type /ObjStm /Filter /FlateDecode >>\nstream\n" + smallPacked, 5), 11);
}

} // namespace
