// Rewrites a few keys of an unpacked component's properties files so that paths and the
// registered person's data fit this machine. Each row of a table inserts, in front of the
// old value of the first line holding its key, the common data folder, a context text
// and a saved value of Bootwarden.conf, as its flags say.
#pragma once

#include "Installers/Bootwarden/LauncherConfig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bootwarden {

enum RewriteFlag : uint8_t {
    kInsertSavedValue = 0x01, // the value of Bootwarden.conf the text's last part names
    kInsertUserValue = 0x02,  // the same (one file holds both on this platform)
    kInsertFolder = 0x04,     // the common data folder (CommonDataPath)
    kInsertContext = 0x08,    // the context text contextIndex
    kDropOldValue = 0x10,
    kForwardSlashes = 0x20, // every backslash of the new line becomes a slash
    kSpaceBeforeOld = 0x40,
};

struct RewriteRow {
    const char* key;
    const char* text; // a literal prefix, or a saved-value path "Subkey\Name"; may be null
    uint16_t folderId;
    uint8_t contextIndex;
    uint8_t flags;
};

using RewriteTable = std::vector<RewriteRow>;
const RewriteTable& LogConfigurationTable();
const RewriteTable& ClientTable();
const RewriteTable& WebServiceTable();

struct RewriteSource {
    const LauncherConfig* config = nullptr;
    std::vector<std::string> contextTexts;
};

constexpr int kErrRewriteFailed = 2;

// The whole file's text rewritten into out: 0, or kErrRewriteFailed when a value a row
// needs is missing. A leading byte-order mark is dropped on reading; the result starts
// with one and ends every line with a line feed.
int RewritePropertiesText(const std::string& text, const RewriteTable& table, const RewriteSource& source,
                          std::string& out);

// The file rewritten in place (replaced whole through a temporary file beside it): 0, or
// kErrRewriteFailed with the file unchanged.
int RewriteProperties(const std::string& path, const RewriteTable& table, const RewriteSource& source);

} // namespace bootwarden
