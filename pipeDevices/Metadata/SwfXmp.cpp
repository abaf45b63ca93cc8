#include "pipeDevices/Metadata/SwfXmp.h"

#include "pipeDevices/Metadata/ExifDirectories.h"
#include "pipeDevices/Metadata/ExifXml.h"
#include "pipeDevices/Metadata/MetadataEdge.h"
#include "pipeDevices/Metadata/XmpPacket.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/glue/PiffStream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace exif {

namespace {

constexpr uint16_t kTagEnd = 0;
constexpr uint16_t kTagMetadata = 77;
constexpr size_t kInputBlock = 1024;
constexpr size_t kOutputBlock = 65536;

// The body behind the 8-byte header, read forward only; every read is bounded by what the
// body can hold (the file's rest, or the inflated length the header declares).
class SwfBody {
public:
    virtual ~SwfBody() = default;
    virtual size_t Read(uint8_t* bytes, size_t count) = 0;
    // Skips count bytes; false when the body ends first.
    virtual bool Skip(uint64_t count) = 0;
    // The most bytes a read from here can still give.
    virtual uint64_t Left() const = 0;
};

class PlainBody final : public SwfBody {
public:
    PlainBody(Util::Stream& stream, uint64_t size) : m_stream(stream), m_left(size) {}
    size_t Read(uint8_t* bytes, size_t count) override
    {
        const size_t got = m_stream.Read(bytes, static_cast<size_t>(std::min<uint64_t>(count, m_left)));
        m_left -= got;
        return got;
    }
    bool Skip(uint64_t count) override
    {
        if (count > m_left)
            return false;
        if (count && m_stream.Seek(static_cast<int64_t>(count), 1) < 0)
            return false;
        m_left -= count;
        return true;
    }
    uint64_t Left() const override { return m_left; }

private:
    Util::Stream& m_stream;
    uint64_t m_left;
};

class InflatedBody final : public SwfBody {
public:
    InflatedBody(Util::Stream& stream, uint64_t declared) : m_stream(stream), m_limit(declared)
    {
        std::memset(&m_z, 0, sizeof m_z);
        if (inflateInit2(&m_z, 15) != Z_OK)
            throw kErrInsufficientMemory;
        m_output.resize(kOutputBlock);
    }
    ~InflatedBody() override { inflateEnd(&m_z); }

    size_t Read(uint8_t* bytes, size_t count) override
    {
        size_t got = 0;
        while (got < count) {
            if (m_at == m_filled && !Fill())
                break;
            const size_t take = std::min(count - got, m_filled - m_at);
            std::memcpy(bytes + got, m_output.data() + m_at, take);
            m_at += take;
            got += take;
        }
        return got;
    }
    bool Skip(uint64_t count) override
    {
        while (count > 0) {
            if (m_at == m_filled && !Fill())
                return false;
            const size_t take = static_cast<size_t>(std::min<uint64_t>(count, m_filled - m_at));
            m_at += take;
            count -= take;
        }
        return true;
    }
    uint64_t Left() const override { return m_limit - m_produced + (m_filled - m_at); }

private:
    // One more block of output; false at the end of the stream. A damaged stream, one cut
    // short and one that inflates past the declared length are 6.
    bool Fill()
    {
        m_at = m_filled = 0;
        while (m_filled == 0) {
            if (m_ended)
                return false;
            if (m_z.avail_in == 0) {
                const size_t got = m_stream.Read(m_input, kInputBlock);
                if (got == 0)
                    throw kErrFileMangled;
                m_z.next_in = m_input;
                m_z.avail_in = static_cast<uInt>(got);
            }
            m_z.next_out = m_output.data();
            m_z.avail_out = static_cast<uInt>(m_output.size());
            const int result = inflate(&m_z, Z_SYNC_FLUSH);
            if (result == Z_STREAM_END)
                m_ended = true;
            else if (result != Z_OK)
                throw kErrFileMangled;
            m_filled = m_output.size() - m_z.avail_out;
            m_produced += m_filled;
            if (m_produced > m_limit)
                throw kErrFileMangled;
        }
        return true;
    }

    Util::Stream& m_stream;
    z_stream m_z;
    uint8_t m_input[kInputBlock];
    std::vector<uint8_t> m_output;
    size_t m_at = 0, m_filled = 0;
    uint64_t m_produced = 0;
    uint64_t m_limit;
    bool m_ended = false;
};

// A Metadata tag's text is an XMP packet: far beyond any real one, a file is refused.
constexpr size_t kMaxMetadataTag = size_t{64} << 20;

bool ReadLE(SwfBody& body, uint32_t& value, size_t count)
{
    uint8_t bytes[4] = {};
    if (body.Read(bytes, count) != count)
        return false;
    value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (uint32_t(bytes[3]) << 24);
    return true;
}

// The first Metadata tag's text, or nothing at the End tag.
void WalkTags(SwfBody& body, XmlDocument** outDoc)
{
    uint8_t first = 0;
    if (body.Read(&first, 1) != 1)
        throw kErrFileMangled;
    if (!body.Skip((((first >> 3) * 4u + 12) >> 3) + 3))
        throw kErrFileMangled;
    for (;;) {
        uint32_t header = 0;
        if (!ReadLE(body, header, 2))
            throw kErrFileMangled;
        const uint16_t type = static_cast<uint16_t>(header >> 6);
        uint64_t length = header & 0x3F;
        if (length == 0x3F) {
            uint32_t longLength = 0;
            if (!ReadLE(body, longLength, 4))
                throw kErrFileMangled;
            length = longLength;
        }
        if (type == kTagEnd)
            return;
        if (type == kTagMetadata) {
            // A tag that claims more than the body holds gives the bytes there are. They are
            // taken as they arrive: a compressed body's declared length is only the file's
            // claim, and a few bytes of zlib can declare gigabytes.
            std::vector<uint8_t> bytes;
            for (uint64_t wanted = std::min(length, body.Left()); wanted > 0;) {
                if (bytes.size() >= kMaxMetadataTag)
                    throw kErrFileMangled;
                const size_t step = static_cast<size_t>(std::min<uint64_t>(wanted, 1 << 16));
                const size_t at = bytes.size();
                bytes.resize(at + step);
                const size_t got = body.Read(bytes.data() + at, step);
                bytes.resize(at + got);
                if (got < step)
                    break;
                wanted -= got;
            }
            const auto zero = std::find(bytes.begin(), bytes.end(), uint8_t(0));
            std::wstring text;
            if (!DecodeUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), zero - bytes.begin()), text))
                text.clear();
            XmlDocumentHolder doc;
            if (int code = XmlSuite().SetText(doc.get(), text.c_str()))
                throw code;
            *outDoc = doc.release();
            return;
        }
        if (!body.Skip(length))
            throw kErrFileMangled;
    }
}

} // namespace

int ReadSwfXmpStream(Util::Stream& stream, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    if (!outDoc)
        return static_cast<int>(kErrParameterBad);
    *outDoc = nullptr;
    return MetadataEdge(errorText, [&] {
        uint8_t header[8];
        if (stream.Seek(0, 0) < 0 || stream.Read(header, 8) != 8)
            throw kErrFileMangled;
        if (header[1] != 'W' || header[2] != 'S')
            throw kErrFileTypeWrong;
        const int64_t size = DataSizeOf(stream);
        if (header[0] == 'C') {
            const uint32_t declared = header[4] | (header[5] << 8) | (header[6] << 16) | (uint32_t(header[7]) << 24);
            InflatedBody body(stream, declared > 8 ? declared - 8 : 0);
            WalkTags(body, outDoc);
        } else {
            PlainBody body(stream, size > 8 ? static_cast<uint64_t>(size - 8) : 0);
            WalkTags(body, outDoc);
        }
    });
}

int ReadSwfXmp(PiffHandle* handle, XmlDocument** outDoc, wchar_t** errorText) noexcept
{
    OxSDK_PiffStream stream(handle);
    return ReadSwfXmpStream(stream, outDoc, errorText);
}

} // namespace exif
