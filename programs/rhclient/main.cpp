// rhclient: talks to a running request server.
//   rhclient [-H host] [-P port] URL [-F name=file]... [-h 'Name: value']... [-o file]
//   rhclient [-H host] [-P port] URL URL...
//   rhclient [-H host] [-P port] ping | status | get PATH [-b batch] [-O offset] [-o file]
//   rhclient [-H host] [-P port] send COMMAND [name=value]... [-o file]
// A request prints its "ResponsePath" or writes its "ResponseData" to -o (else standard
// output); with -o, a path's bytes are fetched through GetFile, and an answer of neither
// writes nothing and exits 1. An error goes to standard error and the exit code is 1.
// Usage errors exit 2.
// -n N -w W (requests only) sends the request W + N times over one persistent connection
// and prints the median and 90th percentile round trip of the last N on standard error.
// Several URLs are sent in turn over one persistent connection, each answer shown as one
// request's; the first error answer ends the run.
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"

#include <algorithm>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Command-line client that turns its arguments into messages for a server and its reply into
// output and an exit code. main fills one Options through ParseArguments, then hands it unchanged
// to the function for the chosen command. Each of those opens a connection with Connect, writes a
// message with MessageSource, calls End on it, and only then reads the answer through ReadReply.
// Request goes further: it can keep one connection for many messages, and can call FetchFile for
// the bytes behind a path. Failures come back as return codes or as Util::BaseException, which
// main prints.
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 1;

struct Options {
    std::string host = "127.0.0.1";
    int port = 9877;
    std::string command;                                     // a URL, or ping, status, get, send
    std::vector<std::string> moreUrls;                       // the URLs after the first
    std::string path;                                        // get; send: the message name
    std::vector<std::pair<std::string, std::string>> fields; // send
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> headers;
    // Empty means standard output in WriteBytes; ShowRequestReply also reads it as "no file is
    // wanted", which makes an answer without bytes acceptable.
    std::string output;
    std::string batch;
    // Kept as text and sent as typed; when empty, FetchFile leaves the parameter out of the
    // message.
    std::string offset;
    // Zero or less means no timing run. warmUp counts only when this is positive.
    int repeat = 0;
    int warmUp = 0;
};

// The caller picks the stream: standard output when help was asked for, standard error when the
// arguments were refused.
void Usage(FILE* stream)
{
    std::fprintf(stream, "usage: rhclient [-H host] [-P port] URL [-F name=file]... [-h 'Name: value']... [-o file] "
                         "[-n count [-w warmup]]\n"
                         "       rhclient [-H host] [-P port] URL URL... [-h 'Name: value']...\n"
                         "       rhclient [-H host] [-P port] ping | status | get PATH [-b batch] [-O offset] "
                         "[-o file]\n"
                         "       rhclient [-H host] [-P port] send COMMAND [name=value]... [-o file]\n"
                         "       rhclient --help\n"
                         "-H host     the server's host (default 127.0.0.1)\n"
                         "-P port     the server's port (default 9877)\n"
                         "-F name=file  sends the file as a request's file parameter\n"
                         "-h 'Name: value'  sends an HTTP header line with the request\n"
                         "-o file     writes the answer's bytes there (else standard output)\n"
                         "URL URL...  sends each request in turn over one connection\n"
                         "-n count    sends the request count times more over one connection, then\n"
                         "            prints the median and 90th percentile round trips\n"
                         "-w warmup   that many untimed requests first\n"
                         "-b batch    the batch id of get\n"
                         "-O offset   get: the byte offset to read from\n");
}

// "--help" anywhere, or "-h" alone (with a value "-h" is a header line).
bool HelpRequested(int argc, char** argv)
{
    // This looks at every argument, also one that would be an option's value, so "-o --help"
    // prints the help.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0)
            return true;
    }
    return argc == 2 && std::strcmp(argv[1], "-h") == 0;
}

std::wstring Wide(const std::string& text) { return CuUtf8ToWideString(text); }

bool IsRequest(const std::string& command)
{
    // A request is whatever is not one of the four exact, case-sensitive words, so a new command
    // word must be added here as well as in main, or it will be sent as a URL.
    return command != "ping" && command != "status" && command != "get" && command != "send";
}

// Fills options from left to right and returns false for a usage error. The first argument that is
// no option becomes the command, and what later ones mean depends on it. "get a.pdf -O 100" gives
// command "get", path "a.pdf" and offset "100".
bool ParseArguments(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        // Only a dash and one letter make an option, and each takes a value. A longer word such as
        // "--x" falls through to the positional branches.
        if (arg.size() == 2 && arg[0] == '-') {
            if (!hasValue)
                return false;
            // Steps over the value, so it is not read again as an argument; it may itself begin
            // with a dash.
            const std::string value = argv[++i];
            switch (arg[1]) {
            case 'H':
                options.host = value;
                break;
            case 'P':
                // Text that is no number gives 0, which the range check after the loop refuses.
                options.port = std::atoi(value.c_str());
                break;
            case 'o':
                options.output = value;
                break;
            case 'h':
                options.headers.push_back(value);
                break;
            case 'b':
                options.batch = value;
                break;
            case 'O':
                options.offset = value;
                break;
            case 'n':
                options.repeat = std::atoi(value.c_str());
                break;
            case 'w':
                options.warmUp = std::atoi(value.c_str());
                break;
            case 'F': {
                // Splits at the first '=', so "doc=/tmp/a=b.pdf" gives the name "doc" and the path
                // "/tmp/a=b.pdf". An empty name is refused.
                const size_t equals = value.find('=');
                if (equals == std::string::npos || equals == 0)
                    return false;
                options.files.emplace_back(value.substr(0, equals), value.substr(equals + 1));
                break;
            }
            default:
                return false;
            }
        } else if (options.command.empty()) {
            options.command = arg;
        } else if ((options.command == "get" || options.command == "send") && options.path.empty()) {
            options.path = arg;
        } else if (options.command == "send" && arg.find('=') != std::string::npos && arg[0] != '=') {
            // Also splits at the first '=': "a=b=c" gives field "a" with value "b=c", and "a="
            // gives an empty value. An argument without '=' or with nothing before it ends in the
            // refusal below.
            options.fields.emplace_back(arg.substr(0, arg.find('=')), arg.substr(arg.find('=') + 1));
        } else if (IsRequest(options.command)) {
            // Reached only once a command is set, so this is a second or later URL. For ping,
            // status and a second path of get, IsRequest is false and the argument is refused.
            options.moreUrls.push_back(arg);
        } else {
            return false;
        }
    }
    if (options.command.empty() || options.port <= 0 || options.port > 65535)
        return false;
    // Answers of several requests would overwrite each other in one file; the repeat
    // timing is of one request.
    if (!options.moreUrls.empty() && (!options.output.empty() || !options.files.empty() || options.repeat > 0))
        return false;
    // get and send need their second word: the path to fetch, or the name of the message.
    return (options.command != "get" && options.command != "send") || !options.path.empty();
}

// Opens a new connection, which the caller owns. The cast of the port loses nothing, because
// ParseArguments accepts only 1 to 65535.
std::unique_ptr<Util::BufferedSocket> Connect(const Options& options)
{
    try {
        return std::make_unique<Util::BufferedSocket>(Wide(options.host), static_cast<uint16_t>(options.port),
                                                      Util::TypeText);
    } catch (const Util::BaseException& e) {
        // The socket's text names no address; the user needs to know where nothing answered.
        throw Util::BaseException(L"cannot connect to %ls:%d (%ls); is a server listening there?",
                                  Wide(options.host).c_str(), options.port, e.GetMessageText());
    }
}

// Call this after End on the message that is to be answered. The connection is borrowed and stays
// with the caller.
std::unique_ptr<Util::MessageSink> ReadReply(Util::BufferedSocket& connection)
{
    return std::make_unique<Util::MessageSink>(&connection, nullptr);
}

// An absent entry and one that holds bytes both give an empty string, so callers can print or
// compare without a null check.
std::wstring Text(const Util::MessageSink& reply, const wchar_t* name)
{
    const Util::MessageEntry* entry = reply.GetEntry(name);
    return entry && entry->IsText() ? entry->GetText() : std::wstring();
}

// With -o the file is created or truncated even for zero bytes. If it cannot be opened, the stream
// stays in its failed state through the write and the result is false.
bool WriteBytes(const Options& options, const Util::MessageEntry& data)
{
    const char* bytes = reinterpret_cast<const char*>(data.GetData());
    const size_t count = static_cast<size_t>(data.GetSize());
    if (options.output.empty()) {
        return std::fwrite(bytes, 1, count, stdout) == count || count == 0;
    }
    std::ofstream out(options.output, std::ios::binary | std::ios::trunc);
    out.write(bytes, static_cast<std::streamsize>(count));
    return static_cast<bool>(out);
}

// An unreadable path throws, which main turns into a message and exit code 1; an empty file gives
// an empty vector.
std::vector<char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Util::BaseException(L"Cannot read %ls", Wide(path).c_str());
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sends one request and does not wait for its answer. The files come in as bytes already read, so
// a repeated request does not touch the disk again within its timing.
void SendRequest(Util::BufferedSocket& connection, const Options& options, const std::string& url,
                 const std::vector<std::pair<std::string, std::vector<char>>>& files)
{
    Util::MessageSource message(&connection, L"ParsedVRL");
    message.AddTextParam(L"url", Wide(url).c_str());
    if (!options.headers.empty()) {
        // All header lines travel as one block, each ended by a newline: "A: 1" and "B: 2" become
        // "A: 1\nB: 2\n". Without headers the parameter is left out.
        std::string lines;
        for (const std::string& header : options.headers)
            lines += header + "\n";
        message.AddBlobParam(L"HttpHeaders", lines.data(), lines.size());
    }
    for (const auto& [name, bytes] : files)
        message.AddFileParam(L"FileParam", Wide(name).c_str(), bytes.data(), bytes.size());
    message.End();
}

// GetFile: the file's bytes to -o (else standard output); 1 with the reason when the
// server refuses the path or has no such file.
int FetchFile(const Options& options, const std::string& path, const std::string& batch, const std::string& offset)
{
    // Uses a connection of its own, also when ShowRequestReply calls it while the request's
    // connection is still open.
    auto connection = Connect(options);
    Util::MessageSource message(connection.get(), L"GetFile");
    message.AddTextParam(L"FilePathParam", Wide(path).c_str());
    if (!offset.empty())
        message.AddTextParam(L"FileOffsetParam", Wide(offset).c_str());
    if (!batch.empty())
        message.AddTextParam(L"BatchIdParam", Wide(batch).c_str());
    message.End();
    auto reply = ReadReply(*connection);
    // The error entry is looked at first, so the server's own reason is printed rather than the
    // plain "not found" below.
    if (const Util::MessageEntry* error = reply->GetEntry(L"error")) {
        std::fprintf(stderr, "%ls\n", error->GetText().c_str());
        return kExitFailed;
    }
    // A reply without this entry gives an empty text and so counts as not found too.
    if (Text(*reply, L"FileFoundParam") != L"1") {
        std::fprintf(stderr, "rhclient: %s not found\n", path.c_str());
        return kExitFailed;
    }
    const Util::MessageEntry* data = reply->GetEntry(L"ResponseData");
    if (data && !WriteBytes(options, *data)) {
        std::fprintf(stderr, "rhclient: cannot write %s\n", options.output.c_str());
        return kExitFailed;
    }
    return 0;
}

// An answer of bytes goes to -o; an answer that is a path is printed and, with -o, its
// bytes are fetched through GetFile. With -o and neither, nothing is written: 1.
int ShowRequestReply(const Util::MessageSink& reply, const Options& options)
{
    if (const Util::MessageEntry* error = reply.GetEntry(L"ResponseError")) {
        std::fprintf(stderr, "%ls\n", error->GetText().c_str());
        return kExitFailed;
    }
    // The path is printed even when bytes follow, so without -o standard output holds the path
    // line and then the data.
    const Util::MessageEntry* path = reply.GetEntry(L"ResponsePath");
    if (path)
        std::printf("%ls\n", path->GetText().c_str());
    if (const Util::MessageEntry* data = reply.GetEntry(L"ResponseData")) {
        if (!WriteBytes(options, *data)) {
            std::fprintf(stderr, "rhclient: cannot write %s\n", options.output.c_str());
            return kExitFailed;
        }
        return 0;
    }
    // Without -o the printed path, or an answer with neither entry, is a complete result. Past
    // this point a file was asked for and its bytes must still be fetched.
    if (options.output.empty())
        return 0;
    if (!path || !path->IsText()) {
        std::fprintf(stderr, "rhclient: the answer holds no bytes and no path; nothing was written to %s\n",
                     options.output.c_str());
        return kExitFailed;
    }
    // Pushes the path line out before the fetch, so it comes ahead of any error FetchFile writes
    // to standard error even when standard output is buffered.
    std::fflush(stdout);
    return FetchFile(options, CuWideToUtf8String(path->GetText()), "", "");
}

std::unique_ptr<Util::MessageSink> SendAndRead(Util::BufferedSocket& connection, const Options& options,
                                               const std::string& url,
                                               const std::vector<std::pair<std::string, std::vector<char>>>& files)
{
    SendRequest(connection, options, url, files);
    return ReadReply(connection);
}

int Request(const Options& options)
{
    std::vector<std::pair<std::string, std::vector<char>>> files;
    // The files are read before connecting, so an unreadable one ends the run before the server is
    // contacted.
    for (const auto& [name, path] : options.files)
        files.emplace_back(name, ReadFile(path));
    auto connection = Connect(options);
    // A single request sends no persistent-connection messages. -w without -n ends up here as well
    // and has no effect.
    if (options.repeat <= 0 && options.moreUrls.empty()) {
        SendRequest(*connection, options, options.command, files);
        return ShowRequestReply(*ReadReply(*connection), options);
    }
    // No reply is read for this message; the next ReadReply belongs to the first request.
    Util::MessageSource(connection.get(), L"OpenPersistentSocket").End();
    if (!options.moreUrls.empty()) {
        int result = ShowRequestReply(*SendAndRead(*connection, options, options.command, files), options);
        // A nonzero result stops the loop, but the closing message is still sent. files is empty
        // here, because ParseArguments refuses -F together with several URLs.
        for (size_t i = 0; i < options.moreUrls.size() && result == 0; ++i)
            result = ShowRequestReply(*SendAndRead(*connection, options, options.moreUrls[i], files), options);
        Util::MessageSource(connection.get(), L"ClosePersistentSocket").End();
        return result;
    }
    std::vector<double> times;
    int result = 0;
    // With -w 2 and -n 10, i runs from 0 to 11; trips 0 and 1 are not recorded and times ends up
    // with 10 values.
    for (int i = 0; i < options.warmUp + options.repeat && result == 0; ++i) {
        const auto start = std::chrono::steady_clock::now();
        SendRequest(*connection, options, options.command, files);
        auto reply = ReadReply(*connection);
        // Taken once the reply has been read and before anything is printed, so output does not
        // count towards the trip.
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        // Only an error answer is shown. Good answers are dropped, so a timing run prints no path
        // and writes no data, even with -o.
        if (reply->GetEntry(L"ResponseError"))
            result = ShowRequestReply(*reply, options);
        if (i >= options.warmUp)
            times.push_back(took.count());
    }
    Util::MessageSource(connection.get(), L"ClosePersistentSocket").End();
    // Empty when an error came during the warm-up; the index below needs at least one value.
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        // Both figures are picked from the sorted list without interpolation. For 10 trips the
        // median is index 5, the sixth value, and the 90th percentile is index 9, the slowest. For
        // one trip both are index 0.
        std::fprintf(stderr, "round trips %zu median_ms %.3f p90_ms %.3f\n", times.size(), times[times.size() / 2],
                     times[times.size() * 9 / 10]);
    }
    return result;
}

int Ping(const Options& options)
{
    auto connection = Connect(options);
    Util::MessageSource(connection.get(), L"Ping").End();
    auto reply = ReadReply(*connection);
    std::printf("SessionId %ls\n", Text(*reply, L"SessionId").c_str());
    return 0;
}

// Reads count bytes with the most significant first: 0x01 0x02 gives 258. count may be at most 4,
// and the caller must have checked that the bytes are there.
uint32_t Big(const uint8_t* bytes, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

// Prints the "ThreadStatus" blob: a 6-byte header, then one record per worker.
void ShowThreadStatus(const Util::MessageEntry& blob)
{
    const uint8_t* at = blob.GetData();
    const uint8_t* end = at + blob.GetSize();
    if (blob.GetSize() < 6)
        return;
    // The worker count is in the header's last two bytes; the first four are skipped unread.
    const uint32_t count = Big(at + 4, 2);
    at += 6;
    std::printf("workers %u\n", count);
    // A record starts with six 4-byte numbers. The size check ends the loop when the block is
    // shorter than the count claims.
    for (uint32_t i = 0; i < count && end - at >= 24; ++i) {
        std::printf("  pid %u executed %u priority %u age %us running %us idle %us", Big(at, 4), Big(at + 4, 4),
                    Big(at + 8, 4), Big(at + 12, 4), Big(at + 16, 4), Big(at + 20, 4));
        at += 24;
        // Two texts follow the numbers in this order, each with a 2-byte length before it, so
        // records differ in size and at must move past both to reach the next one.
        for (const char* label : {" status '", " client '"}) {
            if (end - at < 2)
                return;
            const uint32_t length = Big(at, 2);
            at += 2;
            // Limits the text to what is left in the block: a length of 300 with 40 bytes left
            // shows 40. at then equals end, and the checks above stop further reading.
            const uint32_t shown = std::min<uint32_t>(length, static_cast<uint32_t>(end - at));
            // The text has no terminator of its own, so the precision is what bounds the read.
            std::printf("%s%.*s'", label, static_cast<int>(shown), reinterpret_cast<const char*>(at));
            at += shown;
        }
        std::printf("\n");
    }
}

int Status(const Options& options)
{
    auto connection = Connect(options);
    Util::MessageSource message(connection.get(), L"GetRhostStatus");
    message.AddTextParam(L"RhostStatusFlags", L"0x38");
    message.End();
    auto reply = ReadReply(*connection);
    // The order here is the order of the output lines. A value missing from the reply still gets
    // its line, with nothing after the name.
    for (const wchar_t* name :
         {L"SessionId", L"UpTime", L"ReqCount", L"ErrCount", L"GenCount", L"QueueSize", L"CurrentTime"})
        std::printf("%ls %ls\n", name, Text(*reply, name).c_str());
    if (const Util::MessageEntry* status = reply->GetEntry(L"ThreadStatus"))
        ShowThreadStatus(*status);
    return 0;
}

int Get(const Options& options) { return FetchFile(options, options.path, options.batch, options.offset); }

// Any command with text values (the batch commands among them): the reply's text values
// print as name=value, a block value as name@count with its bytes written to -o.
int Send(const Options& options)
{
    auto connection = Connect(options);
    // For send, path holds the message name, which goes out as typed without a check against known
    // commands.
    Util::MessageSource message(connection.get(), Wide(options.path).c_str());
    for (const auto& [name, value] : options.fields)
        message.AddTextParam(Wide(name).c_str(), Wide(value).c_str());
    message.End();
    auto reply = ReadReply(*connection);
    for (const auto& [name, entry] : reply->GetEntries()) {
        if (entry.IsText()) {
            std::printf("%ls=%ls\n", name.c_str(), entry.GetText().c_str());
        } else {
            std::printf("%ls@%lld\n", name.c_str(), static_cast<long long>(entry.GetSize()));
            if (!options.output.empty() && !WriteBytes(options, entry)) {
                std::fprintf(stderr, "rhclient: cannot write %s\n", options.output.c_str());
                return kExitFailed;
            }
        }
    }
    // Error entries were already printed among the other values on standard output; here they only
    // set the exit code.
    return reply->GetEntry(L"error") || reply->GetEntry(L"ResponseError") ? kExitFailed : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Without this, writing to a connection or pipe whose other end has closed would kill the
    // process; now the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    // The %ls conversions depend on this: in the default "C" locale, text outside ASCII may fail
    // to convert and cut the output short. If "C.UTF-8" is not installed, the user's environment
    // decides.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        std::setlocale(LC_CTYPE, "");
    // Must come before ParseArguments, which would take "--help" as a URL and refuse a lone "-h"
    // for its missing value.
    if (HelpRequested(argc, argv)) {
        Usage(stdout);
        return 0;
    }
    Options options;
    if (!ParseArguments(argc, argv, options)) {
        Usage(stderr);
        return kExitUsage;
    }
    try {
        if (options.command == "ping")
            return Ping(options);
        if (options.command == "status")
            return Status(options);
        if (options.command == "get")
            return Get(options);
        if (options.command == "send")
            return Send(options);
        return Request(options);
    } catch (const Util::BaseException& e) {
        // Connect and ReadFile report their failures by throwing, and this is the one place where
        // those become a message and exit code 1.
        std::fprintf(stderr, "rhclient: %ls\n", e.GetMessageText());
        return kExitFailed;
    }
}
