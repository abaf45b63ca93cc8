// Text at the engine boundary: the engine stores UTF-16, the system wide text.
#pragma once

#include <string>

namespace jse {

std::u16string ToUtf16(const wchar_t* text, size_t length);
std::wstring FromUtf16(const char16_t* text, size_t length);
// Engine file keys are kept ASCII so the engine never reinterprets them.
std::string ToAsciiKey(const std::wstring& text);

}  // namespace jse

namespace jse {
std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const char* text);
}  // namespace jse
