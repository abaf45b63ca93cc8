// XMP in JPEG files past one segment, as part 3 of the XMP standard lays it out: a
// standard packet in an APP1 "http://ns.adobe.com/xap/1.0/" segment that names, in
// xmpNote:HasExtendedXMP, the MD5 of an extended serialization (its 32 upper-case hex
// digits, the GUID), and APP1 "http://ns.adobe.com/xmp/extension/" segments carrying that
// serialization in chunks, each with the GUID, the full length and its offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace exif {

// The APP1 identifiers, closing zero included.
extern const std::string kXmpSegmentId;
extern const std::string kXmpExtensionId;

// The APP1 payloads (identifier first) that carry the packet: one segment when it fits,
// else a standard packet naming the GUID and the extension segments holding the packet
// without its xpacket wrapper. Empty for an empty packet.
std::vector<std::string> JpegXmpPayloads(std::string_view packet);

// The packet the segments hold: the standard packet (the data of every standard segment,
// joined) with the extended serialization's descriptions added to it when the extension
// segments of its GUID hold the whole of it, and the GUID note taken out. The standard
// packet alone when the extension is missing or incomplete.
// extensions are the data of the extension segments (behind their identifier).
std::string JoinJpegXmp(const std::string& standard, const std::vector<std::string>& extensions);

} // namespace exif
