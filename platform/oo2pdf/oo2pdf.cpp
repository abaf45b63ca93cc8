// The oo2pdf converter: "-i document -o output -x mode". The four export modes
// (writer_pdf_Export, calc_pdf_Export, impress_pdf_Export, draw_pdf_Export) have soffice
// write the document's PDF with that filter, the modes "Text" and "Text - txt - csv
// (StarCalc)" its UTF-8 text, using a fresh profile of its own under
// $TMPDIR with the device's settings, and move it to output; "Metadata" writes the
// twelve-line UTF-16LE properties file from exiftool's values. soffice is the one named
// by VELUMI_SOFFICE, else the one on PATH. Exit 0 only on success; messages go to
// standard output. Its children stay in its process group, so whoever ends the converter
// with its group ends them too.
#include "pipeDevices/Docbridge/OfficeProperties.h"
#include "sdk/glue/CuDirectory.h"
#include "sdk/glue/OfficeServer.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct Options {
    std::string input;
    std::string output;
    std::string mode;
};

bool ReadOptions(int argc, char** argv, Options* options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "-i")
            options->input = argv[i + 1];
        else if (flag == "-o")
            options->output = argv[i + 1];
        else if (flag == "-x")
            options->mode = argv[i + 1];
        else
            return false;
    }
    return argc % 2 == 1 && !options->input.empty() && !options->output.empty() && !options->mode.empty();
}

// Runs the program (searched on PATH without a "/"); its exit code, or -1 when it could
// not start. With out, its standard output (and with errorsToo its standard error) is
// collected there (1 MiB at most).
int Run(const std::vector<std::string>& arguments, std::string* out, bool errorsToo = false)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int ends[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out) {
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        if (errorsToo)
            posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    }
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (ends[1] >= 0)
        ::close(ends[1]);
    if (started != 0) {
        if (ends[0] >= 0)
            ::close(ends[0]);
        return -1;
    }
    if (out) {
        char block[16384];
        for (ssize_t got; (got = ::read(ends[0], block, sizeof block)) != 0;) {
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break;
            if (out->size() < (size_t(1) << 20))
                out->append(block, static_cast<size_t>(got));
        }
        ::close(ends[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char here[4096];
    return ::getcwd(here, sizeof here) ? std::string(here) + "/" + path : path;
}

std::string BaseName(const std::string& path)
{
    std::string name = path.substr(path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// A private folder beside the output, removed when the holder goes. The output's folder
// is its caller's, so a converter killed with its group leaves its work (soffice's profile
// and temporary files, which go here too) where the caller clears up, never in a shared one.
struct TempFolder {
    std::string path;
    explicit TempFolder(const std::string& output)
    {
        const size_t slash = output.rfind('/');
        std::string pattern =
            (slash == std::string::npos ? std::string(".") : output.substr(0, slash)) + "/oo2pdf-XXXXXX";
        if (::mkdtemp(pattern.data()))
            path = pattern;
    }
    ~TempFolder()
    {
        if (!path.empty())
            oxsdk::CuRemoveDirectory(oxsdk::FromUtf8(path), true);
    }
};

// soffice converts the document with the --convert-to target into a file ending in
// extension, which is moved to output.
int Export(const Options& options, const std::string& target, const std::string& extension)
{
    TempFolder work(Absolute(options.output));
    if (work.path.empty() || !oxsdk::WriteOfficeProfile(work.path + "/profile")) {
        std::printf("oo2pdf: no temporary folder\n");
        return 2;
    }
    ::setenv("TMPDIR", work.path.c_str(), 1);
    const char* configured = std::getenv("VELUMI_SOFFICE");
    const std::string soffice = configured && *configured ? configured : "soffice";
    const std::string input = Absolute(options.input);
    std::string said;
    const int exit =
        Run({soffice, "-env:UserInstallation=" + oxsdk::FileUrl(work.path + "/profile"), "--headless", "--norestore",
             "--nolockcheck", "--convert-to", target, "--outdir", work.path + "/out", input},
            &said, true);
    if (exit != 0) {
        std::printf("oo2pdf: soffice ended with %d\n", exit);
        return 3;
    }
    // soffice exits 0 for a document it cannot load, saying why after "Error: ".
    if (const size_t at = said.find("Error: "); at != std::string::npos) {
        std::string reason = said.substr(at, 300);
        reason.erase(std::min(reason.find('\n'), reason.size()));
        std::printf("oo2pdf: %s\n", reason.c_str());
        return oxsdk::kOo2pdfLoadError;
    }
    const std::string converted = work.path + "/out/" + BaseName(input) + extension;
    if (std::rename(converted.c_str(), options.output.c_str()) != 0) {
        std::printf("oo2pdf: nothing was written (%s)\n", std::strerror(errno));
        return 4;
    }
    return 0;
}

int WriteMetadata(const Options& options)
{
    std::string text;
    const int exit = Run({"exiftool", "-q", "-q", "-f", "-m", "-p", oxsdk::ToUtf8(docbridge::kExiftoolPrintFormat),
                          Absolute(options.input)},
                         &text);
    if (exit != 0) {
        std::printf("oo2pdf: exiftool ended with %d\n", exit);
        return 3;
    }
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size() && lines.size() < 40;) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::ofstream out(options.output, std::ios::binary | std::ios::trunc);
    out << docbridge::WritePropertiesFile(docbridge::ParseExiftoolLines(lines));
    out.close();
    if (!out) {
        std::printf("oo2pdf: the properties file could not be written\n");
        return 4;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ReadOptions(argc, argv, &options)) {
        std::printf("usage: oo2pdf -i document -o output -x mode\n");
        return 2;
    }
    if (options.mode == "Metadata")
        return WriteMetadata(options);
    for (const char* mode : {"writer_pdf_Export", "calc_pdf_Export", "impress_pdf_Export", "draw_pdf_Export"})
        if (options.mode == mode)
            return Export(options, "pdf:" + options.mode, ".pdf");
    // The text modes write UTF-8: a text document's lines end in LF; a sheet is CSV (comma,
    // double quote, character set 76).
    if (options.mode == "Text")
        return Export(options, "txt:Text (encoded):UTF8,LF", ".txt");
    if (options.mode == "Text - txt - csv (StarCalc)")
        return Export(options, "csv:Text - txt - csv (StarCalc):44,34,76", ".csv");
    std::printf("oo2pdf: unknown mode '%s'\n", options.mode.c_str());
    return 2;
}
