/*
 * Renders a PDF's pages into one TIFF through a Ghostscript-backed library, with a requested page
 * range first settled against the file's own count. The options and fonts paths come from
 * properties, or from beside the external devices, and stay cached under one mutex; the path check
 * and the preparation read the same caches. PageSettings carries values between the steps:
 * preparation writes the resolution back, the range step the count and the clamped pages. The
 * library must be prepared before it converts, since fonts, options and resolution are set on the
 * object. Failures come back as codes, except a failed open of the PDF, which is thrown.
 */
#include "pipeDevices/Docbridge/PdfPages.h"

#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OfficeServer.h"
#include "sdk/glue/PdfCountScanner.h"
#include "sdk/glue/PlainFile.h"
#include "sdk/glue/ProgramLookup.h"
#include "sdk/glue/TextCoding.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace docbridge {

namespace {

constexpr int kUnusablePaths = 68;

// Cached once filled; an empty cache is filled again on the next use.
std::mutex g_pathsLock;
std::wstring g_options; // guarded by g_pathsLock
std::wstring g_fonts;   // guarded by g_pathsLock

std::wstring Setting(const wchar_t* key)
{
    const wchar_t* text = oxsdk::GetPropertyString(key);
    return text ? text : L"";
}

// The first folder of paths.ExternalDevicePath, joined with the name; empty without one.
std::wstring BesideDevices(const wchar_t* name)
{
    std::wstring devices = Setting(L"paths.ExternalDevicePath");
    // Without a semicolon find gives npos and substr keeps the whole text; "a;b" gives "a".
    devices = devices.substr(0, devices.find(L';'));
    return devices.empty() ? std::wstring() : oxsdk::JoinPath(devices, name);
}

bool Stat(const std::wstring& path, struct stat* facts)
{
    return !path.empty() && ::stat(oxsdk::ToUtf8(path).c_str(), facts) == 0;
}

// Returns a copy made under the lock, so the caller's string stays as it is while another thread
// fills the cache. Once filled, a later change of the property is not seen by this process.
std::wstring CachedOptions()
{
    std::lock_guard<std::mutex> hold(g_pathsLock);
    if (g_options.empty()) {
        g_options = Setting(L"local.RovavuRovivuvod.OptionsPath");
        if (g_options.empty())
            g_options = BesideDevices(L"ps2xxx.ini");
    }
    return g_options;
}

std::wstring CachedFonts()
{
    std::lock_guard<std::mutex> hold(g_pathsLock);
    if (g_fonts.empty()) {
        g_fonts = Setting(L"local.RovavuRovivuvod.FontsPath");
        if (g_fonts.empty())
            g_fonts = BesideDevices(L"fonts");
    }
    return g_fonts;
}

} // namespace

int CheckOptionsAndFonts()
{
    struct stat facts {};
    // The file type is tested after Stat has succeeded, since facts holds nothing useful before
    // that. The options path must not be a directory, while the fonts path below must be one.
    if (!Stat(CachedOptions(), &facts) || S_ISDIR(facts.st_mode)) {
        oxsdk::LogErrorf(L"VI options path is incorrect or missing from properties file");
        return kUnusablePaths;
    }
    if (!Stat(CachedFonts(), &facts) || !S_ISDIR(facts.st_mode)) {
        oxsdk::LogErrorf(L"VI Fonts path is incorrect or missing from properties file");
        return kUnusablePaths;
    }
    return 0;
}

std::unique_ptr<pdfconvert::Library> OpenLibrary()
{
    const std::wstring folder = Setting(L"local.ghostscript.execpath");
    const std::wstring gs = oxsdk::FindProgram(L"gs", folder);
    if (gs.empty()) {
        oxsdk::LogErrorf(L"Ghostscript not found");
        return nullptr;
    }
    // Multiplying in long long keeps a large setting from overflowing int before the clamp to
    // 1..2147483647. The default 12 gives 720 seconds; 0 or less gives 1.
    const long long seconds = oxsdk::OfficeSettingInt(L"local.OfficeServer.ConverterTimeout", 12) * 60LL;
    return pdfconvert::OpenGhostscriptLibrary(oxsdk::ToUtf8(gs), static_cast<int>(seconds < 1            ? 1
                                                                                  : seconds > 2147483647 ? 2147483647
                                                                                                         : seconds));
}

void PrepareLibrary(pdfconvert::Library& library, PageSettings& settings)
{
    // Written back into settings, so the caller sees the resolution that was used.
    if (settings.resolution == 0)
        settings.resolution = 150;
    library.SetFontsFolder(oxsdk::ToUtf8(CachedFonts()));
    library.SetOptions(7, oxsdk::ToUtf8(CachedOptions()));
    library.SetResolution(settings.resolution);
}

int CountPdfPages(const std::wstring& nativePdf, int* count)
{
    *count = 0;
    oxsdk::PiffFileHolder file;
    const int opened = oxsdk::CallForCode(&OxSDK_PiffSuite::OpenNative, &file, nativePdf.c_str(), L"r");
    // Thrown as an int, so it also passes straight through SettlePageRange, whose code check sees
    // just the 0 returned below.
    if (opened != 0)
        throw opened;
    oxsdk::PdfCountScanner scanner;
    char block[65536];
    for (size_t got; (got = oxsdk::CallForValue(&OxSDK_PiffSuite::Read, size_t(0), block, size_t(1), sizeof block,
                                                file.get())) > 0;)
        scanner.Feed(block, got);
    *count = scanner.Finish();
    return 0;
}

int SettlePageRange(const std::wstring& nativePdf, PageSettings& settings)
{
    // The default 1 and 0 ends here: nothing is counted and pageCount keeps its value.
    if (settings.firstPage > settings.lastPage)
        return 0;
    if (const int code = CountPdfPages(nativePdf, &settings.pageCount); code != 0)
        return code;
    const int count = settings.pageCount;
    // With 10 pages, a request for 12 to 15 becomes 10 to 10, and -2 to 0 becomes 1 to 10.
    if (settings.firstPage < 1)
        settings.firstPage = 1;
    else if (settings.firstPage > count)
        settings.firstPage = count;
    if (settings.lastPage < 1 || settings.lastPage >= count)
        settings.lastPage = count;
    // Matters when the count is 0: a request for -1 to 2 has become 1 to 0, which would read as
    // the whole document, and is raised to 1 to 1.
    if (settings.lastPage < settings.firstPage)
        settings.lastPage = settings.firstPage;
    return 0;
}

int ConvertPdfToTiff(pdfconvert::Library& library, const std::wstring& nativePdf, const std::wstring& tiffNative,
                     int first, int last)
{
    // The whole document goes to the library as 0 to 0.
    if (first == 1 && last == 0)
        first = 0;
    const std::string pdf = oxsdk::ToUtf8(nativePdf);
    const std::string tiff = oxsdk::ToUtf8(tiffNative);
    int result = library.Convert(pdf, tiff, pdfconvert::kTiffRgb, first, last);
    // A failed whole-document run is tried once more with the explicit range 1 to the library's
    // own page count. The two budget codes are left out, and an explicit range is not repeated.
    if (result < 0 && result != pdfconvert::kOutputBudgetPassed && result != pdfconvert::kMemoryBudgetPassed &&
        first == 0) {
        if (const int pages = library.CountPages(pdf); pages > 0)
            result = library.Convert(pdf, tiff, pdfconvert::kTiffRgb, 1, pages);
    }
    if (result < 0)
        return result;
    // A library may name the file with "-<first>" before the extension instead.
    const std::string stem = tiff.size() >= 4 ? tiff.substr(0, tiff.size() - 4) : tiff;
    // For "pages.tif" and first page 3 this is "pages-3.tif".
    const std::string alternative = stem + "-" + std::to_string(first) + ".tif";
    // Ghostscript may write the whole work folder: its pages are loaded only as a plain
    // file (a link there would load a file of the host's).
    for (int check = 1; check <= 5; ++check) {
        if (oxsdk::IsPlainOutput(tiff, L"Ghostscript"))
            return 0;
        // The check's errno decides: ENOENT means the file is not there yet and is worth waiting
        // for, anything else ends the step with 6.
        if (errno != ENOENT)
            return 6;
        if (oxsdk::IsPlainOutput(alternative, L"Ghostscript")) {
            if (std::rename(alternative.c_str(), tiff.c_str()) != 0) {
                // Saved before the logging calls, which may change errno.
                const int error = errno;
                oxsdk::LogErrorf(L"Could not rename '%ls' to '%ls' (err=%d)", oxsdk::FromUtf8(alternative).c_str(),
                                 tiffNative.c_str(), error);
                return error;
            }
            return 0;
        }
        if (errno != ENOENT)
            return 6;
        oxsdk::LogWarningf(L"  VI output file check #%d for file '%ls' failed, return code was %d. Retrying....", check,
                           tiffNative.c_str(), result);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return 6;
}

} // namespace docbridge
