/*
 * Carries the engine's calls to the code that reads, encodes and rewrites metadata, and turns what
 * that code throws into an integer result. Functions taking host handles wrap them as streams and
 * pass them on to a stream version, which does its work inside MetadataEdge. Readers and encoders
 * check and clear their output pointers first and fill them as the last step, so a failure leaves
 * them null or zero. Encoded blocks leave through HandOut in malloc memory, which the matching
 * free function releases.
 */
#include "pipeDevices/Metadata/MetadataEdge.h"

#include "pipeDevices/Metadata/ExifDirectories.h"
#include "pipeDevices/Metadata/ExifXml.h"
#include "pipeDevices/Metadata/ExifXmlToTiff.h"
#include "pipeDevices/Metadata/Iptc.h"
#include "pipeDevices/Metadata/PsdMetadata.h"
#include "pipeDevices/Metadata/TiffMerge.h"
#include "pipeDevices/Metadata/TiffMetadata.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/MemStream.h"
#include "sdk/glue/PiffStream.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace exif {

// May only be called while an exception is being handled, as MetadataEdge does from its catch
// block. The bare throw raises that exception again to sort it by type; with none active it would
// end the process.
int CodeOfMetadataException(wchar_t** errorText) noexcept
{
    try {
        throw;
    } catch (ErrorCode code) {
        // A handler for int does not catch a thrown ErrorCode, so this type needs its own clause;
        // otherwise these codes would fall through to the last one.
        return static_cast<int>(code);
    } catch (int code) {
        return code;
    } catch (const Util::BaseException& e) {
        // Only this clause touches *errorText. After any other failure it still holds what the
        // caller put there.
        if (errorText)
            *errorText = oxsdk::HostStrDup(e.GetMessageText());
        return -1;
    } catch (const std::bad_alloc&) {
        return static_cast<int>(kErrInsufficientMemory);
    } catch (...) {
        return static_cast<int>(kErrUnknownException);
    }
}

int ReadExifStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    // Tested before the edge is entered, because the next statement already writes through the
    // pointer.
    if (!outDoc)
        return static_cast<int>(kErrParameterBad);
    *outDoc = nullptr;
    return MetadataEdge(errorText, [&] {
        // The holder owns the document while it is being filled. It is released to the caller only
        // after the conversion has returned, so an exception midway leaves *outDoc null.
        XmlDocumentHolder doc;
        ExifDirectories directories(stream);
        ExifDirectoriesToXml(directories, doc.get());
        *outDoc = doc.release();
    });
}

int ReadExifFile(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    OxSDK_PiffStream stream(handle);
    return ReadExifStream(stream, outDoc, errorText);
}

namespace {

// A block of the stream's bytes in memory the caller frees with std::free.
void HandOut(const std::vector<uint8_t>& bytes, void** outBlock, int* outSize)
{
    // The size is handed out as an int, so a larger block could not be described to the caller.
    if (bytes.size() > size_t(INT_MAX))
        throw Util::BaseException(L"TiffDirWriter: failed to write tiff tag");
    // An empty result still gets one byte: malloc(0) may return null, which the next check would
    // take for a lack of memory. The caller then receives a block that is not null, with size 0.
    void* block = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (!block)
        throw std::bad_alloc();
    // The data pointer of an empty vector may be null, which memcpy does not accept even for zero
    // bytes.
    if (!bytes.empty())
        std::memcpy(block, bytes.data(), bytes.size());
    *outBlock = block;
    *outSize = int(bytes.size());
}

} // namespace

int EncodeExif(const wchar_t* documentText, const ExifImageInfo* imageInfo, void** outBlock, int* outSize,
               wchar_t** errorText) noexcept
{
    if (!outBlock || !outSize)
        return static_cast<int>(kErrParameterBad);
    *outBlock = nullptr;
    *outSize = 0;
    return MetadataEdge(errorText, [&] {
        // The encoder writes into memory first, so a failure partway leaves nothing for the caller
        // to release.
        Util::MemStream output;
        ExifXmlToTiff(documentText, imageInfo, output);
        HandOut(output.Bytes(), outBlock, outSize);
    });
}

int FreeExifBlock(void* block) noexcept
{
    // Pairs with the malloc in HandOut. Null is accepted, so the outcome of a failed encode may be
    // passed in too.
    std::free(block);
    return 0;
}

int ReadIptcBlock(const void* bytes, size_t size, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    // A null pointer passes when size is 0, so an empty block reaches IptcToXml and is not refused
    // here.
    if (!outDoc || (!bytes && size > 0))
        return static_cast<int>(kErrParameterBad);
    *outDoc = nullptr;
    return MetadataEdge(errorText, [&] {
        XmlDocumentHolder doc;
        IptcToXml(static_cast<const uint8_t*>(bytes), size, doc.get());
        *outDoc = doc.release();
    });
}

int EncodeIptc(const wchar_t* documentText, void** outBlock, int* outSize, wchar_t** errorText) noexcept
{
    if (!outBlock || !outSize)
        return static_cast<int>(kErrParameterBad);
    *outBlock = nullptr;
    *outSize = 0;
    return MetadataEdge(errorText, [&] {
        Util::MemStream output;
        XmlToIptc(documentText, output);
        HandOut(output.Bytes(), outBlock, outSize);
    });
}

int FreeIptcBlock(void* block) noexcept
{
    std::free(block);
    return 0;
}

int ReadTiffExif(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    return ReadExifFile(handle, outDoc, errorText);
}

int ReadTiffIptcStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    if (!outDoc)
        return static_cast<int>(kErrParameterBad);
    *outDoc = nullptr;
    // If the call throws, the assignment does not take place and *outDoc keeps the null set above.
    return MetadataEdge(errorText, [&] { *outDoc = TiffIptcToXml(stream); });
}

int ReadTiffIptc(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    OxSDK_PiffStream stream(handle);
    return ReadTiffIptcStream(stream, outDoc, errorText);
}

} // namespace exif

namespace exif {

// Serves both kinds of document: the two handle versions below differ only in the flag they pass.
int ReadPsdStream(Util::Stream& stream, bool exif, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    if (!outDoc)
        return static_cast<int>(kErrParameterBad);
    *outDoc = nullptr;
    return MetadataEdge(errorText, [&] { *outDoc = PsdResourceToXml(stream, exif); });
}

int ReadPsdExif(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    OxSDK_PiffStream stream(handle);
    return ReadPsdStream(stream, true, outDoc, errorText);
}

int ReadPsdIptc(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    OxSDK_PiffStream stream(handle);
    return ReadPsdStream(stream, false, outDoc, errorText);
}

int WritePsdStreams(Util::Stream& input, Util::Stream& output, const MetadataSaveEntry* entries,
                    wchar_t** errorText) noexcept
{
    // Entries go on unchecked, so RewritePsd itself has to deal with a null pointer.
    return MetadataEdge(errorText, [&] { RewritePsd(input, output, entries); });
}

int WritePsdMetadata(PiffHandle* input, PiffHandle* output, MetadataSaveEntry* entries, wchar_t** errorText) noexcept
{
    OxSDK_PiffStream in(input);
    OxSDK_PiffStream out(output);
    return WritePsdStreams(in, out, entries, errorText);
}

int WriteTiffStreams(Util::Stream& input, Util::Stream& output, MetadataSaveEntry* entries,
                     wchar_t** errorText) noexcept
{
    // Null is refused here, whereas the JPEG rewrite takes it as three empty entries.
    if (!entries)
        return static_cast<int>(kErrParameterBad);
    return MetadataEdge(errorText, [&] {
        const MetadataSaveEntry& exifEntry = entries[0];
        // Thrown inside the edge, so it comes back as the result code. A length without data is an
        // error here, while the JPEG rewrite treats it as an empty entry.
        if (exifEntry.length < 0 || (exifEntry.length > 0 && !exifEntry.data))
            throw kErrParameterBad;
        // Keep counts only when the length is 0; with new data the flag is ignored and the block
        // is merged.
        if (exifEntry.length == 0 && exifEntry.keep) {
            MergeTiff(&input, nullptr, &output, true, &entries[1], &entries[2]);
            return;
        }
        // A removed Exif leaves the default block's directory; new Exif is merged in.
        const bool replace = exifEntry.length > 0;
        Util::MemStream exif(replace ? exifEntry.data : kDefaultExifBlock,
                             replace ? size_t(exifEntry.length) : sizeof kDefaultExifBlock);
        // MergeTiff is called in three forms: no Exif stream with true keeps the file's Exif, a
        // stream with true brings new Exif, and the default block with false removes it. The IPTC
        // and XMP entries are passed on as they came.
        MergeTiff(&input, &exif, &output, replace, &entries[1], &entries[2]);
    });
}

int WriteTiffMetadata(PiffHandle* input, PiffHandle* output, MetadataSaveEntry* entries, wchar_t** errorText) noexcept
{
    OxSDK_PiffStream in(input);
    OxSDK_PiffStream out(output);
    return WriteTiffStreams(in, out, entries, errorText);
}

} // namespace exif
