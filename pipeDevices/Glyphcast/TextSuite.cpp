#include "pipeDevices/Glyphcast/TextSuite.h"

#include "pipeDevices/Glyphcast/TextFont.h"
#include "platform/fonts/FontCatalog.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/TextCoding.h"

#include <cctype>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace glyphcast {

namespace {

// The mount's fonts are installed once the engine has started, but only when text first asks
// for a font: walking the folders starts the font configuration and reads the path of every
// system font file, which a run that draws no text never needs.
enum class FolderState { Waiting, Due, Installed };

struct FolderInstallation {
    std::mutex lock; // held while installing, so a second first user waits for the fonts
    FolderState state = FolderState::Waiting;
};

FolderInstallation& Installation()
{
    static FolderInstallation installation;
    return installation;
}

void ListFonts(FontNameCallback callback, void* userData)
{
    if (!callback)
        return;
    InstallDueFontFolder();
    fonts::ListFaces([&](const std::wstring& name) { callback(name.c_str(), name.c_str(), userData); });
}

wchar_t* GetFontName(const wchar_t*) { return nullptr; }
void FreeFontName(wchar_t*) {}

// A server has no screen to show a font dialog on.
int ChooseFont()
{
    oxsdk::LogInfof(L"chooseFont: no font dialog is shown on a server");
    return 0;
}

int FontExists(const wchar_t* faceName)
{
    constexpr int kProbeHeight = 12;
    return CreateTextFont(nullptr, faceName, nullptr, nullptr, nullptr, kProbeHeight, 0, 1, 0) == kErrNone ? 1 : 0;
}

bool EndsWithNoCase(const std::string& text, const char* ending)
{
    const std::string end = ending;
    if (text.size() <= end.size())
        return false;
    for (size_t i = 0; i < end.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])) != end[i])
            return false;
    return true;
}

// Every file under the folder, depth first; links to folders are not followed.
void WalkFolder(const std::string& folder)
{
    std::error_code error;
    namespace fs = std::filesystem;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error))
        if (it->is_regular_file(error))
            InstallFontFile(it->path().string());
}

} // namespace

const OxSDK_TextSuite kTextSuite = {{OXSDK_TEXT_SUITE_VERSION, {0, 0, 0}, OXSDK_TEXT_SUITE_NAME},
                                    ListFonts,
                                    GetFontName,
                                    FreeFontName,
                                    ChooseFont,
                                    FontExists};

void InstallFontFile(const std::string& path)
{
    // The file's own name must have more than the ending: ".ttf" alone is no font name.
    const std::string name = std::filesystem::path(path).filename().string();
    for (const char* ending : {".ttf", ".otf", ".pfa", ".pfm"}) {
        if (!EndsWithNoCase(name, ending))
            continue;
        std::string resource = path;
        if (ending == std::string(".pfm")) {
            const std::string companion = path.substr(0, path.size() - 4) + ".pfb";
            std::error_code error;
            if (std::filesystem::exists(companion, error))
                resource = path + "|" + companion;
        }
        fonts::AddPrivateFont(resource);
        return;
    }
}

void InstallFontFolder(uint64_t, void*, void*, void*)
{
    FolderInstallation& installation = Installation();
    std::lock_guard guard(installation.lock);
    if (installation.state == FolderState::Waiting)
        installation.state = FolderState::Due;
}

void InstallDueFontFolder()
{
    FolderInstallation& installation = Installation();
    std::lock_guard guard(installation.lock);
    if (installation.state != FolderState::Due)
        return;
    installation.state = FolderState::Installed;
    const StringList* folders =
        oxsdk::CallForValue(&OxSDK_FileSysSuite::GetMountPaths, static_cast<const StringList*>(nullptr), L"fonts");
    if (!folders)
        return;
    const size_t count = oxsdk::CallForValue(&OxSDK_UtilSuite::StringListCount, size_t(0), folders);
    for (size_t i = 0; i < count; ++i) {
        const wchar_t* folder =
            oxsdk::CallForValue(&OxSDK_UtilSuite::StringListGet, static_cast<const wchar_t*>(nullptr), folders, i);
        WalkFolder(oxsdk::ToUtf8(folder ? folder : L""));
    }
}

void ResetFontInstallation()
{
    {
        FolderInstallation& installation = Installation();
        std::lock_guard guard(installation.lock);
        installation.state = FolderState::Waiting;
    }
    fonts::Shutdown();
}

} // namespace glyphcast
