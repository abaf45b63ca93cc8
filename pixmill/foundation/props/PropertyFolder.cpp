/*
 * Finds property files on disk and loads them into a table tree. PropertyFolder keeps an ordered
 * list of one folder's files with their times: Refresh fills it, and LoadAll, which lists nothing
 * itself and so needs a Refresh first, passes each file to LoadFile. LoadFile has the file and its
 * companions parsed into a fresh table and places that under the base name. CollectModuleFolders
 * stands apart and turns a list of modules into folder paths.
 */
#include "pixmill/foundation/props/PropertyFolder.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuDir.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/path/CuStat.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/PropertyFile.h"
#include "pixmill/foundation/props/PropertyPaths.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/stream/BufferedFile.h"

#include <algorithm>
#include <dirent.h>
#include <memory>

namespace Props {
namespace {

constexpr const wchar_t* kExtension = L".properties";
// Added after the full file name, as in "a.properties_user", so companions fail the extension test
// and are not listed as files of their own. They are parsed in this order.
constexpr const wchar_t* kCompanions[] = {L"_user", L"_vazud"};

bool HasPropertiesExtension(const std::wstring& name)
{
    const size_t n = std::wcslen(kExtension);
    // The name must be longer than the extension, so a file called just ".properties" does not
    // count.
    return name.size() > n && CuCompareNoCase(name.c_str() + name.size() - n, kExtension) == 0;
}

bool IsRegularFile(const std::wstring& path)
{
    struct stat info;
    return CuStat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int64_t ModificationTime(const std::wstring& path)
{
    struct stat info;
    // A file that cannot be examined gets 0, which is never greater than the stored time, so its
    // loss does not count as a change in Refresh.
    return CuStat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_mtime) : 0;
}

// The "*.properties" files of a folder (full paths), in name order; none when the
// folder cannot be read.
std::vector<std::wstring> ListPropertyFiles(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(CuNativePath(folder).c_str()), closedir);
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir.get())) {
        std::wstring name = CuWidePath(entry->d_name);
        if (HasPropertiesExtension(name))
            names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    std::vector<std::wstring> files;
    for (const std::wstring& name : names) {
        std::wstring path = folder + L"/" + name;
        if (IsRegularFile(path))
            files.push_back(std::move(path));
    }
    return files;
}

size_t DotCount(const std::wstring& text) { return std::count(text.begin(), text.end(), L'.'); }

void ParseFile(PropertyTable* table, PropertyTable* root, const std::wstring& path, bool isUserFile)
{
    Util::BufferedFile file(path, L"rb");
    ParseStream(table, &file, root, path.c_str(), isUserFile);
}

struct ModuleWalk {
    std::vector<std::wstring>* out;
};

// Skips folders starting with '_' together with all below them. A "properties" folder is collected
// but not entered, so one nested inside it is not found.
int32_t CollectPropertiesFolder(int32_t kind, const wchar_t* path, void* context)
{
    if (kind != CuWalkDirectoryEntry)
        return CuWalkContinue;
    std::wstring name = CuPath(path).GetFileName();
    if (!name.empty() && name[0] == L'_')
        return CuWalkNoDescend;
    if (CuCompareNoCase(name.c_str(), L"properties") == 0) {
        static_cast<ModuleWalk*>(context)->out->push_back(path);
        return CuWalkNoDescend;
    }
    return CuWalkContinue;
}

} // namespace

bool PropertyFolder::Refresh(const wchar_t* path)
{
    bool changed = false;
    // A null path is treated as an empty one. Files of the old folder are dropped here, before the
    // new folder is listed.
    if (m_path != (path ? path : L"")) {
        m_path = path ? path : L"";
        m_files.clear();
        changed = true;
    }
    for (std::wstring& found : ListPropertyFiles(m_path)) {
        auto listed = [&](const File& file) { return file.path == found; };
        if (std::any_of(m_files.begin(), m_files.end(), listed))
            continue;
        const size_t dots = DotCount(found);
        // Inserts before the first file with as many dots or more. In a folder path without dots,
        // the files are found as a.b, a, b (each ".properties") and end up as b, a, a.b.
        auto place =
            std::find_if(m_files.begin(), m_files.end(), [&](const File& file) { return DotCount(file.path) >= dots; });
        // The stored time of 0 makes a new file look newer in the loop below, so adding a file
        // reports a change. found is moved from here and must not be read afterwards.
        m_files.insert(place, File{std::move(found), 0});
    }
    for (File& file : m_files) {
        int64_t modified = ModificationTime(file.path);
        changed = changed || modified > file.modified;
        // Stored for each file even once a change is known, or the next Refresh would report the
        // same change again.
        file.modified = modified;
    }
    return changed;
}

void PropertyFolder::LoadAll(PropertyTable* root) const
{
    for (const File& file : m_files) {
        // The try block sits inside the loop so that one failing file does not stop those after
        // it.
        try {
            LoadFile(root, file.path.c_str());
        } catch (const Util::BaseException& e) {
            Log::Severe(L"%ls", e.GetMessageText());
        }
    }
}

std::shared_ptr<PropertyTable> LoadTableFromFile(const wchar_t* path, PropertyTable* root)
{
    auto table = std::make_shared<PropertyTable>();
    table->name = path ? path : L"";
    ParseFile(table.get(), root, table->name, false);
    for (const wchar_t* companion : kCompanions) {
        std::wstring companionPath = table->name + companion;
        struct stat info;
        // Companions are optional and parsed as user files, which marks the values they set as
        // user-modified.
        if (CuStat(companionPath.c_str(), &info) == 0)
            ParseFile(table.get(), root, companionPath, true);
    }
    return table;
}

void LoadFile(PropertyTable* root, const wchar_t* path)
{
    std::shared_ptr<PropertyTable> table = LoadTableFromFile(path, root);
    // The table is also empty when root already held one of this base name: ParseStream then wrote
    // the lines there, and nothing is left to place.
    if (table->entries.empty())
        return;
    std::wstring base = FileBaseName(path);
    InsertPath(root, base.c_str(), PropertyEntry::MakeTable(std::move(table)));
}

void CollectModuleFolders(const wchar_t* list, std::vector<std::wstring>& out)
{
    if (!list || !*list)
        return;
    std::vector<std::wstring> pieces;
    CuRegexSplit(list, L";", pieces);
    for (const std::wstring& piece : pieces) {
        const bool walk = piece.size() >= 2 && piece.back() == L'*' && CuIsSeparator(piece[piece.size() - 2]);
        if (!walk) {
            out.push_back(piece + L"/Properties");
            continue;
        }
        std::wstring folder = piece.substr(0, piece.size() - 2);
        std::vector<std::wstring> found;
        ModuleWalk context{&found};
        CuWalkDirectory(folder.c_str(), CollectPropertiesFolder, &context);
        // The walk sees entries in the file system's order; name order makes the layering
        // the same on every machine.
        std::sort(found.begin(), found.end());
        // Sorting covers one piece at a time, so the order of the pieces in the list is kept.
        out.insert(out.end(), found.begin(), found.end());
    }
}

} // namespace Props
