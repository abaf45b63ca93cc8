// The HTTP socket engine reading an answer from a memory stream: status line, headers,
// chunked and plain bodies. The first byte picks the method; the rest is the answer.
#include "FuzzInput.h"

#include "sdk/glue/BaseException.h"
#include "sdk/net/BufferedSocket.h"
#include "sdk/net/HttpClient.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Swallows the request and hands out the answer.
class AnswerStream : public Util::Stream {
public:
    AnswerStream(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    void Write(const void*, size_t) override {}
    size_t Read(void* buffer, size_t count) override
    {
        // Small reads, so line and chunk ends fall across buffer refills.
        const size_t taken = std::min({count, m_size - m_at, size_t(977)});
        std::memcpy(buffer, m_data + m_at, taken);
        m_at += taken;
        return taken;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const int method = input.Byte() % 4; // GET, HEAD, PUT, POST
    AnswerStream stream(input.Rest(), input.RestSize());
    Util::BufferedSocket buffered(&stream, 4096);
    Util::HttpClient client;
    client.maxBodySize = 1 << 20;
    try {
        client.requestOnStream(buffered, 0, L"fuzz.example", 80, L"/path", method);
    } catch (const Util::BaseException&) {
    }
    size_t length = 0;
    if (client.getBody(&length))
        fuzz::Check(length <= input.RestSize(), "the body holds no more than the answer");
    return 0;
}
