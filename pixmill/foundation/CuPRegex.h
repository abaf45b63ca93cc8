// A compiled regular expression (PCRE2, 8-bit) matched against UTF-8 text. Patterns and
// subjects are plain bytes to the engine (no UTF mode): offsets are byte offsets into the
// UTF-8 subject. Matching runs under match, depth and heap limits, so a pattern built
// from outside text cannot run for minutes; a match that hits a limit is no match.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

class CuPRegex {
public:
    class exception : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // One (start, end) byte range; a group that took no part has start -1.
    struct MatchRange {
        int32_t start;
        int32_t end;
    };
    // Entry 0 is the whole match, entry n the n-th capturing group; empty for no match.
    using MatchVector = std::vector<MatchRange>;

    // Compile options: none, or caseless.
    static constexpr int32_t kNone = 0;
    static constexpr int32_t kCaseless = 0x00000008;

    CuPRegex() = default;
    explicit CuPRegex(int32_t options) : m_options(options) {}
    CuPRegex(const CuPRegex&) = delete;
    CuPRegex& operator=(const CuPRegex&) = delete;
    CuPRegex(CuPRegex&& other) noexcept;
    CuPRegex& operator=(CuPRegex&& other) noexcept;
    ~CuPRegex();

    int32_t GetOptions() const { return m_options; }

    // Compiles with the kept options and keeps the result (replacing an earlier one).
    // Throws exception "<library message> at: <pattern from the error offset>".
    pcre2_real_code_8* Compile(const char* utf8Pattern);
    // Sets the options, then compiles.
    pcre2_real_code_8* Compile(const char* utf8Pattern, int32_t options);
    bool IsCompiled() const { return m_code != nullptr; }

    // Matches the subject (up to its terminating zero) from startOffset. Throws
    // "match on unitialized expression" when nothing is compiled. Safe to call from
    // several threads on one compiled expression.
    MatchVector Match(const char* utf8Subject, int32_t startOffset) const;
    MatchVector Match(std::string_view utf8Subject, int32_t startOffset) const;

    // The text of entry index of a match of subject's UTF-8 form (empty for an unset
    // group). Throws "bad substring index" when index is not below the vector's size.
    static std::wstring GetSubstring(const std::wstring& subject, const MatchVector& match, uint32_t index);

    // Limits each match runs under (PCRE2's match limit, depth limit, heap in KiB).
    static constexpr uint32_t kMatchLimit = 10000000;
    static constexpr uint32_t kDepthLimit = 1000000;
    static constexpr uint32_t kHeapLimitKiB = 64 * 1024;

private:
    pcre2_real_code_8* m_code = nullptr;
    int32_t m_options = kNone;
};
