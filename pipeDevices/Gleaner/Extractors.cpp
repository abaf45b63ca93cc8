#include "pipeDevices/Gleaner/Extractors.h"

#include "pipeDevices/Gleaner/GleanerOutput.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/CuDirectory.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OfficeServer.h"
#include "sdk/glue/PlainFile.h"
#include "sdk/glue/ProgramLookup.h"
#include "sdk/glue/ScriptGlue.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <climits>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gleaner {

namespace {

// A converted text file is read up to this size; the rest is cut off.
constexpr size_t kMostTextBytes = size_t(64) << 20;

std::wstring NativePathOf(const std::wstring& virtualPath)
{
    oxsdk::HostMemory native(oxsdk::CallForValue(&OxSDK_PiffSuite::GetNativePath, nullptr, virtualPath.c_str()));
    return native ? native.as<wchar_t>() : L"";
}

// A native file of temp: that is removed when the holder goes.
struct TempFile {
    std::string path;
    explicit TempFile(const wchar_t* suffix) : path(oxsdk::ToUtf8(NativePathOf(oxsdk::MakeTempName(suffix)))) {}
    ~TempFile()
    {
        if (!path.empty())
            ::unlink(path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
};

bool IsFolder(const std::string& path)
{
    struct stat facts {};
    return !path.empty() && ::stat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode);
}

// A program's output file, up to the bound: never through a link (it would read a file
// of the host's for the program), nor anything but a plain file. Empty when it is none.
std::string ReadBounded(const std::string& path, const wchar_t* program)
{
    std::string bytes;
    if (oxsdk::IsPlainOutput(path, program))
        oxsdk::ReadPlainFile(path, kMostTextBytes, &bytes);
    return bytes;
}

int ConverterSeconds()
{
    const long long minutes = oxsdk::OfficeSettingInt(L"local.OfficeServer.ConverterTimeout", 12);
    return static_cast<int>(std::clamp<long long>(minutes * 60, 1, INT_MAX));
}

struct Run {
    int exit = -1;
    std::string out;
};

// The program with its standard output kept, killed with its group at the converter time-out.
// A program that cannot start gives -1 and a log line.
Run RunProgram(const std::wstring& program, const std::vector<std::wstring>& arguments, const Util::ChildAccess& access)
{
    Run run;
    try {
        Util::ChildProcessPosix child(Util::ChildProcess::kStdOut, program, arguments, {}, access);
        run.exit = child.Wait(ConverterSeconds());
        char block[32768];
        for (size_t got; run.out.size() < kMostReportBytes && (got = child.GetStdOut()->Read(block, sizeof block)) > 0;)
            run.out.append(block, got);
    } catch (const Util::BaseException& e) {
        oxsdk::LogWarningf(L"Gleaner: %ls could not be run: %ls", program.c_str(), e.GetMessageText());
        run.exit = -1;
        return run;
    }
    if (run.exit == Util::ChildProcess::kTimedOut)
        oxsdk::LogWarningf(L"Gleaner: %ls timed out and was ended", program.c_str());
    else if (run.exit != 0)
        oxsdk::LogWarningf(L"Gleaner: %ls failed (exit %d)", program.c_str(), run.exit);
    return run;
}

std::wstring GleanerProgram()
{
    const std::wstring program = oxsdk::FindProgram(L"gleanerpdf");
    if (program.empty())
        oxsdk::LogErrorf(L"Gleaner: gleanerpdf was not found in the devices folders");
    return program;
}

// The fonts folder Ghostscript is given, decided once per process.
const std::wstring& FontsFolder()
{
    static std::once_flag once;
    static std::wstring folder;
    std::call_once(once, [] {
        const wchar_t* fonts = oxsdk::GetPropertyString(L"local.RovavuRovivuvod.FontsPath");
        if (fonts && *fonts) {
            folder = fonts;
            return;
        }
        const wchar_t* devices = oxsdk::GetPropertyString(L"paths.ExternalDevicePath");
        if (devices && *devices) {
            std::wstring first = devices;
            first = first.substr(0, first.find(L';'));
            if (!first.empty())
                folder = oxsdk::JoinPath(first, L"fonts");
        }
    });
    return folder;
}

std::wstring GhostscriptProgram()
{
    const wchar_t* folder = oxsdk::GetPropertyString(L"local.ghostscript.execpath");
    return oxsdk::FindProgram(L"gs", folder ? folder : L"");
}

bool StartsWith(const std::string& path, const char* prefix, size_t bytes)
{
    std::ifstream in(path, std::ios::binary);
    std::string head(bytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(bytes));
    return static_cast<size_t>(in.gcount()) == bytes && head.compare(0, bytes, prefix) == 0;
}

// Whether the first line names EPS (Ghostscript then crops to its bounding box).
bool IsEps(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string line(256, '\0');
    in.read(line.data(), 256);
    line.resize(static_cast<size_t>(in.gcount()));
    line = line.substr(0, line.find_first_of("\r\n"));
    return line.find("EPSF") != std::string::npos;
}

std::wstring DoublePercent(const std::wstring& text)
{
    std::wstring out;
    for (wchar_t c : text) {
        out += c;
        if (c == L'%')
            out += L'%';
    }
    return out;
}

// The document as a PDF gleanerpdf reads: itself, or Ghostscript's PDF of it in temp:,
// opened by this process and handed to the programs as that descriptor, so what they read
// is the file opened whatever its name names by then. What a program wrote (a converter's
// PDF, Ghostscript's) is opened only as a plain file, never through a link.
class PdfSource {
public:
    PdfSource(const std::wstring& document, bool programOutput) : m_temp(L"_Gs.pdf")
    {
        const std::string native = oxsdk::ToUtf8(document);
        if (StartsWith(native, "%PDF-", 5)) {
            m_fd = Open(native, programOutput);
            return;
        }
        // Only PostScript (EPS and old Illustrator files are PostScript too, a DOS EPS file
        // has its own mark) goes to Ghostscript; anything else is no document of this kind.
        if (!StartsWith(native, "%!", 2) && !StartsWith(native, "\xc5\xd0\xd3\xc6", 4)) {
            oxsdk::LogErrorf(L"Gleaner: %ls is neither PDF nor PostScript", document.c_str());
            return;
        }
        const std::wstring gs = GhostscriptProgram();
        if (gs.empty() || m_temp.path.empty()) {
            oxsdk::LogErrorf(L"Gleaner: Ghostscript was not found; %ls cannot be read", document.c_str());
            return;
        }
        const int input = Open(native, programOutput);
        std::vector<std::wstring> args{L"-dSAFER", L"-q", L"-dBATCH", L"-dNOPAUSE", L"-sDEVICE=pdfwrite"};
        if (IsEps(native))
            args.push_back(L"-dEPSCrop");
        if (!FontsFolder().empty())
            args.push_back(L"-sFONTPATH=" + FontsFolder());
        args.push_back(L"-sOutputFile=" + DoublePercent(oxsdk::FromUtf8(m_temp.path)));
        args.push_back(Util::ChildProcess::OpenedFileArgument(0));
        Util::ChildAccess access{{}, {oxsdk::FromUtf8(m_temp.path)}, {input}};
        if (!FontsFolder().empty())
            access.read.push_back(FontsFolder());
        if (input >= 0 && RunProgram(gs, args, access).exit == 0 && oxsdk::IsPlainOutput(m_temp.path, L"Ghostscript"))
            m_fd = oxsdk::OpenPlainFile(m_temp.path);
        if (input >= 0)
            ::close(input);
        if (m_fd < 0)
            oxsdk::LogErrorf(L"Gleaner: Ghostscript could not make a PDF of %ls", document.c_str());
    }
    ~PdfSource()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PdfSource(const PdfSource&) = delete;
    PdfSource& operator=(const PdfSource&) = delete;

    // Empty when there is no PDF to read; else the name a program reads it by, given
    // Access's descriptor first.
    std::wstring Path() const { return m_fd < 0 ? std::wstring() : Util::ChildProcess::OpenedFileArgument(0); }
    // What a program reading it may touch, and the places it writes.
    Util::ChildAccess Access(std::vector<std::wstring> write) const { return {{}, std::move(write), {m_fd}}; }

private:
    // The document as given (a link the caller named is followed), or a program's output
    // as a plain file; -1 when it is no plain file or cannot be opened.
    static int Open(const std::string& native, bool programOutput)
    {
        if (programOutput)
            return oxsdk::OpenPlainFile(native);
        const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat facts {};
        if (fd >= 0 && (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode))) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    TempFile m_temp;
    int m_fd = -1;
};

int ExtensionKind(const std::wstring& path, bool* pdf)
{
    *pdf = false;
    const size_t slash = path.rfind(L'/');
    const size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash))
        return -1;
    std::wstring extension = path.substr(dot + 1);
    for (wchar_t& c : extension)
        c = static_cast<wchar_t>(std::towlower(c));
    static const std::set<std::wstring> kPdf{L"pdf", L"ps", L"eps", L"epsf", L"ai"};
    static const std::set<std::wstring> kText{L"doc", L"docx", L"docm", L"rtf",  L"html", L"htm", L"oth", L"odt",
                                              L"ott", L"dot",  L"dotm", L"dotx", L"602",  L"hwp", L"odm", L"pdb",
                                              L"stw", L"sdw",  L"sgl",  L"sxg",  L"sxw",  L"wpd", L"xml", L"wbk"};
    static const std::set<std::wstring> kSlides{L"ppt", L"pps", L"ppsx", L"pptx", L"pptm", L"odp", L"otp",
                                                L"cgm", L"pot", L"potm", L"potx", L"sdp",  L"sxi", L"uop"};
    if (kPdf.count(extension)) {
        *pdf = true;
        return 0;
    }
    if (kText.count(extension))
        return kTextDocument;
    if (kSlides.count(extension))
        return kPresentation;
    return -1;
}

std::wstring FileNameWithoutExtension(const std::wstring& path)
{
    std::wstring name = path.substr(path.rfind(L'/') + 1);
    const size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

int LoadMaximum(const wchar_t* key) { return oxsdk::OfficeSettingInt(key, 8192); }

} // namespace

// ---- PDF -------------------------------------------------------------------------------------

std::wstring PdfExtractor::PagesText(int first, int last, int unicode)
{
    const bool whole =
        unicode == 1 || (unicode == -1 && oxsdk::OfficeSettingBool(L"local.RovavuRovivuvod.UseUnicode", false));
    if (whole && last >= first) {
        oxsdk::LogErrorf(L"Unicode text extraction can only be used with Gleaner.getEntireText().");
        first = 1;
        last = 0;
    }
    const std::wstring program = GleanerProgram();
    if (program.empty())
        return {};
    const PdfSource source(Path(), m_programOutput);
    TempFile output(L"_Text.txt");
    if (source.Path().empty() || output.path.empty())
        return {};
    // A last page below the first means to the end of the document.
    const int to = last < first ? 0 : last;
    const Run run = RunProgram(
        program, {L"text", source.Path(), std::to_wstring(first), std::to_wstring(to), oxsdk::FromUtf8(output.path)},
        source.Access({oxsdk::FromUtf8(output.path)}));
    if (run.exit != 0)
        return {};
    const std::string bytes = ReadBounded(output.path, L"gleanerpdf");
    return whole ? gleaner::WholeText(bytes) : TextLines(bytes);
}

std::wstring PdfExtractor::LinksOf(bool xml, int page, int dpi, int maxWidth, int maxHeight)
{
    if (maxWidth < 0)
        maxWidth = LoadMaximum(L"global.MediaLoadMaxWidth");
    if (maxHeight < 0)
        maxHeight = LoadMaximum(L"global.MediaLoadMaxHeight");
    if (!xml && (dpi < 0 || maxWidth < 0 || maxHeight < 0))
        throw oxsdk::ScriptFailure(L"getLinks: Dpi, maxWidth, or Maxheight params are invalid.");
    LinkReport report;
    // page is -1 for no page at all: nothing to ask for, the writer reports it missing.
    const std::wstring program = page < 0 ? std::wstring() : GleanerProgram();
    if (!program.empty()) {
        const PdfSource source(Path(), m_programOutput);
        if (!source.Path().empty()) {
            const Run run = RunProgram(program, {L"links", source.Path(), std::to_wstring(page)}, source.Access({}));
            if (run.exit == 0)
                ReadLinkReport(run.out, &report);
        }
    }
    std::vector<int> pages;
    if (page != 0) {
        pages.push_back(page);
    } else {
        oxsdk::LogDebugf(L"getLinks() pagecount=%d", report.pageCount);
        for (int p = 1; p <= report.pageCount; ++p)
            pages.push_back(p);
    }
    return xml ? LinksXml(report, pages, dpi, maxWidth, maxHeight) : LinksJson(report, pages, dpi, maxWidth, maxHeight);
}

std::wstring PdfExtractor::Links(bool xml, int dpi, int maxWidth, int maxHeight)
{
    return LinksOf(xml, 0, dpi, maxWidth, maxHeight);
}

std::wstring PdfExtractor::PageLinks(bool xml, int page, int dpi, int maxWidth, int maxHeight)
{
    // Page 0 or below is no page.
    return LinksOf(xml, page < 1 ? -1 : page, dpi, maxWidth, maxHeight);
}

// ---- Office documents -------------------------------------------------------------------------

std::wstring OfficeExtractor::WholeText(int)
{
    const bool slides = Kind() == kPresentation;
    const bool batch = oxsdk::OfficeSettingBool(L"local.OfficeServer.BatchMode", true);
    std::wstring outputFolder, output;
    int result = 0;
    if (!batch && oxsdk::OfficeProgramPath().empty()) {
        // The converter runs soffice too.
        oxsdk::LogErrorf(L"LibreOffice does not appear to be installed. Aborting document load.");
        result = 8;
    } else if (!batch) {
        output = NativePathOf(oxsdk::MakeTempName(slides ? L"_Glnr.pdf" : L"_Glnr.txt"));
        oxsdk::OfficeServerLock lock;
        result = lock.Acquire();
        for (int attempt = 1; result == 0 && attempt <= 3; ++attempt) {
            result = oxsdk::ConvertWithOo2pdf(Path(), output, slides ? L"impress_pdf_Export" : L"Text");
            if (result == 0 || result == 3 || oxsdk::RunStopping())
                break;
        }
    } else {
        outputFolder = NativePathOf(oxsdk::MakeTempName(L""));
        output = oxsdk::JoinPath(outputFolder, FileNameWithoutExtension(Path()) + (slides ? L".pdf" : L".txt"));
        result = oxsdk::ConvertWithSoffice(Path(), outputFolder, slides ? L"pdf" : L"txt:Text (encoded):UTF8,LF");
        if (result == 0 && !oxsdk::IsPlainOutput(oxsdk::ToUtf8(output), L"soffice"))
            result = 6;
    }
    std::wstring text;
    if (result != 0) {
        oxsdk::LogErrorf(L"getEntireText(): ExportDocument failed to export %ls to %ls (error %d)", Path().c_str(),
                         output.c_str(), result);
    } else if (slides) {
        // The converter's PDF is read (and granted to gleanerpdf) only as a plain file.
        if (oxsdk::IsPlainOutput(oxsdk::ToUtf8(output), batch ? L"soffice" : L"oo2pdf"))
            text = PdfExtractor(output, true).PagesText(1, 0, -1);
    } else {
        text = DecodeTextFile(ReadBounded(oxsdk::ToUtf8(output), batch ? L"soffice" : L"oo2pdf"));
    }
    if (!batch) {
        if (!output.empty())
            ::unlink(oxsdk::ToUtf8(output).c_str());
    } else if (IsFolder(oxsdk::ToUtf8(outputFolder))) {
        oxsdk::CuRemoveDirectory(outputFolder, true);
    }
    return text;
}

// ---- Choosing ---------------------------------------------------------------------------------

std::unique_ptr<Extractor> CreateTextExtractor(const std::wstring& virtualPath)
{
    std::wstring native;
    {
        oxsdk::HostFile file;
        file.OpenRead(virtualPath.c_str());
        native = file.NativePath() ? file.NativePath() : L"";
    }
    bool pdf = false;
    const int kind = ExtensionKind(native, &pdf);
    if (pdf)
        return std::make_unique<PdfExtractor>(native);
    if (kind == kTextDocument || kind == kPresentation)
        return std::make_unique<OfficeExtractor>(native, kind);
    return std::make_unique<Extractor>(native, 0);
}

} // namespace gleaner
