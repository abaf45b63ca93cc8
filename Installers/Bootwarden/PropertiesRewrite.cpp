/*
 * Edits key=value text in memory, then swaps the result in for the old file. RewriteProperties
 * reads the file, RewritePropertiesText splits it into lines and applies the table's rows in
 * order, and WriteWhole stores the outcome. The rows share one list of lines, so a later row sees
 * what an earlier one wrote. The first row that cannot be filled ends the run before anything is
 * written.
 */
#include "Installers/Bootwarden/PropertiesRewrite.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace bootwarden {

namespace {

constexpr uint16_t kCommonAppData = 35;
constexpr char kBom[] = "\xEF\xBB\xBF";

// Drops every carriage return, so CRLF and LF files give the same lines. A final line feed adds no
// empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = text.compare(0, 3, kBom) == 0 ? 3 : 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        lines.push_back(std::move(line));
        at = end + 1;
    }
    return lines;
}

// Where the old value starts in a line holding key, "=" after optional blanks; npos when
// the line does not hold it.
size_t ValueStart(const std::string& line, const char* key)
{
    const std::string_view name(key);
    if (line.compare(0, name.size(), name) != 0)
        return std::string::npos;
    // Only blanks may stand between the key and "=", so a longer key that merely begins with this
    // one does not match.
    size_t at = name.size();
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    if (at >= line.size() || line[at] != '=')
        return std::string::npos;
    ++at;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    return at;
}

// The saved value a text "Subkey\Name" names; false when it is not set.
bool SavedValue(const RewriteSource& source, const char* text, std::string& value)
{
    if (!text || !source.config)
        return false;
    const std::string path(text);
    const size_t slash = path.rfind('\\');
    // Only the part after the last backslash is looked up: "SOFTWARE\Corrin_SavedInfo\EMail" asks
    // for "EMail". An empty value counts as not set.
    value = source.config->Get(path.substr(slash == std::string::npos ? 0 : slash + 1));
    return !value.empty();
}

// Joins folder, context and saved value in that order, and assigns line only after every check has
// passed. No separator is added: folder "/var/lib", context "/app" and old value "/a.log" give
// "/var/lib/app/a.log".
bool RewriteLine(std::string& line, size_t valueStart, const RewriteRow& row, const RewriteSource& source)
{
    std::string old = line.substr(valueStart);
    std::string inserted;
    if (row.flags & kInsertFolder) {
        if (row.folderId != kCommonAppData || !source.config)
            return false;
        inserted += source.config->Get("CommonDataPath", "/var/lib");
    }
    if (row.flags & kInsertContext) {
        if (row.contextIndex >= source.contextTexts.size())
            return false;
        inserted += source.contextTexts[row.contextIndex];
    }
    const bool saved = row.flags & (kInsertSavedValue | kInsertUserValue);
    if (saved) {
        std::string value;
        if (!SavedValue(source, row.text, value))
            return false;
        inserted += value;
    } else if (row.text) {
        // A literal: what the old value shares with it at its start is dropped.
        const std::string_view literal(row.text);
        // The literal is never inserted, only matched. With "C:/Program Files/Ostrand/VelumiCore",
        // an old value "C:/Program Files/Ostrand/VelumiCore/conf" keeps "/conf", while "/srv/conf"
        // stays whole.
        size_t common = 0;
        while (common < old.size() && common < literal.size() && old[common] == literal[common])
            ++common;
        old.erase(0, common);
    }
    if (row.flags & kSpaceBeforeOld)
        inserted += ' ';
    line = line.substr(0, valueStart) + inserted + ((row.flags & kDropOldValue) ? std::string() : old);
    if (row.flags & kForwardSlashes)
        std::replace(line.begin(), line.end(), '\\', '/');
    return true;
}

bool WriteWhole(const std::string& path, const std::string& bytes)
{
    const std::string temporary = path + ".rewrite";
    const int file = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(file, bytes.data() + done, bytes.size() - done);
        if (written <= 0)
            break;
        done += static_cast<size_t>(written);
    }
    // The bytes are flushed before the rename, which replaces path in one step: a reader finds the
    // old file or the complete new one. A short count fails the first test, so a partial file is
    // never renamed.
    const bool ok =
        done == bytes.size() && fsync(file) == 0 && close(file) == 0 && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

} // namespace

const RewriteTable& LogConfigurationTable()
{
    // 0x2c is kInsertFolder + kInsertContext + kForwardSlashes (0x04 + 0x08 + 0x20).
    static const RewriteTable table = {
        {"property.filename", nullptr, kCommonAppData, 0, 0x2c},
        {"appender.rolling.filePattern", nullptr, kCommonAppData, 0, 0x2c},
    };
    return table;
}

const RewriteTable& ClientTable()
{
    // LastName must come before FirstName, as each row inserts in front: with "Doe" and "Jane"
    // saved, an empty value becomes "Doe", then "Jane Doe". The blank comes from kSpaceBeforeOld
    // (0x40) in 0x41.
    static const RewriteTable table = {
        {"ExitResultsFilePath", nullptr, kCommonAppData, 0, 0x2c},
        {"MinerEmailAddress", "SOFTWARE\\Corrin_SavedInfo\\EMail", 0, 0, 0x01},
        {"MinerEntityName", "SOFTWARE\\Corrin_SavedInfo\\LastName", 0, 0, 0x01},
        {"MinerEntityName", "SOFTWARE\\Corrin_SavedInfo\\FirstName", 0, 0, 0x41},
        {"MinerDisplayName", "SOFTWARE\\Corrin_SavedInfo\\MachineId", 0, 0, 0x01},
    };
    return table;
}

const RewriteTable& WebServiceTable()
{
    // 0x28 has no kInsertFolder, so the second row takes its whole new start from contextTexts[1].
    static const RewriteTable table = {
        {"SharedResultsCachePath", "C:/Program Files/Ostrand/VelumiCore/Shared/Generated/", kCommonAppData, 0, 0x2c},
        {"SharedPropertiesPath", "C:/Program Files/Ostrand/VelumiCore", 0, 1, 0x28},
    };
    return table;
}

int RewritePropertiesText(const std::string& text, const RewriteTable& table, const RewriteSource& source,
                          std::string& out)
{
    std::vector<std::string> lines = SplitLines(text);
    for (const RewriteRow& row : table) {
        for (std::string& line : lines) {
            const size_t start = ValueStart(line, row.key);
            if (start == std::string::npos)
                continue;
            if (!RewriteLine(line, start, row, source))
                return kErrRewriteFailed;
            // Later lines with the same key keep their value, and a key found in no line is no
            // error.
            break;
        }
    }
    out = kBom;
    for (const std::string& line : lines)
        out += line + "\n";
    return 0;
}

int RewriteProperties(const std::string& path, const RewriteTable& table, const RewriteSource& source)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return kErrRewriteFailed;
    std::ostringstream text;
    text << in.rdbuf();
    std::string rewritten;
    if (RewritePropertiesText(text.str(), table, source, rewritten) != 0)
        return kErrRewriteFailed;
    return WriteWhole(path, rewritten) ? 0 : kErrRewriteFailed;
}

} // namespace bootwarden
