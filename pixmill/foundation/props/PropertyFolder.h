// One folder of property files and the loading of its files into a tree: each file
// becomes the table of its base name, companions ("_user", "_vazud") layer onto it, and
// a later file of the same base name writes into the table the first one made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Props {

struct PropertyTable;

class PropertyFolder {
public:
    struct File {
        std::wstring path;
        int64_t modified = 0; // seconds; 0 until read
    };

    // Takes the folder (emptying the list when it changed) and lists its "*.properties"
    // files not listed yet, fewer dots in the whole path first; among equal counts the
    // file found later comes first. The folder is read in name order, so the result does
    // not depend on the file system. True when the folder changed or a file is newer.
    bool Refresh(const wchar_t* path);
    // Loads every listed file in list order; a file that fails is logged and skipped.
    void LoadAll(PropertyTable* root) const;

    const std::wstring& Path() const { return m_path; }
    const std::vector<File>& Files() const { return m_files; }

private:
    std::wstring m_path;
    std::vector<File> m_files;
};

// The table of one file with its companions; its name is the path. Raises what opening
// or reading raises.
std::shared_ptr<PropertyTable> LoadTableFromFile(const wchar_t* path, PropertyTable* root);
// Places a non-empty table of the file under its base name (a dotted base name nests)
// unless root has that entry already.
void LoadFile(PropertyTable* root, const wchar_t* path);

// The property folders a ';' list of module folders names: "X/*" (or "X\*") collects
// every folder named "properties" (any case) below X, without entering folders whose
// names start with '_'; any other piece P gives "P/Properties".
void CollectModuleFolders(const wchar_t* list, std::vector<std::wstring>& out);

} // namespace Props
