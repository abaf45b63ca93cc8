/*
 * Answers questions about a path by searching its text for the last separator or dot, and changes
 * it by cutting or appending. The searches look for the object's own separator and no other slash,
 * so a text with mixed slashes needs CuMakePath first, as the walk callback at the end does.
 */
#include "pixmill/foundation/path/CuPath.h"

#include "pixmill/foundation/path/CuMakePath.h"

CuPath& CuPath::AppendPathComponent(const wchar_t* component)
{
    if (!component)
        return *this;
    if (!CuIsSeparator(component[0]) && (m_text.empty() || !CuIsSeparator(m_text.back())))
        m_text += m_separator;
    m_text += component;
    if (m_normalise)
        m_text = CuMakePath(m_text, false, m_separator);
    return *this;
}

std::wstring CuPath::GetFileName() const
{
    const size_t last = m_text.rfind(m_separator);
    return last == std::wstring::npos ? m_text : m_text.substr(last + 1);
}

std::wstring CuPath::GetFileNameNoExt() const
{
    std::wstring name = GetFileName();
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos)
        name.resize(dot);
    return name;
}

std::wstring CuPath::GetFileExtension() const
{
    const size_t dot = m_text.rfind(L'.');
    // In "/a.b/c" the last dot belongs to a folder name; the separator after it shows that.
    if (dot == std::wstring::npos || m_text.find(m_separator, dot) != std::wstring::npos)
        return std::wstring();
    return m_text.substr(dot);
}

std::wstring CuPath::GetParentPath() const
{
    const size_t last = m_text.rfind(m_separator);
    if (last == std::wstring::npos)
        return L".";
    // Cutting "/name" or "x:/name" before the separator would leave "" or "x:", neither of which
    // names the root.
    const bool keepSeparator = last == 0 || m_text[last - 1] == L':';
    return m_text.substr(0, keepSeparator ? last + 1 : last);
}

std::wstring CuPath::RemoveLastPathComponents(int32_t n)
{
    std::wstring removed;
    int32_t step = 0;
    // The test comes last, so an n of 0 or less still takes one component.
    do {
        if (!removed.empty())
            removed += m_separator;
        const size_t last = m_text.rfind(m_separator);
        if (last == std::wstring::npos) {
            removed += m_text;
            m_text.clear();
        } else {
            removed += m_text.substr(last + 1);
            m_text.resize(last);
        }
        ++step;
    } while (step < n && !m_text.empty());
    return removed;
}

int32_t CuCollectEntryName(int32_t kind, const wchar_t* path, void* context)
{
    (void)kind;
    auto* names = static_cast<std::vector<std::wstring>*>(context);
    // GetFileName looks for '/', so the path is brought to that separator first.
    names->push_back(CuPath(CuMakePath(path, true, L'/'), L'/').GetFileName());
    return 1;
}
