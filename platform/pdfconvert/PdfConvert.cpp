#include "platform/pdfconvert/PdfConvert.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/PlainFile.h"
#include "sdk/glue/TextCoding.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace pdfconvert {

namespace {

constexpr int kFailed = -1;

// A one-pixel page at the resolution, for each page before the range.
std::string PlaceholderPage(int dpi)
{
    char size[32];
    std::snprintf(size, sizeof size, "%.6f", 72.0 / dpi);
    return std::string("<< /PageSize [") + size + " " + size + "] >> setpagedevice showpage";
}

std::wstring Wide(const std::string& text) { return oxsdk::FromUtf8(text); }

// Ghostscript reads "%d" in an output name; a doubled "%" is a plain one.
std::string OutputName(const std::string& path)
{
    std::string out;
    for (char c : path) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

class GhostscriptLibrary : public Library {
public:
    GhostscriptLibrary(std::string program, int timeout) : m_program(std::move(program)), m_timeout(timeout) {}

    int SetFontsFolder(const std::string& folder) override
    {
        m_fonts = folder;
        return 0;
    }
    int SetOptions(int, const std::string& optionsFile) override
    {
        m_options = optionsFile;
        return 0;
    }
    int SetResolution(int dpi) override
    {
        m_dpi = dpi > 0 ? dpi : 150;
        return 0;
    }

    int CountPages(const std::string& pdf) override
    {
        std::string out;
        const OpenedPdf opened(pdf);
        if (opened.fd < 0 || Run({"-dNODISPLAY", "-dQUIET", "--permit-file-read=" + opened.name,
                                  "-sPdfFile=" + opened.name, "-c", "PdfFile (r) file runpdfbegin pdfpagecount = quit"},
                                 &out, {{}, {}, {opened.fd}}) != 0)
            return kFailed;
        const int pages = std::atoi(out.c_str());
        return pages > 0 ? pages : kFailed;
    }

    int Convert(const std::string& pdf, const std::string& tiff, int format, int first, int last) override
    {
        if (format != kTiffRgb || first < 0 || last < 0 || (first == 0) != (last == 0) || last < first)
            return kFailed;
        const OpenedPdf opened(pdf);
        if (opened.fd < 0)
            return kFailed;
        std::vector<std::string> arguments{"-dBATCH",
                                           "-dNOPAUSE",
                                           "-dQUIET",
                                           "-sDEVICE=tiff24nc",
                                           "-r" + std::to_string(m_dpi),
                                           "-sOutputFile=" + OutputName(tiff),
                                           "--permit-file-read=" + opened.name,
                                           "-sPdfFile=" + opened.name};
        if (!m_fonts.empty())
            arguments.push_back("-sFONTPATH=" + m_fonts);
        std::string program = "PdfFile (r) file runpdfbegin ";
        if (first == 0) {
            program += "1 1 pdfpagecount";
        } else {
            program = "1 1 " + std::to_string(first - 1) + " { pop " + PlaceholderPage(m_dpi) + " } for " + program;
            program += std::to_string(first) + " 1 " + std::to_string(last) + "";
        }
        program += " { pdfgetpage pdfshowpage } for runpdfend";
        arguments.insert(arguments.end(), {"-c", program});
        std::string out;
        // The output's folder is the converter's own (it names the pages there).
        Util::ChildAccess access{{}, {Wide(tiff.substr(0, tiff.rfind('/') + 1))}, {opened.fd}};
        if (!m_fonts.empty())
            access.read.push_back(Wide(m_fonts));
        if (const int exit = Run(arguments, &out, access); exit != 0)
            return exit == Util::ChildProcess::kOutputBudgetPassed   ? kOutputBudgetPassed
                   : exit == Util::ChildProcess::kMemoryBudgetPassed ? kMemoryBudgetPassed
                                                                     : kFailed;
        // It may write the whole folder: its pages count only as a plain file there.
        struct stat facts {};
        const int fd = oxsdk::OpenPlainFile(tiff);
        const bool made = fd >= 0 && ::fstat(fd, &facts) == 0 && facts.st_size > 0;
        if (fd >= 0)
            ::close(fd);
        return made ? 0 : kFailed;
    }

private:
    // The PDF as this process opens it (a plain file, never through a link): Ghostscript
    // reads that file by the name given, whatever the PDF's own name names by then (a
    // program that wrote it may have left something behind that swaps it).
    struct OpenedPdf {
        explicit OpenedPdf(const std::string& pdf)
            : fd(oxsdk::OpenPlainFile(pdf)), name(oxsdk::ToUtf8(Util::ChildProcess::OpenedFileArgument(0)))
        {
        }
        ~OpenedPdf()
        {
            if (fd >= 0)
                ::close(fd);
        }
        OpenedPdf(const OpenedPdf&) = delete;
        OpenedPdf& operator=(const OpenedPdf&) = delete;
        int fd;
        std::string name;
    };

    // Ghostscript with -dSAFER first; its exit code (kFailed when it could not run).
    int Run(const std::vector<std::string>& arguments, std::string* out, const Util::ChildAccess& access)
    {
        std::vector<std::wstring> wide{L"-dSAFER"};
        for (const std::string& argument : arguments)
            wide.push_back(Wide(argument));
        try {
            Util::ChildProcessPosix child(Util::ChildProcess::kStdOut, Wide(m_program), wide, {}, access);
            const int exit = child.Wait(m_timeout);
            char block[4096];
            for (size_t got; out->size() < 65536 && (got = child.GetStdOut()->Read(block, sizeof block)) > 0;)
                out->append(block, got);
            return exit;
        } catch (const Util::BaseException&) {
            return kFailed;
        }
    }

    std::string m_program;
    int m_timeout;
    std::string m_fonts;
    std::string m_options;
    int m_dpi = 150;
};

} // namespace

std::unique_ptr<Library> OpenGhostscriptLibrary(const std::string& ghostscript, int timeoutSeconds)
{
    return std::make_unique<GhostscriptLibrary>(ghostscript, timeoutSeconds);
}

} // namespace pdfconvert
