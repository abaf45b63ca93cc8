// One download through the plug-ins' network clients, for bench/http_ftp.sh:
//   http_ftp_fetch socket|default|ftp HOST PORT PATH OUTPUT
// socket and default fetch PATH over HTTP with that engine into OUTPUT; ftp fetches it
// with a passive FTP get. Exits 0 when the whole file arrived.
#include "sdk/glue/BaseException.h"
#include "sdk/glue/TextCoding.h"
#include "sdk/net/FtpClient.h"
#include "sdk/net/HttpClient.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

class FileStream : public Util::Stream {
public:
    explicit FileStream(int handle) : m_handle(handle) {}
    void Write(const void* bytes, size_t count) override
    {
        if (::write(m_handle, bytes, count) != static_cast<ssize_t>(count))
            throw Util::BaseException(L"write failed");
    }
    size_t Read(void*, size_t) override { return 0; }

private:
    int m_handle;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s socket|default|ftp HOST PORT PATH OUTPUT\n", argv[0]);
        return 2;
    }
    const std::string engine = argv[1];
    const std::wstring host = oxsdk::FromUtf8(argv[2]);
    const int port = std::atoi(argv[3]);
    const std::wstring path = oxsdk::FromUtf8(argv[4]);
    try {
        if (engine == "ftp") {
            Util::FtpClient client(true);
            client.get(host, port, nullptr, nullptr, oxsdk::FromUtf8(argv[5]), path, nullptr);
            return 0;
        }
        const int handle = ::open(argv[5], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (handle < 0)
            return 1;
        FileStream output(handle);
        Util::HttpClient client;
        client.useWinHttp = engine == "default";
        client.proxyMode = Util::HttpProxyMode::None;
        client.responseStream = &output;
        const bool ok = client.request(host, port, path, Util::kHttpGet) && client.getStatus() == 200;
        ::close(handle);
        return ok ? 0 : 1;
    } catch (const Util::BaseException& e) {
        std::fprintf(stderr, "%ls\n", e.GetMessageText());
        return 1;
    }
}
