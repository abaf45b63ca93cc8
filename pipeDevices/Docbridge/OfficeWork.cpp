#include "pipeDevices/Docbridge/OfficeWork.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/CuDirectory.h"
#include "sdk/glue/FileCopy.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OfficeServer.h"
#include "sdk/glue/PlainFile.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// The converter's output, as a plain file only (oo2pdf moved it out of its own folder).
bool Exists(const std::wstring& native) { return oxsdk::IsPlainFile(oxsdk::ToUtf8(native)); }

uint32_t Little(const unsigned char* p, int bytes)
{
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

// A zip archive as far as its ends tell: a local file header first and, in the last
// 64 KiB, an end record whose central directory lies before it and lists entries (a
// ZIP64 archive's saturated fields pass). A file that only starts like one, or is cut
// short, is not; soffice would take it for text or labour over it in vain.
bool LooksLikeZip(std::ifstream& in)
{
    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    constexpr std::streamoff kEndRecord = 22;
    if (size < 30 + kEndRecord)
        return false;
    const std::streamoff tail = std::min<std::streamoff>(size, 65535 + kEndRecord);
    std::string bytes(static_cast<size_t>(tail), '\0');
    in.seekg(size - tail);
    in.read(bytes.data(), tail);
    if (in.gcount() != tail)
        return false;
    for (size_t at = bytes.size() - kEndRecord + 1; at-- > 0;) {
        if (bytes.compare(at, 4, "PK\x05\x06", 4) != 0)
            continue;
        const auto* record = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const uint32_t entries = Little(record + 10, 2);
        const uint32_t directorySize = Little(record + 12, 4);
        const uint32_t directoryAt = Little(record + 16, 4);
        if (entries == 0xFFFF || directorySize == 0xFFFFFFFF || directoryAt == 0xFFFFFFFF)
            return true;
        const std::streamoff recordAt = size - tail + static_cast<std::streamoff>(at);
        return entries > 0 && std::streamoff(directoryAt) + std::streamoff(directorySize) <= recordAt;
    }
    return false;
}

// The document's own name without its extension for the copy, so what soffice shows of
// the file's name (a page header's file field) is the user's; a name with characters a
// file URL or a path would read otherwise, or a long or non-ASCII one, gives "document".
std::wstring CopyName(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"/\\");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos && dot > 0)
        name.erase(dot);
    if (name.empty() || name.size() > 120 || name[0] == L'.' || name[0] == L'-')
        return L"document";
    for (wchar_t c : name)
        if (c < 0x20 || c >= 0x7f || c == L'%' || c == L'#' || c == L'?' || c == L'\\')
            return L"document";
    return name;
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
            return got == 4 && std::string_view(head, 4) == std::string_view("PK\x03\x04", 4) && LooksLikeZip(in);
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
    m_name = CopyName(documentNative);
    m_document = m_folderNative + L"/" + m_name + PlainExtension(documentNative);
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

int Oo2pdfToFile(const std::wstring& document, const std::wstring& output, const wchar_t* filter,
                 std::wstring* loadError)
{
    std::wstring reason;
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
            result = oxsdk::ConvertWithOo2pdf(document, output, filter, &reason);
            if (!reason.empty()) {
                // The document itself is at fault: another run would say the same.
                if (loadError)
                    *loadError = reason;
                return result;
            }
            if (result == Util::ChildProcess::kMemoryBudgetPassed)
                return result; // the document's own demand: another run would end the same
            if (result != 0 && oxsdk::RunStopping())
                return result; // the stop ended the converter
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
