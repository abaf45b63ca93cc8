/*
 * Runs one GET and delivers it either to a file or to a byte vector. GetRequest builds the request
 * and RunGuarded passes it with a sink to the engine. A sink refuses a reply by throwing an int,
 * which comes back as the result code. FileSink needs Headers before Body, since its total starts
 * at 0 and bounds the pieces. DownloadFile checks the counts afterwards, and only then does the
 * part file take the target's name.
 */
#include "Installers/Fetchwell/Download.h"

#include "Installers/Fetchwell/IndirectReply.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/TextCoding.h"
#include "sdk/net/HttpEngine.h"
#include "sdk/net/NetException.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fetchwell {

namespace {

// Thrown by a sink that has what it wants: not an error.
constexpr int kCutHere = -1000;

// The announced length from a raw header block, or -1.
int64_t ContentLength(const std::string& block)
{
    size_t at = 0;
    while (at < block.size()) {
        size_t end = block.find('\n', at);
        if (end == std::string::npos)
            end = block.size();
        const std::string line = block.substr(at, end - at);
        at = end + 1;
        constexpr char kName[] = "content-length:";
        // Header names compare without regard to case. A line with nothing after the colon is
        // skipped like a foreign one.
        if (line.size() <= sizeof kName - 1 || strncasecmp(line.c_str(), kName, sizeof kName - 1) != 0)
            continue;
        const char* digits = line.c_str() + sizeof kName - 1;
        while (*digits == ' ' || *digits == '\t')
            ++digits;
        char* stop = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old value would
        // make a good length look bad.
        errno = 0;
        const long long value = strtoll(digits, &stop, 10);
        // The first matching header decides. "Content-Length: 120\r" gives 120, while "-5", "12,
        // 12", no digits or an overflow give -1.
        if (stop == digits || errno != 0 || value < 0 || (*stop != '\r' && *stop != '\0'))
            return -1;
        return value;
    }
    return -1;
}

Util::HttpEngineRequest GetRequest(const std::string& url, const std::string& caFile, int32_t timeoutMs,
                                   const char* agent = kAgent)
{
    Util::HttpEngineRequest request;
    request.url = url;
    request.verb = "GET";
    request.headers = {"Cache-Control: no-cache", std::string("User-Agent: ") + agent};
    request.timeoutMs = timeoutMs;
    request.caFile = caFile;
    request.followRedirects = true;
    return request;
}

void PrintMessage(const Util::BaseException& e)
{
    std::string text = oxsdk::ToUtf8(e.GetMessageText());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    fprintf(stderr, "%s\n", text.c_str());
}

// Runs a request, turning what it throws into the download's codes.
template <class Sink>
int RunGuarded(const Util::HttpEngineRequest& request, Sink& sink)
{
    // The sinks throw plain ints, so their codes pass through unchanged and without a message.
    // ConnectException has to be caught before BaseException, or a failed connection would be
    // reported as a broken transfer.
    try {
        Util::RunHttpEngine(request, sink);
        return 0;
    } catch (int code) {
        return code;
    } catch (const Util::ConnectException& e) {
        PrintMessage(e);
        return kErrCannotConnect;
    } catch (const Util::BaseException& e) {
        PrintMessage(e);
        return kErrBrokenTransfer;
    } catch (...) {
        return kErrBrokenTransfer;
    }
}

class FileSink : public Util::HttpEngineSink {
public:
    FileSink(int file, uint64_t maxBytes, const ProgressSink& progress)
        : m_file(file), m_maxBytes(maxBytes), m_progress(progress)
    {
    }

    void Headers(int32_t status, const std::string& block) override
    {
        if (status != 200)
            throw kErrCannotConnect;
        const int64_t length = ContentLength(block);
        if (length < 0)
            throw kErrHeaderNotFound;
        m_total = static_cast<uint64_t>(length);
        // A length equal to the limit is accepted. Throwing here ends the download before any of
        // the body is written.
        if (m_total > m_maxBytes) {
            fprintf(stderr, "The download announces %llu bytes, more than the limit of %llu\n",
                    static_cast<unsigned long long>(m_total), static_cast<unsigned long long>(m_maxBytes));
            throw kErrBrokenTransfer;
        }
    }

    // Not a byte past the announced length (a chunked body may announce one and send
    // more).
    void Body(const uint8_t* data, size_t length) override
    {
        // m_received never exceeds m_total, so the unsigned subtraction cannot wrap. With 100
        // announced and 90 received, a piece of 11 bytes is refused whole, none of it written.
        if (length > m_total - m_received) {
            fprintf(stderr, "The download is longer than its announced %llu bytes\n",
                    static_cast<unsigned long long>(m_total));
            throw kErrBrokenTransfer;
        }
        while (length > 0) {
            // write may take fewer bytes than asked, so the loop goes on from where it stopped. A
            // return of 0 counts as a fault, otherwise the loop could spin for ever.
            const ssize_t written = write(m_file, data, length);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                throw kErrWriteFault;
            data += written;
            length -= static_cast<size_t>(written);
            m_received += static_cast<uint64_t>(written);
        }
        // An empty function is allowed and means no progress reports.
        if (m_progress)
            m_progress(m_received, m_total);
    }

    uint64_t received() const { return m_received; }
    uint64_t total() const { return m_total; }

private:
    int m_file;
    uint64_t m_maxBytes;
    // Only a reference: the function must outlive the sink, as DownloadFile's parameter does.
    const ProgressSink& m_progress;
    uint64_t m_received = 0;
    uint64_t m_total = 0;
};

class MemorySink : public Util::HttpEngineSink {
public:
    MemorySink(size_t limit, int overflowCode, std::vector<uint8_t>& bytes)
        : m_limit(limit), m_overflowCode(overflowCode), m_bytes(bytes)
    {
    }

    void Headers(int32_t status, const std::string&) override
    {
        if (status != 200)
            throw kErrBadNetResponse;
    }

    // A piece that no longer fits ends the reading; the reply is cut there.
    void Body(const uint8_t* data, size_t length) override
    {
        if (m_bytes.size() + length > m_limit) {
            if (m_overflowCode != 0) {
                // With an overflow code the caller gets no partial reply. Without one, the pieces
                // that fitted stay in m_bytes and FetchSmall reports success.
                m_bytes.clear();
                throw m_overflowCode;
            }
            // Nothing more is read: the transfer stops here.
            throw kCutHere;
        }
        m_bytes.insert(m_bytes.end(), data, data + length);
    }

private:
    size_t m_limit;
    int m_overflowCode;
    std::vector<uint8_t>& m_bytes;
};

} // namespace

std::string MakeUrl(const std::string& host, const std::string& path, bool https)
{
    return std::string(https ? "https://" : "http://") + host + path;
}

bool MakeParentFolders(const std::string& path)
{
    // The search starts at 1 so that the root slash does not yield an empty folder name. For
    // "/a/b/c.bin" it makes "/a" and "/a/b"; the last component is left alone.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

int DownloadFile(const DownloadRequest& request, const ProgressSink& progress)
{
    if (!MakeParentFolders(request.target))
        return kErrWriteFault;
    // The part file lies beside the target, so the rename stays within one folder and replaces the
    // target in one step.
    const std::string part = request.target + ".part";
    // O_TRUNC drops what an earlier broken run left behind, and O_NOFOLLOW makes the open fail if
    // the part name is a symbolic link.
    const int file = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0)
        return kErrWriteFault;
    FileSink sink(file, request.maxBytes, progress);
    Util::HttpEngineRequest get = GetRequest(request.url, request.caFile, request.timeoutMs);
    get.totalTimeoutMs = request.totalTimeoutMs;
    int result = RunGuarded(get, sink);
    // Catches a body that ended early; Body has already ruled out one that is too long.
    if (result == 0 && sink.received() != sink.total())
        result = kErrBrokenTransfer;
    // close stands first in the condition so that it runs after a failed transfer too. It can
    // report a late write error, so it must come before the rename; an earlier code is kept.
    if (close(file) != 0 && result == 0)
        result = kErrWriteFault;
    if (result == 0 && rename(part.c_str(), request.target.c_str()) != 0)
        result = kErrWriteFault;
    // Also reached when the rename failed. The old target, if there was one, is still in place.
    if (result != 0)
        unlink(part.c_str());
    return result;
}

int FetchSmall(const std::string& url, const std::string& caFile, size_t limit, std::vector<uint8_t>& reply,
               int32_t timeoutMs, int overflowCode, const char* agent)
{
    reply.clear();
    MemorySink sink(limit, overflowCode, reply);
    // A small answer has no business taking longer than a few stall periods.
    Util::HttpEngineRequest get = GetRequest(url, caFile, timeoutMs, agent);
    // The default 30000 ms gives 120000 ms in all; any negative timeout is passed on as -1 rather
    // than multiplied.
    get.totalTimeoutMs = timeoutMs < 0 ? -1 : 4 * timeoutMs;
    const int code = RunGuarded(get, sink);
    return code == kCutHere ? 0 : code;
}

int FetchIndirectTarget(const std::string& host, const std::string& path, bool https, const std::string& caFile,
                        std::vector<uint8_t>& reply)
{
    return FetchSmall(MakeUrl(host, path, https), caFile, kMaxIndirectReply, reply);
}

std::string ProgressText(uint64_t received, uint64_t total, const std::string& title)
{
    constexpr uint64_t kMiB = 1048576;
    char text[64];
    // The division rounds down, so 1,572,864 bytes show as 1 MB. The numbers take at most 14
    // digits each, which fits the buffer; the title is appended outside it and may have any
    // length.
    snprintf(text, sizeof text, "Downloaded %llu MB of %llu MB of ", static_cast<unsigned long long>(received / kMiB),
             static_cast<unsigned long long>(total / kMiB));
    return text + title;
}

} // namespace fetchwell
