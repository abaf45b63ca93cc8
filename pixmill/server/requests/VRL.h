// Request URLs (VRL): the parsed form of one request URL, its canonical form and cache
// key, the shared-result files that hang off the key, and the free functions the Cache
// suite and the script functions reach through the server layer's init.
//
//   /rhost/catalog/thumb.dct?src=a.jpg&w=120   script catalog/thumb.dct, src and w
//   /rhost/dir/a.dct/w=1&h=2                   the path form: script dir/a.dct, w and h
//
// Texts are wide; where they meet bytes (the key's hash, the request blob) they are
// UTF-16, so the key of a URL is the same in every process and on every machine.
#pragma once

#include "pixmill/foundation/StringDict.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Util {

// Parts and parameters order their names by plain UTF-16 code units, case-sensitive.
using UrlTextMap = std::map<std::wstring, std::wstring, StringDictLess>;

class VRL {
public:
    // Parses the URL (see VRL.cpp). Throws Util::BaseException for a null URL or a
    // missing global.ImageServerRoot, Util::VRLException for a malformed URL.
    explicit VRL(const wchar_t* url);
    explicit VRL(std::wstring_view url);
    // A URL rebuilt from its stored form (the request blob): no parsing, no properties.
    VRL(uint8_t flags[4], UrlTextMap parts, UrlTextMap parameters);

    // The part's text, or null; valid while the object lives and the part is not set again.
    const wchar_t* GetPart(const wchar_t* name) const;
    void SetPart(const std::wstring& name, const std::wstring& value);
    const wchar_t* GetParam(const wchar_t* name) const;
    void SetParam(const std::wstring& name, const std::wstring& value);
    void RemoveParam(const std::wstring& name) { m_parameters.erase(name); }
    const wchar_t* GetClientId() const { return GetPart(L"clientid"); }

    // The cache key, "/ccc/ccc/cccccccccc_aaaaaaaaaa_0" from the "relUrl" part; null
    // without that part. Computed on the first call.
    const wchar_t* GetRelUrl() const;
    // The virtual path of an existing shared result ("results:" + key + "-0000..."),
    // found only while the result's tag file exists.
    bool FindCachedResult(std::wstring& path);

    const UrlTextMap& Parts() const { return m_parts; }
    const UrlTextMap& Parameters() const { return m_parameters; }

    uint8_t dataCenter = 0;
    uint8_t reserved = 0;
    uint8_t useCache = 1;
    uint8_t noCache = 0;

private:
    void Parse(std::wstring_view url);
    void ParseQuery(const std::wstring& rest, const std::wstring& query);
    void BuildCanonicalForm(const std::wstring& script);

    UrlTextMap m_parts{StringDictLess{false}};
    UrlTextMap m_parameters{StringDictLess{false}};
    mutable std::optional<std::wstring> m_key; // computed on first use
};

} // namespace Util

// Decodes one escape; cursor stands just after the '%' and is moved past what was used.
// Answers the UTF-16 code unit (or, for joined UTF-8 escapes, the code point), 0 for an
// invalid escape (bad digits, the end of the text, or a value of 0).
int32_t DecodeUrlEscape(std::wstring_view text, size_t& cursor);

// The tag file of a URL's shared result: "results:" + key + ".tag".
std::wstring CachedTagPathOf(const Util::VRL& url);
// The key, or empty for a URL without "relUrl" (the script functions' hook).
std::wstring CacheKeyOf(const Util::VRL& url);

// For the Cache suite and the script functions: new host-heap texts (HostHeapFree), or
// null. The first two parse the URL and let its exceptions pass.
wchar_t* GetCachedTagPath(const wchar_t* url);
wchar_t* GetCachedMediaPath(const wchar_t* url);
