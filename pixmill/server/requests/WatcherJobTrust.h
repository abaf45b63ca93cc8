// The mark that tells the server a job is one of its own hot-folder watchers'.
//
// Trust: a watcher's job message carries the entry kHotFolderKeyEntry with this
// process's secret (random, never written anywhere). The server checks and strips it;
// only such a request gets the header kHotFolderJobHeader, which lets the system script
// run "sys:/HotFolder2.dct" or a client folder's override script ("_ductus", only a
// "script.dct" beside the job's source file in its batch folder). Every other request
// loses both the header and "_ductus" before it runs, whatever its URL or headers say.
#pragma once

#include "pixmill/server/requests/VRL.h"

#include <string>

namespace Util {
class MessageSink;
class MessageSource;
} // namespace Util

inline constexpr wchar_t kHotFolderKeyEntry[] = L"HotFolderJobKey";
inline constexpr wchar_t kHotFolderJobHeader[] = L"X-Velumi-HotFolderJob";

// Whether a path has a "." or ".." segment ('/' or '\\' separated).
bool HasDotSegment(const std::wstring& path);

// This process's secret for the watchers' job messages.
const std::wstring& HotFolderJobSecret();
void AddHotFolderJobKey(Util::MessageSource& message);

// Applied to every request built from a received message (see above): its headers and
// its parsed URL (null: none).
void ApplyHotFolderTrust(Util::UrlTextMap& headers, Util::VRL* requestUrl, const Util::MessageSink& message);
