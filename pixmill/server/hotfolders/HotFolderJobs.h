// What the two kinds of hot folder share about the jobs they submit: the encoding of
// the configured folders' parameter values, the extension test, and the mark that tells
// the server a job is one of its own watchers'.
//
// Trust: a watcher's job message carries the entry kHotFolderKeyEntry with this
// process's secret (random, never written anywhere). The server checks and strips it;
// only such a request gets the header kHotFolderJobHeader, which lets the system script
// run "sys:/HotFolder2.dct" or a client folder's override script ("_ductus", only a
// "script.dct" beside the job's source file in its batch folder). Every other request
// loses both the header and "_ductus" before it runs, whatever its URL or headers say.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Util {
class MessageSink;
class MessageSource;
} // namespace Util
struct Request;

inline constexpr wchar_t kHotFolderKeyEntry[] = L"HotFolderJobKey";
inline constexpr wchar_t kHotFolderJobHeader[] = L"X-Velumi-HotFolderJob";

// Percent-encodes per UTF-16 unit: controls, blank, '"', '#', '%', '&', '+', '/', the
// digit nine, ':' to '@', '[' to '^', '`' and '{' to DEL as "%XX" (upper-case hex),
// units above 0x7F as the "%XX" of their UTF-8 bytes, everything else as it is.
std::wstring PercentEncode(std::wstring_view text);

// The file's extension (from the last '.' of its last component) equals an item, case
// aside.
bool IsIgnoredExtension(const std::wstring& file, const std::vector<std::wstring>& extensions);

// Whether a path has a "." or ".." segment ('/' or '\\' separated).
bool HasDotSegment(const std::wstring& path);

// This process's secret for the watchers' job messages.
const std::wstring& HotFolderJobSecret();
void AddHotFolderJobKey(Util::MessageSource& message);

// Applied to every request built from a received message (see above).
void ApplyHotFolderTrust(Request& request, const Util::MessageSink& message);
