// A text picture of a request record, every text shown as its UTF-16 units, so two
// processes can compare what each holds without trusting the blob code under test.
#pragma once

#include "pixmill/foundation/TextConvert.h"
#include "pixmill/server/requests/Request.h"

#include <cstdio>
#include <string>

namespace requesttest {

// Each unit becomes a space and four hex digits, so "A" gives "[ 0041 ]" and an empty text gives
// "[ ]". A character above U+FFFF shows as its two surrogates.
inline std::string Units(const std::wstring& text)
{
    std::string out = "[";
    for (char16_t unit : CuWideToUtf16(text)) {
        // Six bytes are enough: the space, four digits for a 16-bit unit and the closing zero.
        char hex[8];
        std::snprintf(hex, sizeof hex, " %04x", static_cast<unsigned>(unit));
        out += hex;
    }
    return out + " ]";
}

inline void DumpMap(std::string& out, const char* label, const Util::UrlTextMap& map)
{
    for (const auto& [key, value] : map)
        out += std::string(label) + " " + Units(key) + " = " + Units(value) + "\n";
}

// Without a URL the flags, part, param and key lines are left out, so its absence shows in the
// picture too. The request's temporary folder appears only as present or not, without its path.
inline std::string DumpRequest(Request& request)
{
    std::string out;
    Util::VRL* url = request.requestUrl.get();
    if (url) {
        out += "flags " + std::to_string(url->dataCenter) + " " + std::to_string(url->reserved) + " " +
               std::to_string(url->useCache) + " " + std::to_string(url->noCache) + "\n";
        DumpMap(out, "part", url->Parts());
        DumpMap(out, "param", url->Parameters());
        const wchar_t* key = url->GetRelUrl();
        out += "key " + CuWideToUtf8String(key ? key : L"(none)") + "\n";
    }
    out += "job " + std::to_string(request.jobNumber) + " batch " + std::to_string(request.batchNumber) + "\n";
    out += "jobTemp " + Units(request.jobTempFolder) + "\nbatchTemp " + Units(request.batchTempFolder) + "\n";
    DumpMap(out, "file", request.fileParams);
    DumpMap(out, "header", request.headers);
    out += request.tempFolder ? "tempFolder\n" : "no tempFolder\n";
    return out;
}

} // namespace requesttest
