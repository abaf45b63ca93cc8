/*
 * Reads the Exif, IPTC and XMP blocks of a JPEG into XML documents. Exif comes from a marker walk
 * done here, IPTC from the APP13 data that the C wrapper joins, and XMP from collected APP1
 * segments or, failing that, from a scan of the whole stream. The handle functions only wrap the
 * host file in a stream and call the stream functions, which read from the current position and so
 * need a stream at its start. Work that may throw runs inside MetadataEdge, whose result is the
 * error code.
 */
#include "pipeDevices/Metadata/JpegMetadata.h"

#include "pipeDevices/Metadata/ExifDirectories.h"
#include "pipeDevices/Metadata/ExifXml.h"
#include "pipeDevices/Metadata/ImageResources.h"
#include "pipeDevices/Metadata/JpegMarkers.h"
#include "pipeDevices/Metadata/JpegRewrite.h"
#include "pipeDevices/Metadata/MetadataEdge.h"
#include "pipeDevices/Metadata/XmpExtended.h"
#include "pipeDevices/Metadata/XmpPacket.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/MemStream.h"
#include "sdk/glue/PiffStream.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace exif {

namespace {

constexpr uint8_t kExifId[5] = {'E', 'x', 'i', 'f', 0};

// One byte, or -1 at the end.
int NextByte(Util::Stream& stream)
{
    uint8_t byte = 0;
    return stream.Read(&byte, 1) == 1 ? byte : -1;
}

// Seeks relative to the current position; a negative answer and an exception both end as the same
// too-short error.
void SkipForward(Util::Stream& stream, int64_t count)
{
    if (count <= 0)
        return;
    try {
        if (stream.Seek(count, 1) >= 0)
            return;
    } catch (const Util::BaseException&) {
    }
    throw kErrFileTooShort;
}

void ReadExactly(Util::Stream& stream, uint8_t* bytes, size_t count)
{
    if (count && stream.Read(bytes, count) != count)
        throw kErrFileTooShort;
}

// The host file's bytes for the JPEG library; no exception leaves it.
size_t ReadForLibrary(void* user, void* bytes, size_t count)
{
    // An exception must not unwind through the library's C frames, so a failed read looks like the
    // end of the file.
    try {
        return static_cast<Util::Stream*>(user)->Read(bytes, count);
    } catch (...) {
        return 0;
    }
}

// The joined block was allocated with malloc in C, so it has to go back through free, not delete.
struct FreeBlock {
    void operator()(uint8_t* block) const { std::free(block); }
};

} // namespace

std::vector<uint8_t> FindJpegExifPayload(Util::Stream& stream)
{
    for (;;) {
        int byte = NextByte(stream);
        if (byte == 0xFF)
            byte = SkipFillBytes(stream);
        // Compressed data follows the start-of-scan marker 0xDA, so the walk cannot go on by
        // segment lengths.
        if (byte < 0 || byte == 0xDA)
            return {};
        // Start of image has no length field; reading one would swallow the next marker.
        if (byte == 0xD8)
            continue;
        uint8_t lengthBytes[2];
        if (stream.Read(lengthBytes, 2) != 2)
            throw kErrFileMangled;
        // Big-endian, and the length counts its own two bytes: 0x00 0x10 is 16, which leaves a
        // payload of 14.
        const int length = (lengthBytes[0] << 8) | lengthBytes[1];
        if (length < 3)
            throw kErrFileMangled;
        const int payload = length - 2;
        if (byte != 0xE1) {
            SkipForward(stream, payload);
            continue;
        }
        if (payload < 6) { // shorter than its identifier: no Exif segment
            SkipForward(stream, payload);
            continue;
        }
        uint8_t id[6];
        ReadExactly(stream, id, 6);
        // Five of the six bytes are compared, so any padding byte is accepted. APP1 segments of
        // other kinds, such as XMP, are passed over here.
        if (std::memcmp(id, kExifId, sizeof kExifId) != 0) {
            SkipForward(stream, payload - 6);
            continue;
        }
        // A payload of exactly 6 gives an empty vector, which ReadJpegExifStream treats as no
        // Exif.
        std::vector<uint8_t> data(size_t(payload - 6));
        ReadExactly(stream, data.data(), data.size());
        return data;
    }
}

int ReadJpegExifStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    if (!outDoc)
        return static_cast<int>(kErrParameterBad);
    *outDoc = nullptr;
    return MetadataEdge(errorText, [&] {
        const std::vector<uint8_t> payload = FindJpegExifPayload(stream);
        if (payload.empty())
            return;
        Util::MemStream block(payload.data(), payload.size());
        ExifDirectories directories(block);
        // The holder frees a partly filled document if the conversion throws; the caller gets
        // ownership only through release at the end.
        XmlDocumentHolder doc;
        ExifDirectoriesToXml(directories, doc.get());
        *outDoc = doc.release();
    });
}

int ReadJpegIptcStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    if (!outDoc)
        return static_cast<int>(kErrParameterBad);
    *outDoc = nullptr;
    return MetadataEdge(errorText, [&] {
        const JmSource source{&stream, ReadForLibrary};
        uint8_t* joined = nullptr;
        size_t length = 0;
        const int code = JmCollectImageResources(&source, &joined, &length);
        // Takes ownership before the code is checked, so each throw or return below frees the
        // block.
        std::unique_ptr<uint8_t, FreeBlock> hold(joined);
        if (code == 1)
            throw std::bad_alloc();
        if (code != 0)
            throw static_cast<ErrorCode>(code);
        if (!joined)
            return;
        if (length > UINT32_MAX)
            throw kErrFileMangled;
        // The callback reaches this pointer through its address, so it may already hold a document
        // when a later resource throws; the holder in the handler then frees it.
        XmlDocument* doc = nullptr;
        try {
            ForEachImageResource(joined, static_cast<uint32_t>(length), OnIptcResource, &doc);
        } catch (...) {
            XmlDocumentHolder drop(doc);
            throw;
        }
        *outDoc = doc;
    });
}

int ReadJpegExif(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    OxSDK_PiffStream stream(handle);
    return ReadJpegExifStream(stream, outDoc, errorText);
}

int ReadJpegIptc(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    OxSDK_PiffStream stream(handle);
    return ReadJpegIptcStream(stream, outDoc, errorText);
}

int ReadJpegXmpStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    if (!outDoc)
        return static_cast<int>(kErrParameterBad);
    *outDoc = nullptr;
    // 64 MiB, counted over the data of all APP1 segments, not just the XMP ones.
    constexpr size_t kMostHeldBytes = size_t(64) << 20;
    // The last element of each identifier constant is dropped and the rest widened, to match the
    // form of segment.identifier.
    const std::wstring standardId(kXmpSegmentId.begin(), kXmpSegmentId.end() - 1);
    const std::wstring extensionId(kXmpExtensionId.begin(), kXmpExtensionId.end() - 1);
    std::string standard;
    std::vector<std::string> extensions;
    // No error text is passed because a failed walk is not reported: it only leads to the scan
    // below.
    const int walked = MetadataEdge(nullptr, [&] {
        uint8_t start[2] = {};
        if (stream.Read(start, 2) != 2 || start[0] != 0xFF || start[1] != 0xD8)
            throw kErrFileTypeWrong;
        size_t held = 0;
        JpegSegment segment;
        for (unsigned sequence = 0; ReadJpegSegment(segment, stream, sequence); ++sequence) {
            if (segment.marker != 0xE1)
                continue;
            held += segment.data.size();
            if (held > kMostHeldBytes)
                throw kErrFileMangled;
            // Standard segments are joined in file order, while extension segments stay separate
            // for JoinJpegXmp to put together.
            if (segment.identifier == standardId)
                standard.append(segment.data.begin(), segment.data.end());
            else if (segment.identifier == extensionId)
                extensions.emplace_back(segment.data.begin(), segment.data.end());
        }
    });
    // The walk has moved the stream, so it is rewound before the scan; standard data gathered
    // before a failure is not used.
    if (walked != 0 || standard.empty()) {
        stream.Seek(0, 0);
        return ReadXmpPacketStream(stream, outDoc, errorText);
    }
    const std::string packet = JoinJpegXmp(standard, extensions);
    // Reads from packet's own buffer, so packet has to stay alive and unchanged until the call
    // returns.
    Util::MemStream memory(packet.data(), packet.size());
    return ReadXmpPacketStream(memory, outDoc, errorText);
}

int ReadJpegXmp(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    OxSDK_PiffStream stream(handle);
    return ReadJpegXmpStream(stream, outDoc, errorText);
}

} // namespace exif
