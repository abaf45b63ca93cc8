#include "pixmill/foundation/props/PropertyPaths.h"

#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/CuPath.h"

#include <cwchar>
#include <vector>

namespace Props {
namespace {

constexpr wchar_t kSep = L'/';

std::wstring ResolvePiece(const std::wstring& piece, const std::wstring& folder)
{
    if (CuSkipSpecifier(piece.c_str()))
        return piece; // a mount's path: the virtual file system resolves it
    if (!piece.empty() && CuIsSeparator(piece[0]))
        return CuMakePath(piece, false, kSep);
    return CuPath(folder, kSep, true).AppendPathComponent(piece).GetText();
}

} // namespace

bool IsPathKey(const std::wstring& key)
{
    auto endsWith = [&](const wchar_t* suffix) {
        size_t n = std::wcslen(suffix);
        return key.size() >= n && CuCompareNoCase(key.c_str() + key.size() - n, suffix) == 0;
    };
    return endsWith(L"path") || endsWith(L"paths");
}

std::wstring FileFolder(const wchar_t* filePath)
{
    // Made absolute so that a file named relative to the working folder anchors its
    // pieces there, not at the file-system root.
    CuPath path(CuMakePath(filePath ? filePath : L"", true, kSep), kSep, true);
    path.RemoveLastPathComponents(1);
    return path.GetText().empty() ? std::wstring(1, kSep) : path.GetText();
}

std::wstring FileBaseName(const wchar_t* filePath)
{
    std::wstring path(filePath ? filePath : L"");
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
