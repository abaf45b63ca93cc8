/*
 * Decides which keys hold paths and turns their ';' lists into paths anchored at the property
 * file. ResolvePathValue gets the file's folder from FileFolder and resolves each piece by its
 * form: against the installation tree, unchanged for a mount, as an absolute path, or below that
 * folder. FileBaseName supplies the name under which a file's table is kept.
 */
#include "pixmill/foundation/props/PropertyPaths.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/path/NativePath.h"

#include <unistd.h>

#include <cwchar>
#include <vector>

namespace Props {
namespace {

constexpr wchar_t kSep = L'/';

constexpr wchar_t kInstallMarker[] = L"{install}";
// Leaves out the terminating null, which gives 9.
constexpr size_t kInstallMarkerLength = sizeof kInstallMarker / sizeof kInstallMarker[0] - 1;
constexpr size_t kProgramPathRoom = 4096;

std::wstring ResolvePiece(const std::wstring& piece, const std::wstring& folder)
{
    // "{install}/Sys": below the installation tree wherever the file lies, so a copy of
    // the shipped file still finds the installation's folders.
    if (piece.compare(0, kInstallMarkerLength, kInstallMarker) == 0 &&
        (piece.size() == kInstallMarkerLength || CuIsSeparator(piece[kInstallMarkerLength]))) {
        const std::wstring tree = InstallationTree();
        if (tree.empty())
            throw Util::BaseException(L"Illegal path: %ls (the installation tree is unknown)", piece.c_str());
        return CuMakePath(tree + piece.substr(kInstallMarkerLength), false, kSep);
    }
    if (CuSkipSpecifier(piece.c_str()))
        return piece; // a mount's path: the virtual file system resolves it
    if (!piece.empty() && CuIsSeparator(piece[0]))
        return CuMakePath(piece, false, kSep);
    return CuPath(folder, kSep, true).AppendPathComponent(piece).GetText();
}

} // namespace

std::wstring InstallationTree()
{
    char program[kProgramPathRoom];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    // A result that fills the buffer may have been cut off, so it counts as a failure, reported as
    // an empty string. readlink adds no terminator, hence the next step.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof program - 1)
        return std::wstring();
    program[length] = '\0';
    CuPath path(CuMakePath(CuWidePath(program), true, kSep), kSep, true);
    // Drops the program and the two folders above it: "/opt/p/Sys/bin/prog" gives "/opt/p".
    path.RemoveLastPathComponents(3);
    return path.GetText();
}

bool IsPathKey(const std::wstring& key)
{
    auto endsWith = [&](const wchar_t* suffix) {
        size_t n = std::wcslen(suffix);
        return key.size() >= n && CuCompareNoCase(key.c_str() + key.size() - n, suffix) == 0;
    };
    if (!endsWith(L"path") && !endsWith(L"paths"))
        return false;
    // The image-generation service's *Path settings are request paths of its URL.
    const size_t leaf = key.rfind(L'.');
    if (leaf != std::wstring::npos) {
        // Finds the name between the last two dots, or from the start when there is one dot. In
        // "svc.Dreamloom.EditPath" leaf is 13 and table is 3, so from is 4 and the length is 9.
        // The test for leaf 0 keeps leaf - 1 from wrapping.
        const size_t table = key.rfind(L'.', leaf == 0 ? 0 : leaf - 1);
        const size_t from = table == std::wstring::npos || table >= leaf ? 0 : table + 1;
        if (leaf - from == 9 && CuCompareNoCase(key.substr(from, 9).c_str(), L"Dreamloom") == 0)
            return false;
    }
    return true;
}

std::wstring FileFolder(const wchar_t* filePath)
{
    // Made absolute so that a file named relative to the working folder anchors its
    // pieces there, not at the file-system root.
    CuPath path(CuMakePath(filePath ? filePath : L"", true, kSep), kSep, true);
    path.RemoveLastPathComponents(1);
    // A file directly below the root leaves nothing after the removal, so the root itself is
    // returned.
    return path.GetText().empty() ? std::wstring(1, kSep) : path.GetText();
}

std::wstring FileBaseName(const wchar_t* filePath)
{
    std::wstring path(filePath ? filePath : L"");
    // Backslashes become separators first, so "a\b.properties" also yields just the last name.
    for (wchar_t& c : path)
        if (c == L'\\')
            c = kSep;
    return CuPath(path, kSep).GetFileNameNoExt();
}

std::wstring ResolvePathValue(const std::wstring& value, const wchar_t* filePath)
{
    std::wstring folder = FileFolder(filePath);
    std::vector<std::wstring> pieces;
    CuRegexSplit(value, L";", pieces);
    std::wstring result;
    for (size_t i = 0; i < pieces.size(); ++i)
        result += (i ? L";" : L"") + ResolvePiece(pieces[i], folder);
    return result;
}

} // namespace Props
