// The device's readers and the JPEG rewrite on eight threads at once, as request threads
// run them: each thread reads Exif, IPTC and XMP of its own files and rewrites them, and
// every thread gets the documents and bytes one thread alone gets.
#include "pipeDevices/Metadata/JpegMetadata.h"
#include "pipeDevices/Metadata/JpegRewrite.h"
#include "pipeDevices/Metadata/SwfXmp.h"
#include "pipeDevices/Metadata/XmpPacket.h"
#include "pipeDevices/Metadata/tests/support/MetadataTestKit.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/MemStream.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace metadata_test;

// Everything a thread makes of a file: the three documents and the rewritten bytes.
std::string Work(const Bytes& file)
{
    std::string out;
    using Reader = int (*)(Util::Stream&, XmlDocument**, wchar_t**) noexcept;
    for (Reader reader :
         {Reader(exif::ReadJpegExifStream), Reader(exif::ReadJpegIptcStream), Reader(exif::ReadXmpPacketStream)}) {
        Util::MemStream stream(file.data(), file.size());
        Doc doc;
        wchar_t* error = nullptr;
        out += std::to_string(reader(stream, &doc.doc, &error)) + ":";
        oxsdk::FreeHostMemory(error);
        if (doc.doc)
            out += DocText(doc.doc);
    }
    Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x0F, 0x01, 2, 0, 4, 0, 0, 0, 'N', 'e', 'w', 0, 0, 0, 0, 0};
    std::string xmp = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta/><?xpacket end='w'?>";
    MetadataSaveEntry entries[3] = {
        {exif.data(), int32_t(exif.size()), 1, {}}, {nullptr, 0, 1, {}}, {xmp.data(), int32_t(xmp.size()), 1, {}}};
    Util::MemStream in(file.data(), file.size());
    Util::MemStream rewritten;
    out += std::to_string(exif::WriteJpegStreams(in, rewritten, entries, nullptr));
    out.append(rewritten.Bytes().begin(), rewritten.Bytes().end());
    return out;
}

TEST(MetadataThreads, EightThreadsReadAndRewriteAsOneDoes)
{
    StartEngine();
    TempFolder folder;
    const std::string file = (folder / "a.jpg").string();
    RunTool({"/usr/bin/convert", "-size", "64x48", "gradient:", file});
    RunTool({"/usr/bin/exiftool", "-q", "-overwrite_original", "-Make=Threads", "-GPSLatitude=1.5",
             "-IPTC:Keywords=one", "-XMP-dc:Title=T", file});
    const Bytes bytes = ReadFile(folder / "a.jpg");
    const std::string alone = Work(bytes);
    ASSERT_NE(alone.find("Threads"), std::string::npos);
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round)
                results[t] = Work(bytes);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& result : results)
        EXPECT_EQ(result, alone);
}

} // namespace
