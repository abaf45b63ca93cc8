// The one edge of the metadata device: every reader, encoder and writer that the engine
// calls runs its body through MetadataEdge, so results follow the loader rules everywhere.
// A thrown code is the result; a Util::BaseException is -1 with a host copy of its message
// in *errorText; running out of memory is 1; anything else 48.
#pragma once

#include "sdk/OxSDK_MetadataLoader.h"
#include "sdk/OxSDK_MetadataSuite.h"
#include "sdk/glue/Stream.h"

#include <cstddef>

namespace exif {

// Runs body; errorText may be null (the message is then dropped).
template <class Body>
int MetadataEdge(wchar_t** errorText, Body&& body) noexcept;

int CodeOfMetadataException(wchar_t** errorText) noexcept;

template <class Body>
int MetadataEdge(wchar_t** errorText, Body&& body) noexcept
{
    try {
        body();
        return 0;
    } catch (...) {
        return CodeOfMetadataException(errorText);
    }
}

// The Exif block at offset 0 of the stream as a new document in *outDoc; on any failure
// *outDoc is null.
int ReadExifStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept;
// The same over a host file at its start (a TIFF file is an Exif block).
int ReadExifFile(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept;
// The loader record's encode: the document text as an Exif block allocated here, released
// with FreeExifBlock.
int EncodeExif(const wchar_t* documentText, const ExifImageInfo* imageInfo, void** outBlock, int* outSize,
               wchar_t** errorText) noexcept;
int FreeExifBlock(void* block) noexcept;

// An IIM block as a new IPTC document in *outDoc; on any failure *outDoc is null.
int ReadIptcBlock(const void* bytes, size_t size, XmlDocument** outDoc, wchar_t** errorText) noexcept;
// The IPTC loader record's encode: the document text as an IIM block allocated here,
// released with FreeIptcBlock.
int EncodeIptc(const wchar_t* documentText, void** outBlock, int* outSize, wchar_t** errorText) noexcept;
int FreeIptcBlock(void* block) noexcept;

// The TIFF loader records' reads over a host file: Exif is the file read as an Exif block;
// IPTC is IFD0's 33723 or resource 1028 of 34377. A file without IPTC datasets is 0 with
// *outDoc null.
int ReadTiffExif(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept;
int ReadTiffIptc(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept;
// The layered-document ("Layerdeck") loader records' reads: resource 1058 as an Exif
// document, resource 1028 as an IPTC document; without the resource 0 and *outDoc null.
int ReadPsdExif(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept;
int ReadPsdIptc(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept;
int ReadPsdStream(Util::Stream& stream, bool exif, XmlDocument** outDoc, wchar_t** errorText) noexcept;
// The layered-document rewrite: input copied to output with its image resources rebuilt
// from the three entries (Exif, IPTC, XMP).
int WritePsdMetadata(PiffHandle* input, PiffHandle* output, MetadataSaveEntry* entries, wchar_t** errorText) noexcept;
int WritePsdStreams(Util::Stream& input, Util::Stream& output, const MetadataSaveEntry* entries,
                    wchar_t** errorText) noexcept;
// The TIFF rewrite: input merged into output with the three entries (Exif, IPTC, XMP). New
// Exif replaces the file's descriptive Exif; Exif kept keeps it whole; Exif removed leaves
// the file's structural tags and an Exif directory holding only ExifVersion.
int WriteTiffMetadata(PiffHandle* input, PiffHandle* output, MetadataSaveEntry* entries, wchar_t** errorText) noexcept;
int WriteTiffStreams(Util::Stream& input, Util::Stream& output, MetadataSaveEntry* entries,
                     wchar_t** errorText) noexcept;
// The same IPTC read over any stream whose offset 0 is the TIFF header.
int ReadTiffIptcStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept;

} // namespace exif
