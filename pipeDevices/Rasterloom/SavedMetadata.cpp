/*
 * Turns the Exif, IPTC and XMP texts attached to an object or its raster into the binary blocks a
 * save embeds, and cuts such blocks into JPEG marker segments. MetadataToSave looks up each text,
 * hands it to the encoder registered for its kind and stops at the first refusal.
 * JpegMetadataSegments then takes the filled SavedMetadata and keeps its own copies of the bytes.
 * ExifRationals stands apart: it reads numbers straight from the Exif text, whatever SaveMetadata
 * says.
 */
#include "pipeDevices/Rasterloom/SavedMetadata.h"

#include "pipeDevices/Metadata/XmpExtended.h"
#include "sdk/OxSDK_MetadataLoader.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>

namespace rasterloom {

namespace {

constexpr int kApp1 = 0xE1;
constexpr int kApp13 = 0xED;
// A JPEG segment's 16-bit length counts its own two bytes, so 65535 - 2 are left for the payload.
constexpr size_t kMostSegmentBytes = 65533;
constexpr uint16_t kIptcResource = 1028;

// The object's own text wins over the raster's. A null holder or an empty text falls through to
// the next, and null means neither has one. The text is borrowed: callers here read it and do not
// free it.
const wchar_t* Document(PipeObj* object, Raster* raster, const wchar_t* kind)
{
    for (PipeObj* holder : {object, oxsdk::AsPipeObj(raster)}) {
        if (!holder)
            continue;
        auto* text = static_cast<const wchar_t*>(oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetAttachment, nullptr,
                                                                     static_cast<const PipeObj*>(holder), kind));
        if (text && *text)
            return text;
    }
    return nullptr;
}

// The document's ColorSpace (1 sRGB, else uncalibrated), which the encoder takes from the
// image facts rather than the document; 0 when it names none.
uint32_t DocumentColorSpace(const wchar_t* document)
{
    const wchar_t* at = std::wcsstr(document, L"<ColorSpace>");
    if (!at)
        return 0;
    const unsigned long value = std::wcstoul(at + std::wcslen(L"<ColorSpace>"), nullptr, 10);
    // Text without a number parses as 0 and so counts as naming none; a value of 2 becomes 65535.
    return value == 1 ? 1 : value == 0 ? 0 : 65535;
}

// Runs the kind's encoder: 0, or the code of its refusal, set in the context.
int Encode(PipeContext* context, const wchar_t* kind, const wchar_t* format, const wchar_t* document,
           const ExifImageInfo* facts, std::vector<uint8_t>& out)
{
    MetadataLoaderRecord* loader = oxsdk::CallForValue(&OxSDK_MetadataLoaderSuite::Find, nullptr, kind, format);
    // With no usable encoder the save goes on without this block: out stays empty and the result
    // is success. The size is tested before encode is read, since a smaller record may not reach
    // that field.
    if (!loader || loader->size < sizeof(MetadataLoaderRecord) || !loader->encode)
        return kErrNone;
    void* data = nullptr;
    int size = 0;
    wchar_t* error = nullptr;
    const int code = loader->encode(document, facts, &data, &size, &error);
    if (code == kErrNone && data && size > 0)
        out.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    // Freed whatever the code was, as an encoder may hand back a block along with a failure. The
    // bytes wanted are already copied into out.
    if (data && loader->freeBlock)
        loader->freeBlock(data);
    // The error text must be passed on before it is freed below. A code of -1 is reported as
    // kErrOther.
    const int result =
        code == kErrNone ? code : oxsdk::SetContextError(context, code == -1 ? int(kErrOther) : code, error);
    oxsdk::FreeHostMemory(error);
    return result;
}

} // namespace

int MetadataToSave(PipeContext* context, Raster* raster, const wchar_t* format, SavedMetadata& out)
{
    // Only a SaveMetadata that is present and false turns metadata off; leaving it out means
    // saving. When a later encoder refuses, out may already hold the earlier blocks, so use it
    // only after kErrNone.
    if (oxsdk::CallForValue(&OxSDK_PipeCmdSuite::HasParam, uint8_t(0), context->params, L"SaveMetadata") &&
        !oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t(1), context->params, L"SaveMetadata"))
        return kErrNone;
    PipeObj* object = context->target;
    if (const wchar_t* exif = Document(object, raster, L"Exif")) {
        // What the pixels now say: their size, resolution and colour components.
        ExifImageInfo facts{};
        facts.size = sizeof facts;
        int width = 0, height = 0;
        oxsdk::CallForValue(&OxSDK_RasterSuite::GetSize, 0, static_cast<const PipeObj*>(oxsdk::AsPipeObj(raster)),
                            &width, &height);
        // A TIFF's own tags carry its size and resolution: its Exif names the pixel sizes only
        // where the document did.
        const bool tiff = std::wcscmp(format, L"TIFF") == 0;
        if (!tiff || std::wcsstr(exif, L"<PixelXDimension>")) {
            // Clamped first, because a negative size would turn into a huge unsigned one.
            facts.pixelWidth = uint32_t(std::max(width, 0));
            facts.pixelHeight = uint32_t(std::max(height, 0));
        }
        // The resolution only where the document names one: a picture's default is no fact.
        if (!tiff && std::wcsstr(exif, L"<XResolution>"))
            oxsdk::CallVoid(&OxSDK_RasterSuite::GetResolution, raster, &facts.xResolution, &facts.yResolution);
        const int model = oxsdk::CallForValue(&OxSDK_RasterSuite::GetColorModel, 0, raster);
        const bool colour = model == kColorModelRGB;
        const bool components = !tiff || std::wcsstr(exif, L"<ComponentsConfiguration>");
        // An RGB raster gives 1 for JPEG and 2 for PNG; for TIFF it gives 2 only if the document
        // has the element, else 0. Other colour models give 0.
        facts.componentsConfiguration = colour && components ? (std::wcscmp(format, L"JPEG") == 0 ? 1 : 2) : 0;
        facts.colorSpace = DocumentColorSpace(exif);
        facts.littleEndian = 1;
        // An Exif block is the same in every format; the JPEG record makes it.
        if (int code = Encode(context, L"Exif", L"JPEG", exif, &facts, out.exif))
            return code;
    }
    const wchar_t* iptc = std::wcscmp(format, L"PNG") != 0 ? Document(object, raster, L"IPTC") : nullptr;
    if (iptc) {
        if (int code = Encode(context, L"IPTC", format, iptc, nullptr, out.iptc))
            return code;
    }
    if (const wchar_t* xmp = Document(object, raster, L"XMP")) {
        std::vector<uint8_t> packet;
        if (int code = Encode(context, L"XMP", format, xmp, nullptr, packet))
            return code;
        out.xmp.assign(packet.begin(), packet.end());
    }
    return kErrNone;
}

std::vector<float> ExifRationals(PipeContext* context, Raster* raster, const wchar_t* element)
{
    std::vector<float> values;
    const wchar_t* exif = Document(context->target, raster, L"Exif");
    if (!exif)
        return values;
    // The tag must match exactly, so an element written with attributes is not found. At most 16
    // values are read.
    const std::wstring open = L"<" + std::wstring(element) + L">", close = L"</" + std::wstring(element) + L">";
    const wchar_t* at = std::wcsstr(exif, open.c_str());
    const wchar_t* end = at ? std::wcsstr(at, close.c_str()) : nullptr;
    if (!end)
        return values;
    // One value as the element's text, or one "element" child each: "numerator/denominator".
    for (const wchar_t* p = at + open.size(); p < end && values.size() < 16;) {
        // Jumps over whole tags, so digits inside a tag name are not taken for values.
        while (p && p < end && !std::iswdigit(*p))
            p = *p == L'<' ? std::wcschr(p, L'>') : p + 1;
        if (!p || p >= end)
            break;
        wchar_t* after = nullptr;
        const double numerator = std::wcstod(p, &after);
        double denominator = 1;
        if (*after == L'/')
            denominator = std::wcstod(after + 1, &after);
        // One bad fraction drops the whole list, so callers never get a shortened one. "3/x" ends
        // here too, as its denominator reads as 0. A good "313/1000" gives 0.313, and a plain "5"
        // keeps the denominator 1.
        if (after == p || denominator == 0)
            return {};
        values.push_back(float(numerator / denominator));
        p = after;
    }
    return values;
}

JpegMetadataSegments::JpegMetadataSegments(const SavedMetadata& metadata)
{
    // The identifier holds one zero and add appends another, which makes the six bytes "Exif", 0,
    // 0 that Exif readers expect.
    add(kApp1, std::string("Exif\0", 5), metadata.exif.data(), metadata.exif.size());
    for (const std::string& payload : exif::JpegXmpPayloads(metadata.xmp)) {
        // These payloads are stored as they come, without add, which would put another identifier
        // in front.
        m_segments.push_back({kApp1, nullptr, uint32_t(payload.size())});
        m_payloads.emplace_back(payload.begin(), payload.end());
    }
    // The bound keeps the length within its 32-bit field, with room for the header and padding.
    if (!metadata.iptc.empty() && metadata.iptc.size() < UINT32_MAX - 16) {
        // One image resource, "8BIM" 1028 with an empty name, padded to an even length.
        const uint32_t size = uint32_t(metadata.iptc.size());
        // For 5 bytes of IPTC the length field says 5, not counting the padding: 12 header bytes,
        // 5 of data and 1 zero make 18.
        std::vector<uint8_t> resources = {'8',
                                          'B',
                                          'I',
                                          'M',
                                          uint8_t(kIptcResource >> 8),
                                          uint8_t(kIptcResource & 0xFF),
                                          0,
                                          0,
                                          uint8_t(size >> 24),
                                          uint8_t(size >> 16),
                                          uint8_t(size >> 8),
                                          uint8_t(size)};
        resources.insert(resources.end(), metadata.iptc.begin(), metadata.iptc.end());
        if (size & 1)
            resources.push_back(0);
        add(kApp13, "Photoshop 3.0", resources.data(), resources.size());
    }
    // Both lists grow in step, so segment i belongs to payload i. The pointers are set once the
    // lists are complete and hold only as long as this object's payloads do.
    for (size_t i = 0; i < m_payloads.size(); ++i)
        m_segments[i].data = m_payloads[i].data();
}

// Split into segments of at most 65,533 bytes, each repeating the identifier (and its
// closing zero), as the metadata device splits a block.
void JpegMetadataSegments::add(int marker, const std::string& identifier, const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    // For Exif this is 65533 - 5 - 1 = 65527, so a block of 70,000 bytes becomes chunks of 65,527
    // and 4,473.
    const size_t room = kMostSegmentBytes - identifier.size() - 1;
    for (size_t at = 0; at < size; at += room) {
        const size_t chunk = std::min(room, size - at);
        std::vector<uint8_t> payload(identifier.begin(), identifier.end());
        payload.push_back(0);
        payload.insert(payload.end(), data + at, data + at + chunk);
        m_segments.push_back({marker, nullptr, uint32_t(payload.size())});
        m_payloads.push_back(std::move(payload));
    }
}

} // namespace rasterloom
