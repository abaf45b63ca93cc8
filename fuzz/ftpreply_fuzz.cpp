// FTP replies read from a memory stream, one after another until the input ends or a
// reply is refused; with the first byte's flag each reply is read as a PASV answer.
#include "FuzzInput.h"

#include "sdk/glue/BaseException.h"
#include "sdk/net/BufferedSocket.h"
#include "sdk/net/FtpClient.h"

#include <algorithm>
#include <cstring>

namespace {

class ReplyStream : public Util::Stream {
public:
    ReplyStream(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    void Write(const void*, size_t) override {}
    size_t Read(void* buffer, size_t count) override
    {
        const size_t taken = std::min({count, m_size - m_at, size_t(509)});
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
    const bool pasv = input.Flag();
    ReplyStream stream(input.Rest(), input.RestSize());
    Util::BufferedSocket buffered(&stream, 1024, true);
    try {
        for (int replies = 0; replies < 64; ++replies) {
            Util::FtpClient::PasvAddress address;
            const int code = Util::FtpClient::readReply(buffered, pasv ? &address : nullptr);
            if (pasv && code == 227)
                fuzz::Check(address.port >= 0 && address.port <= 65535, "a PASV port fits 16 bits");
        }
    } catch (const Util::BaseException&) {
    }
    return 0;
}
