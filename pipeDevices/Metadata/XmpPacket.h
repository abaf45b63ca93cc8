// XMP packets found in any file by their wrapper ("<?xpacket begin=" ... "<?xpacket
// end=" ... "?>") in UTF-8, UTF-16 or UTF-32, without knowing the file's format. The reader
// scans 128 KB windows and hands the first valid packet's text, wrapper included, to a
// document as it is; a TIFF file's scan starts at the offset its XMP tag names.
#pragma once

#include "sdk/OxSDK_MetadataLoader.h"
#include "sdk/glue/Stream.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace exif {

enum class SnipState : uint8_t { NotSeen = 0, Raw = 1, Valid = 2, Partial = 3, Bad = 4 };

// Bit 1 16-bit, bit 2 32-bit, bit 0 little-endian.
enum class XmpCharForm : uint8_t { Utf8 = 0, Utf16Big = 2, Utf16Little = 3, Utf32Big = 4, Utf32Little = 5 };

struct XmpSnip {
    uint64_t offset = 0;
    uint64_t length = 0;
    SnipState state = SnipState::NotSeen;
    bool outOfOrder = false;
    char access = ' ';
    XmpCharForm charForm = XmpCharForm::Utf8;
    int32_t bytesAttr = -1;
    std::string encodingAttr;
};

// Recognises packets in one buffer of a stream. The snips cover the stream without gaps:
// what was scanned is raw input, packets (valid or bad) and, where the buffer ended inside
// a packet, one partial snip from the packet's start to the buffer's end.
class XmpPacketScanner {
public:
    explicit XmpPacketScanner(uint64_t streamLength);

    // Ignored for an empty or null buffer, or one that does not lie inside the stream and
    // inside one snip not yet seen.
    void Scan(const uint8_t* buffer, uint64_t fileOffset, uint64_t length);
    std::vector<XmpSnip> Report() const { return m_snips; }

private:
    std::vector<XmpSnip> m_snips;
};

// The offset held by the last XMP tag (700) of the IFD chain, or 0 when there is none, a
// read fails or the chain comes back to a directory already visited.
uint64_t FindTiffXmpOffset(Util::Stream& stream, bool bigEndian);

// Strict UTF-8 (four-byte sequences included); false for a malformed sequence.
bool DecodeUtf8(std::string_view bytes, std::wstring& out);

// The read of 18 "XMP" loaders: the first valid packet as a document holding its text. No
// packet: 0 and *outDoc null; a 32-bit packet 43; malformed UTF-8 -1 "Invalid UTF8
// multibyte char found".
int ReadXmpPacket(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept;
int ReadXmpPacketStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept;

// The "XMP" encoder: the text as UTF-8 with a closing zero byte that *outSize leaves out;
// 48 when an out-pointer is null. No wrapper is added.
int EncodeXmp(const wchar_t* documentText, const ExifImageInfo* imageInfo, void** outBlock, int* outSize,
              wchar_t** errorText) noexcept;
int FreeXmpBlock(void* block) noexcept;

} // namespace exif
