#include "pipeDevices/Docbridge/OfficeWork.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/CuDirectory.h"
#include "sdk/glue/FileCopy.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OfficeServer.h"
#include "sdk/glue/TextCoding.h"

#include <chrono>
#include <cwctype>
#include <fstream>
#include <string_view>
#include <thread>

#include <sys/stat.h>

namespace docbridge {

namespace {

constexpr int kFileMangled = 6;
constexpr int kLockTimedOut = 64;

std::wstring NativePathOf(const std::wstring& virtualPath)
{
    wchar_t* native = oxsdk::CallForValue(&OxSDK_PiffSuite::GetNativePath, nullptr, virtualPath.c_str());
    std::wstring text = native ? native : L"";
    oxsdk::FreeHostMemory(native);
    return text;
}

// The document's extension when it is a plain one (letters and digits, up to 8), with its
// dot; LibreOffice needs it for the formats it does not know by content (.csv).
std::wstring PlainExtension(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"/\\");
    const size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash))
        return {};
    std::wstring extension = path.substr(dot + 1);
    if (extension.empty() || extension.size() > 8)
        return {};
    for (wchar_t& c : extension) {
        if (!std::iswalnum(c) || c > 127)
            return {};
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return L"." + extension;
}

bool Exists(const std::wstring& native)
{
    struct stat facts {};
    return ::stat(oxsdk::ToUtf8(native).c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

} // namespace

bool HoldsItsKind(const std::wstring& documentNative)
{
    static const wchar_t* const kZipped[] = {L".docx", L".docm", L".dotx", L".dotm", L".xlsx", L".xlsm",
                                             L".xltx", L".xltm", L".xlsb", L".pptx", L".pptm", L".ppsx",
                                             L".potx", L".potm", L".odt",  L".ott",  L".odm",  L".ods",
                                             L".ots",  L".odp",  L".otp",  L".odg",  L".otg",  L".vsdx"};
    std::ifstream in(oxsdk::ToUtf8(documentNative), std::ios::binary);
    char head[4] = {};
    in.read(head, sizeof head);
    const std::streamsize got = in.gcount();
    if (got <= 0)
        return false;
    const std::wstring extension = PlainExtension(documentNative);
    for (const wchar_t* zipped : kZipped)
        if (extension == zipped)
            return got == 4 && std::string_view(head, 4) == std::string_view("PK\x03\x04", 4);
    return true;
}

WorkFolder::WorkFolder(const std::wstring& documentNative)
{
    m_folderVirtual = oxsdk::MakeTempName(L"");
    oxsdk::CallForCode(&OxSDK_PiffSuite::MakeParentDirs, m_folderVirtual.c_str());
    m_folderNative = NativePathOf(m_folderVirtual);
    if (m_folderNative.empty() || ::mkdir(oxsdk::ToUtf8(m_folderNative).c_str(), 0700) != 0) {
        m_folderNative.clear();
        throw Util::BaseException(L"Could not make a work folder for the office document");
    }
    m_document = m_folderNative + L"/document" + PlainExtension(documentNative);
    std::wstring message;
    if (const int code = oxsdk::CuCopyFile(m_document.c_str(), documentNative.c_str(), &message); code != 0)
        throw code;
}

WorkFolder::~WorkFolder()
{
    if (m_folderNative.empty())
        return;
    if (m_failed || oxsdk::OfficeSettingBool(L"local.OfficeServer.LeaveTempPDF", false))
        return;
    oxsdk::CuRemoveDirectory(m_folderNative, true);
}

int Oo2pdfToFile(const std::wstring& document, const std::wstring& output, const wchar_t* filter)
{
    const int retries = oxsdk::OfficeSettingInt(L"local.OfficeServer.Retries", 10);
    const int cycles = retries < 1 ? 1 : retries;
    int result = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        oxsdk::OfficeServerLock lock;
        if (const int code = lock.Acquire(); code == kLockTimedOut)
            oxsdk::KillOfficeServer();
        else if (code != 0)
            return code;
        oxsdk::CountOfficeDocument(oxsdk::OfficeSettingInt(L"local.OfficeServer.RestartAt", 1000));
        for (int attempt = 1; attempt <= retries; ++attempt) {
            result = oxsdk::ConvertWithOo2pdf(document, output, filter);
            if (result == kLockTimedOut) {
                oxsdk::KillOfficeServer();
                continue;
            }
            if (result != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                continue;
            }
            for (int check = 0; check <= 10 && !Exists(output); ++check)
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (Exists(output))
                return 0;
        }
        lock.Release();
        if (result == 0)
            break;
    }
    if (result != 0)
        return result;
    oxsdk::LogErrorf(L"No PDF file was created by office server for %ls", document.c_str());
    return kFileMangled;
}

} // namespace docbridge
