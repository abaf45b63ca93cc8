// A path text with its separator ('/' for virtual paths and, on Linux, native ones)
// and the questions callers ask of it. A value object: every change copies the text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CuPath {
public:
    // normalise: every append runs the whole text through CuMakePath again.
    explicit CuPath(std::wstring text = std::wstring(), wchar_t separator = L'/', bool normalise = false)
        : m_normalise(normalise), m_separator(separator), m_text(std::move(text))
    {
    }

    const std::wstring& GetText() const { return m_text; }

    // Joins with the separator unless either side already has one. A null component
    // changes nothing.
    CuPath& AppendPathComponent(const wchar_t* component);
    CuPath& AppendPathComponent(const std::wstring& component) { return AppendPathComponent(component.c_str()); }

    // The text after the last separator (all of it without one).
    std::wstring GetFileName() const;
    // The file name cut before its last '.'.
    std::wstring GetFileNameNoExt() const;
    // From the last '.' of the text on, dot included; empty when a separator follows it.
    std::wstring GetFileExtension() const;
    // Up to the last separator; a root keeps its separator; "." without one.
    std::wstring GetParentPath() const;
    // Takes up to n trailing components off this path (at least one) and returns them
    // last first, joined by the separator: a/b/c with n = 2 returns c/b and keeps a.
    std::wstring RemoveLastPathComponents(int32_t n);

private:
    bool m_normalise;
    wchar_t m_separator;
    std::wstring m_text;
};

// Directory-walk callback that lists the names of a folder's entries into
// context (a std::vector<std::wstring>) without descending.
int32_t CuCollectEntryName(int32_t kind, const wchar_t* path, void* context);
