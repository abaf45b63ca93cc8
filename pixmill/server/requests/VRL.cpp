/*
 * Splits a request URL into named parts and decoded parameters, and derives the cache key its
 * result is filed under. Parsing strips host and server root, takes off a client id in the data
 * center model and separates script from query; the parameters are then written back in map order
 * as the canonical relUrl. GetRelUrl hashes that text into the key on first use and keeps it until
 * SetPart replaces relUrl. The free functions at the end turn the key into tag and result paths
 * under "results:".
 */
#include "pixmill/server/requests/VRL.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/vfs/HashedPath.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <set>
#include <vector>

namespace {

constexpr std::wstring_view kHttpScheme = L"http://";

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// count hexadecimal digits at cursor; -1 when one is missing or not a digit.
int32_t ReadHex(std::wstring_view text, size_t cursor, int count)
{
    if (cursor + static_cast<size_t>(count) > text.size())
        return -1;
    // Callers ask for 2 or 4 digits, so the value is at most 0xFFFF and can neither overflow nor
    // be mistaken for the -1 of a failure.
    int32_t value = 0;
    for (int i = 0; i < count; ++i) {
        const int digit = HexDigit(text[cursor + static_cast<size_t>(i)]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// A "%XX" escape of a UTF-8 continuation byte at cursor, or -1.
int32_t ContinuationAt(std::wstring_view text, size_t cursor)
{
    if (cursor >= text.size() || text[cursor] != L'%')
        return -1;
    const int32_t value = ReadHex(text, cursor + 1, 2);
    return value >= 0x80 && value <= 0xBF ? value : -1;
}

// A character above 0xFFFF is split into its surrogate pair, so raw text and escapes meet in one
// UTF-16 form: a raw U+1F600 adds the same units, D83D DE00, as %uD83D%uDE00.
void AppendUnits(std::u16string& out, wchar_t c)
{
    if (static_cast<uint32_t>(c) > 0xFFFF)
        out += CuWideToUtf16(std::wstring_view(&c, 1));
    else
        out.push_back(static_cast<char16_t>(c));
}

// Decodes a script or value up to its end or the first raw '&': escapes, '+' as a blank.
// Decoded surrogate halves that pair up join into one character; a lone one stays.
std::wstring DecodeUrlText(std::wstring_view text)
{
    std::u16string units;
    for (size_t at = 0; at < text.size() && text[at] != L'&';) {
        const wchar_t c = text[at];
        if (c == L'%') {
            size_t cursor = at + 1;
            const int32_t value = DecodeUrlEscape(text, cursor);
            // Zero means a malformed or cut-off escape, but also %00 and %u0000, so an escape can
            // never put a NUL into the text.
            if (value == 0)
                throw Util::VRLException(L"Illegal url encoding at %ls", std::wstring(text.substr(at)).c_str());
            AppendUnits(units, static_cast<wchar_t>(value));
            at = cursor;
            continue;
        }
        // Only a raw '+' is a blank; %2B went through the escape branch and stays a plus.
        AppendUnits(units, c == L'+' ? L' ' : c);
        ++at;
    }
    return CuUtf16ToWide(units);
}

// The canonical form writes these three as escapes so that a value cannot be read as
// another parameter; every other character stands as decoded.
void AppendCanonicalValue(std::wstring& out, const std::wstring& value)
{
    for (wchar_t c : value) {
        if (c == L'=')
            out += L"%3D";
        else if (c == L'&')
            out += L"%26";
        else if (c == L'?')
            out += L"%3F";
        else
            out.push_back(c);
    }
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::wstring> SplitAtCommas(const std::wstring& text)
{
    std::vector<std::wstring> pieces;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(L',', start);
        pieces.push_back(text.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start));
        if (comma == std::wstring::npos)
            return pieces;
        start = comma + 1;
    }
}

std::wstring ImageServerRoot()
{
    const wchar_t* root = Props::GetString(nullptr, L"global.ImageServerRoot");
    if (!root || !*root)
        throw Util::BaseException(L"Could not get the ImageServerRoot property");
    return root;
}

// A missing property, or any value but "true" in whatever case, means the model is off.
bool DataCenterModel()
{
    const wchar_t* value = Props::GetString(nullptr, L"global.DataCenterModel");
    return value && CuCompareNoCase(value, L"true") == 0;
}

// Throws instead of returning null, so that a null from GetCachedMediaPath can only mean that no
// result was found. The caller owns the copy.
wchar_t* HostCopy(const std::wstring& text)
{
    wchar_t* copy = HostHeapWcsDup(text.c_str());
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

} // namespace

// On entry cursor stands just behind the '%'. On success it moves past everything consumed,
// including the continuation escapes; on 0 it has not moved, and the caller reports the text from
// the '%' on.
int32_t DecodeUrlEscape(std::wstring_view text, size_t& cursor)
{
    // The %uXXXX form yields a single UTF-16 unit, which may be half of a surrogate pair;
    // DecodeUrlText joins the halves.
    if (cursor < text.size() && (text[cursor] == L'u' || text[cursor] == L'U')) {
        const int32_t value = ReadHex(text, cursor + 1, 4);
        if (value <= 0)
            return 0;
        cursor += 5;
        return value;
    }
    const int32_t lead = ReadHex(text, cursor, 2);
    if (lead <= 0)
        return 0;
    cursor += 2;
    // Two-byte UTF-8: %C3%A9 has lead 0xC3 and second byte 0xA9, giving (3 << 6) | 0x29 = 0xE9.
    // Without a continuation escape the lead is returned as a character of its own, and the text
    // behind it is read separately.
    if (lead >= 0xC0 && lead <= 0xDF) {
        const int32_t second = ContinuationAt(text, cursor);
        if (second < 0)
            return lead;
        cursor += 3;
        return ((lead & 0x1F) << 6) | (second & 0x3F);
    }
    // Three-byte UTF-8: %E2%82%AC gives (2 << 12) | (2 << 6) | 0x2C = 0x20AC. If either
    // continuation is missing, only the lead is consumed, so a lone %E9 still decodes to 0xE9.
    if (lead >= 0xE0 && lead <= 0xEF) {
        const int32_t second = ContinuationAt(text, cursor);
        const int32_t third = second < 0 ? -1 : ContinuationAt(text, cursor + 3);
        if (third < 0)
            return lead;
        cursor += 6;
        return ((lead & 0x0F) << 12) | ((second & 0x3F) << 6) | (third & 0x3F);
    }
    return lead;
}

namespace Util {

VRL::VRL(const wchar_t* url)
{
    // Checked before the call, since making a string view from a null pointer is undefined.
    if (!url)
        throw BaseException(L"NULL VRL in constructor");
    Parse(url);
}

VRL::VRL(std::wstring_view url) { Parse(url); }

// Takes ready-made pieces without parsing: relUrl is used as given, no canonical form is built,
// and the key comes from whatever relUrl the parts hold. The flags must arrive in the order of the
// initialisers.
VRL::VRL(uint8_t flags[4], UrlTextMap parts, UrlTextMap parameters)
    : dataCenter(flags[0]), reserved(flags[1]), useCache(flags[2]), noCache(flags[3])
{
    // Entries keep the case-sensitive order whatever order the maps came with.
    m_parts.insert(parts.begin(), parts.end());
    m_parameters.insert(parameters.begin(), parameters.end());
}

void VRL::Parse(std::wstring_view url)
{
    // Read first, so a missing root property fails every parse, even of a URL that does not start
    // with the root.
    const std::wstring root = ImageServerRoot();
    m_parts[L"url"] = std::wstring(url);

    std::wstring_view text = url;
    if (text.substr(0, kHttpScheme.size()) == kHttpScheme) {
        const size_t slash = text.find(L'/', kHttpScheme.size());
        if (slash == std::wstring_view::npos)
            throw VRLException(L"Invalid VRL: %ls", std::wstring(url).c_str());
        text.remove_prefix(slash);
    }
    // The root must end at a '/', a '?' or the end of the text; otherwise the root "/img" would
    // also be cut out of "/img2/a.dct".
    if (text.substr(0, root.size()) == root &&
        (text.size() == root.size() || text[root.size()] == L'/' || text[root.size()] == L'?'))
        text.remove_prefix(root.size());
    if (!text.empty() && text.front() == L'/')
        text.remove_prefix(1);
    const std::wstring relUrl(text);
    // This is the text as it came. BuildCanonicalForm replaces it later, except for nc=1, where it
    // stays.
    m_parts[L"relUrl"] = relUrl;
    // Only url and relUrl exist after this return, so GetPart gives null for the script.
    if (relUrl.empty())
        return;

    std::wstring rest = relUrl;
    if (DataCenterModel()) {
        dataCenter = 1;
        const size_t slash = relUrl.find(L'/');
        if (slash == std::wstring::npos)
            throw VRLException(L"Unable to extract client id from %ls", relUrl.c_str());
        // "acme/dir/a.dct" gives the client id "acme" and leaves "dir/a.dct" to be split into
        // script and query.
        m_parts[L"clientid"] = relUrl.substr(0, slash);
        rest = relUrl.substr(slash + 1);
    }

    // The script ends at the first '?', or before the last '/' ahead of the first '='
    // (the path form dir/script.dct/w=100&h=50).
    std::wstring scriptText = rest;
    std::wstring query;
    size_t afterSlash = std::wstring::npos;
    for (size_t at = 0; at < rest.size(); ++at) {
        const wchar_t c = rest[at];
        if (c == L'?') {
            scriptText = rest.substr(0, at);
            query = rest.substr(at + 1);
            break;
        }
        if (c == L'=') {
            // For "dir/script.dct/w=100" the last slash is at 14 and afterSlash is 15, so the
            // script is the first 14 characters and the query "w=100". With no slash before the
            // '=', the whole text stays the script and the query is empty.
            if (afterSlash != std::wstring::npos) {
                scriptText = rest.substr(0, afterSlash - 1);
                query = rest.substr(afterSlash);
            }
            break;
        }
        if (c == L'/')
            afterSlash = at + 1;
    }
    // Decoded only after the split, so an escaped %3F or %3D in the script's name does not act as
    // a separator.
    const std::wstring script = DecodeUrlText(scriptText);
    m_parts[L"script"] = script;
    m_parts[L"query"] = query;
    ParseQuery(rest, query);
    BuildCanonicalForm(script);
}

// Walks the raw query pair by pair: in "w=100&h=50" the first '&' is at 5, so the next name starts
// at 6. Names are stored undecoded, a repeated name keeps its last value, an empty value is
// allowed and a trailing '&' is ignored.
void VRL::ParseQuery(const std::wstring& rest, const std::wstring& query)
{
    size_t at = 0;
    while (at < query.size()) {
        const size_t equals = query.find(L'=', at);
        if (equals == std::wstring::npos)
            throw VRLException(L"Missing value for %ls at %ls", rest.c_str(), query.substr(at).c_str());
        if (equals == at)
            throw VRLException(L"Invalid url %ls at %ls", rest.c_str(), query.substr(at).c_str());
        const std::wstring name = query.substr(at, equals - at);
        const size_t amp = query.find(L'&', equals + 1);
        // Decoding stops at the '&'; a failure quotes the query from the escape on.
        SetParam(name, DecodeUrlText(std::wstring_view(query).substr(equals + 1)));
        at = amp == std::wstring::npos ? query.size() : amp + 1;
    }
}

// Parameters are written in map order, so URLs that differ only in parameter order share a key.
// The value of nc lists names to leave out: "s.dct?w=2&nc=id&id=7&h=1" becomes "/s.dct?h=1&w=2".
void VRL::BuildCanonicalForm(const std::wstring& script)
{
    std::set<std::wstring, StringDictLess> excluded{StringDictLess{false}};
    const wchar_t* nc = GetParam(L"nc");
    if (nc) {
        // Exactly "1" turns caching off for the request as a whole instead of naming a parameter
        // to leave out.
        if (std::wstring_view(m_parameters.find(L"nc")->second) == L"1") {
            noCache = 1;
            return;
        }
        for (std::wstring& name : SplitAtCommas(m_parameters.find(L"nc")->second))
            excluded.insert(std::move(name));
        excluded.insert(L"nc");
    }
    // The priority never enters the key.
    if (GetParam(L"jp"))
        excluded.insert(L"jp");

    std::wstring canonical = L"/" + script;
    bool first = true;
    for (const auto& [name, value] : m_parameters) {
        if (excluded.count(name))
            continue;
        canonical += first ? L'?' : L'&';
        first = false;
        canonical += name;
        canonical += L'=';
        AppendCanonicalValue(canonical, value);
    }
    // Written straight into the map, without SetPart's reset: during construction no key has been
    // made yet.
    m_parts[L"relUrl"] = canonical;
}

// The pointer leads into the map's own text; it must not be used after that part is set again or
// the object is gone.
const wchar_t* VRL::GetPart(const wchar_t* name) const
{
    if (!name)
        return nullptr;
    auto found = m_parts.find(std::wstring_view(name));
    return found == m_parts.end() ? nullptr : found->second.c_str();
}

void VRL::SetPart(const std::wstring& name, const std::wstring& value)
{
    m_parts[name] = value;
    // The key is derived from relUrl alone, so other parts can change without dropping it.
    if (name == L"relUrl")
        m_key.reset();
}

const wchar_t* VRL::GetParam(const wchar_t* name) const
{
    if (!name)
        return nullptr;
    auto found = m_parameters.find(std::wstring_view(name));
    return found == m_parameters.end() ? nullptr : found->second.c_str();
}

// Changes neither relUrl nor the key: a parameter set after parsing is seen by GetParam but does
// not move the cached result.
void VRL::SetParam(const std::wstring& name, const std::wstring& value) { m_parameters[name] = value; }

// Null only when there is no relUrl part, which can happen with the constructor that takes
// ready-made maps. The pointer holds until relUrl is set again.
const wchar_t* VRL::GetRelUrl() const
{
    if (!m_key) {
        auto relUrl = m_parts.find(std::wstring_view(L"relUrl"));
        if (relUrl == m_parts.end())
            return nullptr;
        // The hashing rewrites this copy in place, so the relUrl part keeps its readable form.
        std::wstring key = relUrl->second;
        CuHashedPath(key, 10);
        m_key = std::move(key);
    }
    return m_key->c_str();
}

namespace {

struct ResultSearch {
    std::wstring prefix;
    std::wstring found;
};

int32_t MatchResult(int32_t kind, const wchar_t* path, void* context)
{
    auto* search = static_cast<ResultSearch*>(context);
    if (kind != 0)
        return 1; // folders are not entered
    try {
        // Both sides have gone through CuMakePath with the same arguments; a raw path could differ
        // in spelling and miss the prefix.
        if (CuMakePath(path, false, L'/').starts_with(search->prefix)) {
            search->found = path;
            return 2;
        }
    } catch (const BaseException&) {
        // An entry whose name cannot be normalised is no result.
    }
    return 0;
}

} // namespace

// A result counts only if its tag file exists. The key does not tell the result's full name, so
// the key's folder is searched for a file starting with the key and "-0000": for a key ending in
// "x", "x-0000.jpg" would match. When nothing is found, path is left untouched.
bool VRL::FindCachedResult(std::wstring& path)
{
    const wchar_t* key = GetRelUrl();
    if (!key)
        return false;
    const std::wstring base = std::wstring(L"results:") + key;
    if (!VirtualFileSystem::exists((base + L".tag").c_str()))
        return false;
    ResultSearch search{CuMakePath(base + L"-0000", false, L'/'), std::wstring()};
    const std::wstring parent = base.substr(0, base.rfind(L'/'));
    VirtualFileSystem::walk(parent.c_str(), MatchResult, &search);
    if (search.found.empty())
        return false;
    path = search.found;
    return true;
}

} // namespace Util

std::wstring CachedTagPathOf(const Util::VRL& url)
{
    const wchar_t* key = url.GetRelUrl();
    return std::wstring(L"results:") + (key ? key : L"") + L".tag";
}

// Gives empty text where GetRelUrl gives null, so callers need no null check.
std::wstring CacheKeyOf(const Util::VRL& url)
{
    const wchar_t* key = url.GetRelUrl();
    return key ? key : L"";
}

// A null or malformed URL is not answered with null: the exception from parsing reaches the
// caller.
wchar_t* GetCachedTagPath(const wchar_t* url)
{
    Util::VRL parsed(url);
    return HostCopy(CachedTagPathOf(parsed));
}

// Null means that the tag or the result file was not found; parse errors are thrown here too.
wchar_t* GetCachedMediaPath(const wchar_t* url)
{
    Util::VRL parsed(url);
    std::wstring path;
    return parsed.FindCachedResult(path) ? HostCopy(path) : nullptr;
}
