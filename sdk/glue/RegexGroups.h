// The groups of the first match of a PCRE2 pattern: the whole match first, then each
// group (empty when it took no part). No groups when nothing matches or the pattern does
// not compile. Header-only: a plug-in that uses it links libpcre2-8 and nothing more.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <memory>
#include <string>
#include <vector>

namespace Util {
inline namespace glue {

inline std::vector<std::string> RegexGroups(const char* pattern, const std::string& text)
{
    struct CodeDeleter {
        void operator()(pcre2_code* code) const { pcre2_code_free(code); }
    };
    struct MatchDeleter {
        void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
    };
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code, CodeDeleter> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr));
    if (!code)
        return {};
    std::unique_ptr<pcre2_match_data, MatchDeleter> data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    const int found =
        pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr);
    if (found <= 0)
        return {};
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data.get());
    std::vector<std::string> groups;
    for (int i = 0; i < found; ++i)
        groups.push_back(vector[2 * i] == PCRE2_UNSET ? std::string()
                                                      : text.substr(vector[2 * i], vector[2 * i + 1] - vector[2 * i]));
    return groups;
}

} // namespace glue
} // namespace Util
