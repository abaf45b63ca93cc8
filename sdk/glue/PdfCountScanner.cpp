#include "sdk/glue/PdfCountScanner.h"

#include <algorithm>
#include <climits>
#include <string_view>

namespace oxsdk {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

void PdfCountScanner::Feed(const char* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        Take(bytes[i]);
}

void PdfCountScanner::Take(char c)
{
    static constexpr std::string_view kKey = "/Count ";
    if (m_state == 0) {
        if (c == kKey[m_matched]) {
            if (++m_matched == kKey.size()) {
                m_matched = 0;
                m_state = 1;
                m_negative = false;
                m_value = 0;
            }
        } else {
            m_matched = c == kKey[0] ? 1 : 0;
        }
        return;
    }
    if (m_state == 1 && IsBlank(c))
        return;
    if (m_state == 1 && (c == '+' || c == '-')) {
        m_negative = c == '-';
        m_state = 2;
        return;
    }
    if (IsDigit(c)) {
        m_state = 3;
        m_value = std::min<int64_t>(m_value * 10 + (c - '0'), INT_MAX);
        return;
    }
    // The number ended: it counts, and this byte may start the next key.
    if (!m_negative && m_value > m_largest)
        m_largest = static_cast<int>(m_value);
    m_state = 0;
    m_matched = 0;
    Take(c);
}

int PdfCountScanner::Finish()
{
    if (m_state != 0 && !m_negative && m_value > m_largest)
        m_largest = static_cast<int>(m_value);
    m_state = 0;
    m_matched = 0;
    return m_largest;
}

} // namespace oxsdk
