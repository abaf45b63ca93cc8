/*
 * Fetches a document's properties by one of two routes and puts them into the host's dictionary.
 * In batch mode exiftool runs as a child process and ParseExiftoolLines reads its output;
 * otherwise the converter writes a properties file into a work folder and ParsePropertiesFile
 * reads that. Both routes end in Store, and GetOfficeDocInfo chooses between them inside
 * GuardCode.
 */
#include "pipeDevices/Docbridge/OfficeInfo.h"

#include "pipeDevices/Docbridge/OfficeProperties.h"
#include "pipeDevices/Docbridge/OfficeWork.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OfficeServer.h"
#include "sdk/glue/PlainFile.h"
#include "sdk/glue/ProgramLookup.h"
#include "sdk/glue/TextCoding.h"

#include <climits>
#include <sstream>

namespace docbridge {

namespace {

constexpr int kCantOpenFile = 3;
constexpr int kFileMangled = 6;
// One for each tag in kExiftoolPrintFormat; a tag added there needs this raised too, or the last
// line is lost.
constexpr size_t kExiftoolLines = 40;
// The converter's properties file is read up to this size.
constexpr size_t kMostPropertiesBytes = size_t(4) << 20;

// Pairs are stored in list order, so a later pair replaces an earlier one with the same key. If
// either dictionary function is missing, nothing is stored.
void Store(StringDict* out, const Properties& properties)
{
    auto set = oxsdk::SuiteFunction(&OxSDK_UtilSuite::DictionarySet);
    auto setInt = oxsdk::SuiteFunction(&OxSDK_UtilSuite::DictionarySetInt);
    if (!set || !setInt)
        return;
    for (const auto& [key, value] : properties) {
        // A frame count is stored as an integer, so "12" becomes 12; a Frames value that does not
        // begin with a digit is stored as text.
        if (key == L"Frames" && !value.empty() && value[0] >= L'0' && value[0] <= L'9')
            setInt(out, key.c_str(), static_cast<int>(std::wcstol(value.c_str(), nullptr, 0)));
        else
            set(out, key.c_str(), value.c_str());
    }
}

int ConverterSeconds()
{
    // The setting is in minutes: the default 12 gives 720 seconds. The product is formed in 64
    // bits so that a large setting cannot overflow before it is limited to 1 to INT_MAX.
    const long long seconds = oxsdk::OfficeSettingInt(L"local.OfficeServer.ConverterTimeout", 12) * 60LL;
    return static_cast<int>(seconds < 1 ? 1 : seconds > INT_MAX ? INT_MAX : seconds);
}

// exiftool's lines, read while it runs and cut off with its process group at the
// converter time-out.
int ExiftoolInfo(const std::wstring& document, StringDict* out)
{
    const std::wstring program = oxsdk::FindProgram(L"exiftool");
    if (program.empty()) {
        oxsdk::LogErrorf(L"Could not find exiftool executable");
        return kCantOpenFile;
    }
    std::string text;
    try {
        // With -f a missing tag prints "-" instead of dropping out. The parser knows a property
        // only by its line position, so a dropped line would move all later values to wrong keys.
        Util::ChildProcessPosix child(
            Util::ChildProcess::kStdOut, program,
            {L"-q", L"-q", L"-f", L"-m", L"-p", kExiftoolPrintFormat, Util::ChildProcess::PathArgument(document)}, {},
            {{document}, {}});
        child.Wait(ConverterSeconds());
        char block[16384];
        // Reading stops once 1 MiB has been collected; the last block can carry the text past that
        // by less than 16 KiB.
        for (size_t got; text.size() < (size_t(1) << 20) && (got = child.GetStdOut()->Read(block, sizeof block)) > 0;)
            text.append(block, got);
    } catch (const Util::BaseException& e) {
        oxsdk::LogErrorf(L"%ls", e.GetMessageText());
        return kCantOpenFile;
    }
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; lines.size() < kExiftoolLines && std::getline(stream, line);)
        lines.push_back(line);
    Store(out, ParseExiftoolLines(lines));
    return 0;
}

int Oo2pdfInfo(const std::wstring& document, StringDict* out)
{
    WorkFolder work(document);
    const std::wstring file = work.FileNative(L"meta.txt");
    if (const int code = Oo2pdfToFile(work.DocumentNative(), file, L"Metadata"); code != 0) {
        // Only this code is logged here; the others are passed back as they are.
        if (code == kFileMangled)
            oxsdk::LogErrorf(L"No metadata file was created by office server for %ls", document.c_str());
        return code;
    }
    std::string bytes;
    // The output is checked to be a plain file before it is read. A file that fails the check or
    // cannot be read counts as mangled.
    if (!oxsdk::IsPlainOutput(oxsdk::ToUtf8(file), L"oo2pdf") ||
        !oxsdk::ReadPlainFile(oxsdk::ToUtf8(file), kMostPropertiesBytes, &bytes))
        return kFileMangled;
    // A file that ends early is still a success: the lines before the break are stored and only a
    // warning is logged.
    int shortAt = -1;
    Store(out, ParsePropertiesFile(bytes, &shortAt));
    if (shortAt >= 0)
        oxsdk::LogWarningf(L"The metadata file did not contain enough lines of metadata to read (stopped at line %d).",
                           shortAt);
    return 0;
}

} // namespace

int GetOfficeDocInfo(PipeContext*, const wchar_t* nativePath, StringDict* out)
{
    if (!nativePath || !out)
        return 13;
    return oxsdk::GuardCode([&] {
        const std::wstring document = nativePath;
        if (oxsdk::OfficeSettingBool(L"local.OfficeServer.BatchMode", true))
            return ExiftoolInfo(document, out);
        return Oo2pdfInfo(document, out);
    });
}

} // namespace docbridge
