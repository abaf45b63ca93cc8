// Drops or keeps log lines by the module code that opens them ("BM: ...", "JQ: ...").
// "+bm,jq" keeps only lines of those modules; "pp, ps" (or "-pp,ps") drops theirs.
#pragma once

#include "pixmill/foundation/log/Logger.h"

#include <cstdint>
#include <vector>

namespace Log {

class ModuleCodeFilter : public Logger::LogFilter {
public:
    explicit ModuleCodeFilter(const wchar_t* text);

    bool Accept(int32_t level, const wchar_t* prefix, const wchar_t* text) override;

    bool IsInclude() const { return m_include; }
    const std::vector<uint16_t>& GetCodes() const { return m_codes; }

private:
    bool m_include = false;
    bool m_untagged = false;       // the answer for lines without a code, before inversion
    std::vector<uint16_t> m_codes; // two lowercase letters, the first in the high byte
};

} // namespace Log
