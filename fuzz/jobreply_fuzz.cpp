// The plug-ins' reply reader (sdk/glue/MessageClient), as the Jobrunner extension reads a
// server's replies: any bytes under small limits, read as messages one after another the way
// a persistent connection delivers them. It fails with Util::BaseException or answers what
// the bytes hold; it never reads past the input or keeps more than the limits allow.
#include "FuzzInput.h"
#include "sdk/glue/MessageClient.h"

#include <string>

namespace {

class BytesInput : public oxsdk::MessageInput {
public:
    BytesInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    int Next() override { return m_at < m_size ? m_data[m_at++] : -1; }
    size_t Read() const { return m_at; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    oxsdk::MessageLimits limits;
    limits.maxLineLength = 1 + input.Byte() % 128;
    limits.maxBlockSize = input.Byte() % 256;
    limits.maxEntries = 1 + input.Byte() % 16;
    limits.maxMessageSize = input.Byte() * 4;
    BytesInput bytes(input.Rest(), input.RestSize());
    for (int message = 0; message < 8 && bytes.Read() < input.RestSize(); ++message) {
        try {
            const oxsdk::MessageReply reply = oxsdk::ReadMessage(bytes, limits);
            fuzz::Check(static_cast<int64_t>(reply.texts.size() + reply.blocks.size()) <= limits.maxEntries,
                        "no more entries than the limit");
            for (const auto& [name, value] : reply.texts) {
                fuzz::Check(static_cast<int64_t>(value.size()) <= limits.maxLineLength, "a value fits its line");
                reply.Integer(name.c_str());
            }
            for (const auto& [name, count] : reply.blocks)
                fuzz::Check(count <= limits.maxBlockSize, "a block within its limit");
        } catch (const Util::BaseException&) {
            break;
        }
    }
    return 0;
}
