// What the two kinds of hot folder share about the jobs they submit: the encoding of
// the configured folders' parameter values, the extension test, and the mark that tells
// the server a job is one of its own watchers' (WatcherJobTrust.h, which the requests
// check).
#pragma once

#include "pixmill/server/requests/WatcherJobTrust.h"

#include <string>
#include <string_view>
#include <vector>

// Percent-encodes per UTF-16 unit: controls, blank, '"', '#', '%', '&', '+', '/', the
// digit nine, ':' to '@', '[' to '^', '`' and '{' to DEL as "%XX" (upper-case hex),
// units above 0x7F as the "%XX" of their UTF-8 bytes, everything else as it is.
std::wstring PercentEncode(std::wstring_view text);

// The file's extension (from the last '.' of its last component) equals an item, case
// aside.
bool IsIgnoredExtension(const std::wstring& file, const std::vector<std::wstring>& extensions);
