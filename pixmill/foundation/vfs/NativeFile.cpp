// The loan of a native file that stands for a virtual one.
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/log/Logger.h"

#include <utility>

namespace VirtualFileSystem {

// Takes the loan for reading only. When the constructor returns, m_nativePath holds the native
// name; a failure throws instead, so a half-made object is never seen.
NativeFile::NativeFile(const wchar_t* virtualPath, const wchar_t* defaultSpecifier)
{
    qualifyPath(virtualPath, defaultSpecifier ? defaultSpecifier : L"read", false, m_virtualPath);
    m_mode = L"r";
    ErrorCode code = acquireNativeFile(&m_nativePath, m_virtualPath.c_str(), m_mode.c_str());
    if (code != kErrNone) {
        m_nativePath = nullptr;
        throw Util::BaseException(L"Failed to access file %ls. Error is %ld.", virtualPath ? virtualPath : L"",
                                  static_cast<long>(code));
    }
}

NativeFile::~NativeFile()
{
    try {
        release();
    } catch (const Util::BaseException& e) {
        // A destructor cannot pass the failure on; the log keeps it.
        Log::Error(L"%ls", e.GetMessageText());
    }
}

// Calling this directly lets the caller catch a failed save, which the destructor can only log.
// With no loan held it does nothing, so a second call is harmless.
void NativeFile::release()
{
    if (!m_nativePath)
        return;
    // The members are emptied before the call that may fail, so after a throw the destructor finds
    // no loan and does not release it twice.
    wchar_t* native = std::exchange(m_nativePath, nullptr);
    std::wstring virtualPath = std::move(m_virtualPath);
    std::wstring mode = std::move(m_mode);
    m_virtualPath.clear();
    m_mode.clear();
    ErrorCode code = releaseNativeFile(native, virtualPath.c_str(), mode.c_str());
    if (code != kErrNone)
        throw Util::BaseException(L"Failed to save %ls. Error is %ld", virtualPath.c_str(), static_cast<long>(code));
}

} // namespace VirtualFileSystem
