// Owns one compiled PCRE2 pattern per object and turns PCRE2's offset vector into ranges of its
// own. Compile has to succeed before Match, whose ranges GetSubstring then applies to the wide
// subject by converting it to UTF-8 again. The code unit width must be defined before pcre2.h is
// included, since it selects the 8-bit functions behind the generic names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "pixmill/foundation/CuPRegex.h"

#include "pixmill/foundation/TextConvert.h"

#include <pcre2.h>

#include <climits>
#include <cstring>
#include <memory>
#include <utility>

static_assert(CuPRegex::kCaseless == PCRE2_CASELESS, "the caseless option is PCRE2's own bit");

namespace {

// The limits every match runs under, shared by all threads (a match context is only read
// by pcre2_match).
pcre2_match_context* LimitedMatchContext()
{
    // Built once, on first use, and kept for the life of the process. If it cannot be created it
    // stays null, and pcre2_match then runs under the library's default limits.
    static pcre2_match_context* const context = [] {
        pcre2_match_context* made = pcre2_match_context_create(nullptr);
        if (made) {
            pcre2_set_match_limit(made, CuPRegex::kMatchLimit);
            pcre2_set_depth_limit(made, CuPRegex::kDepthLimit);
            pcre2_set_heap_limit(made, CuPRegex::kHeapLimitKiB);
        }
        return made;
    }();
    return context;
}

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Only the options a caller may choose reach the compiler; PCRE2_UTF is never among them.
uint32_t CompileOptions(int32_t options) { return static_cast<uint32_t>(options) & PCRE2_CASELESS; }

} // namespace

// The source is left without code, so matching on it throws until it is compiled again.
CuPRegex::CuPRegex(CuPRegex&& other) noexcept : m_code(std::exchange(other.m_code, nullptr)), m_options(other.m_options)
{
}

CuPRegex& CuPRegex::operator=(CuPRegex&& other) noexcept
{
    // Without this test, assigning an object to itself would free the code it is about to keep.
    if (this != &other) {
        pcre2_code_free(m_code);
        m_code = std::exchange(other.m_code, nullptr);
        m_options = other.m_options;
    }
    return *this;
}

CuPRegex::~CuPRegex() { pcre2_code_free(m_code); }

pcre2_real_code_8* CuPRegex::Compile(const char* utf8Pattern, int32_t options)
{
    // The new options stay in place even if the compile throws.
    m_options = options;
    return Compile(utf8Pattern);
}

pcre2_real_code_8* CuPRegex::Compile(const char* utf8Pattern)
{
    const char* pattern = utf8Pattern ? utf8Pattern : "";
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     CompileOptions(m_options), &errorCode, &errorOffset, nullptr);
    // Throwing before the old code is freed leaves an earlier expression usable.
    if (!code) {
        PCRE2_UCHAR message[256];
        if (pcre2_get_error_message(errorCode, message, sizeof message) < 0)
            std::strcpy(reinterpret_cast<char*>(message), "unknown error");
        const size_t length = std::strlen(pattern);
        // The offset is held to the pattern's length, so an error at its very end gives an empty
        // rest.
        const char* rest = pattern + (errorOffset < length ? errorOffset : length);
        throw exception(std::string(reinterpret_cast<const char*>(message)) + " at: " + rest);
    }
    pcre2_code_free(m_code);
    m_code = code;
    return m_code;
}

CuPRegex::MatchVector CuPRegex::Match(const char* utf8Subject, int32_t startOffset) const
{
    return Match(std::string_view(utf8Subject ? utf8Subject : ""), startOffset);
}

CuPRegex::MatchVector CuPRegex::Match(std::string_view utf8Subject, int32_t startOffset) const
{
    if (!m_code)
        throw exception("match on unitialized expression");
    MatchVector result;
    // A start equal to the size is allowed, as an empty match can lie there. The size limit lets
    // each offset fit int32_t.
    if (startOffset < 0 || static_cast<size_t>(startOffset) > utf8Subject.size() || utf8Subject.size() > INT32_MAX)
        return result;
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(m_code, nullptr));
    if (!data)
        return result;
    // Any error, a hit limit among them, is no match.
    const int count = pcre2_match(m_code, reinterpret_cast<PCRE2_SPTR>(utf8Subject.data()), utf8Subject.size(),
                                  static_cast<PCRE2_SIZE>(startOffset), 0, data.get(), LimitedMatchContext());
    // The count is one more than the highest group that took part: (a)|(b) on "a" gives two
    // entries, while on "b" it gives three with entry 1 unset.
    if (count <= 0)
        return result;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    result.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const PCRE2_SIZE start = ovector[2 * i], end = ovector[2 * i + 1];
        if (start == PCRE2_UNSET)
            result.push_back({-1, -1});
        else
            result.push_back({static_cast<int32_t>(start), static_cast<int32_t>(end)});
    }
    return result;
}

std::wstring CuPRegex::GetSubstring(const std::wstring& subject, const MatchVector& match, uint32_t index)
{
    if (index >= match.size())
        throw exception("bad substring index");
    const MatchRange range = match[index];
    if (range.start < 0)
        return std::wstring();
    // The offsets count bytes, not wide characters: in "é=1" the digit is at byte 3 because é
    // takes two.
    const std::string bytes = CuWideToUtf8String(subject);
    // Both ends are clamped, so a range that came from a longer subject yields shorter text
    // instead of reading outside.
    const size_t start = std::min(static_cast<size_t>(range.start), bytes.size());
    const size_t end = std::min(std::max(static_cast<size_t>(std::max(range.end, 0)), start), bytes.size());
    return CuUtf8ToWideString(std::string_view(bytes).substr(start, end - start));
}
