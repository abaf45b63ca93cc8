// Image-resource blocks, the section of layered documents that also travels inside JPEG
// APP13 segments and TIFF tag 34377: "8BIM" (or another signature), a 16-bit id, an even
// padded Pascal name, a 32-bit size and the data padded to even, all big-endian.
#pragma once

#include "sdk/OxSDK_EngineSuites.h"
#include "sdk/OxSDK_MetadataSuite.h"

#include <cstdint>
#include <vector>

namespace exif {

constexpr uint16_t kResourceIptc = 1028;
constexpr uint16_t kResourceExif = 1058;
constexpr uint16_t kResourceXmp = 1060;
// The MD5 of the IPTC block as its writer left it: readers compare it to tell whether
// another program changed the IPTC since.
constexpr uint16_t kResourceIptcDigest = 1061;

// Called per block with its id, its 4-byte signature, its data size rounded up to even and
// its data; false stops the walk.
using ImageResourceVisitor = bool (*)(uint16_t id, const uint8_t* signature, uint32_t paddedSize, const uint8_t* data,
                                      void* context);

// Walks the blocks of a section; a block whose name, size or padded data runs past the
// section throws error 4 before the visitor sees it.
void ForEachImageResource(const uint8_t* data, uint32_t length, ImageResourceVisitor visitor, void* context);

// The readers' visitors: context is an XmlDocument** that receives the document made from
// the first non-empty "8BIM" block 1028 (IPTC) or 1058 (Exif), which ends the walk.
bool OnIptcResource(uint16_t id, const uint8_t* signature, uint32_t paddedSize, const uint8_t* data, void* context);
bool OnExifResource(uint16_t id, const uint8_t* signature, uint32_t paddedSize, const uint8_t* data, void* context);

// Whether the section, walked as far as it reads, has an "8BIM" block of the id.
bool HasImageResource(const uint8_t* data, uint32_t length, uint16_t id);

// The section's IPTC digest blocks (1061) made the MD5 of the IPTC bytes, or dropped when
// iptc is null; a section without one is left alone.
void SetIptcDigest(std::vector<uint8_t>& section, const uint8_t* iptc, size_t size);

// A new section from an old one: an entry with data replaces its resource (IPTC 1028 and
// XMP 1060 go first, a new Exif takes the place of the first "8BIM" 1058 or goes last),
// length 0 with keep keeps the file's blocks, anything else (a null entry included) drops
// them. Every other block, whatever its signature, is copied byte for byte in its order. An
// IPTC digest follows the new IPTC block, or goes with a removed one.
std::vector<uint8_t> BuildImageResources(const uint8_t* old, uint32_t oldLength, const MetadataSaveEntry* exif,
                                         const MetadataSaveEntry* iptc, const MetadataSaveEntry* xmp);

} // namespace exif
