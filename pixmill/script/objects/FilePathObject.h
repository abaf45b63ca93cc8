// The FileSpec script class: one virtual path, taken apart and changed with the path
// rules of the file system its specifier names, without touching any file.
#pragma once

#include "pixmill/script/ScriptLibrary.h"

#include <cstdint>
#include <string>

// Path parts asked of the file system.
enum FileSpecPart : int32_t {
    kFileSpecPath = 0,
    kFileSpecPathNoExt = 1,
    kFileSpecExtension = 2,
    kFileSpecFileName = 3,
    kFileSpecFileNameNoExt = 4,
    kFileSpecParentPath = 5,
    kFileSpecAppended = 7,
    kFileSpecWithoutLast = 8,
};

// A path qualified for the class: the default specifier "read" added when it has none. Throws
// Util::BaseException "Illegal path: %ls" for a path that climbs above its root.
std::wstring MakeFileSpec(const wchar_t* path);

// A part of the qualified path (component: the text appended for kFileSpecAppended);
// false, with out empty, when no file system takes the path.
bool FileSpecPathPart(const std::wstring& qualified, FileSpecPart part, const wchar_t* component, std::wstring& out);

extern const ScriptLibraryDescriptor kFileSpecLibrary;
