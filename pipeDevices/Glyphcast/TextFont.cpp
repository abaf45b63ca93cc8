/*
 * Turns a face name, a style text and pixel sizes into an open font. The style words fill a font
 * request first, then the remaining arguments complete it, and only then is the face opened. A
 * failure at any step returns a code at once and leaves the caller's outputs untouched.
 */
#include "pipeDevices/Glyphcast/TextFont.h"

#include "pipeDevices/Glyphcast/StyleWords.h"
#include "pipeDevices/Glyphcast/TextSuite.h"
#include "sdk/glue/HostCalls.h"

#include <cwctype>
#include <string>

namespace glyphcast {

namespace {

constexpr int kFontError = 2;

// Without a context the message is dropped and the plain code 2 is returned.
int FontError(PipeContext* context, const std::wstring& message)
{
    return context ? oxsdk::SetContextError(context, kFontError, message.c_str()) : kFontError;
}

// Applies the words of the style text, split at every run of white space (a leading or
// trailing run gives an empty word, which is unknown like any other).
int ApplyStyle(PipeContext* context, const wchar_t* style, fonts::FontRequest& request)
{
    if (!style || !*style)
        return kErrNone;
    const std::wstring text = style;
    for (size_t start = 0;;) {
        size_t end = start;
        while (end < text.size() && !std::iswspace(static_cast<wint_t>(text[end])))
            ++end;
        const std::wstring word = text.substr(start, end - start);
        const std::optional<int> value = StyleWordValue(word);
        if (!value)
            return FontError(context, L"Invalid font name modifier '" + word + L"'.");
        if (*value >= 0) {
            // Words apply left to right, so a later weight replaces an earlier one while the
            // italic, underline and strikeout flags add up.
            request.weight = *value;
        } else if (*value == kStyleItalic) {
            request.italic = true;
        } else if (*value == kStyleUnderline) {
            request.underline = true;
        } else if (*value == kStyleStrikeout) {
            request.strikeout = true;
        } else {
            // Any other negative value resets the request, undoing the words before it; words
            // after it still apply.
            request.weight = 400;
            request.italic = request.underline = request.strikeout = false;
        }
        if (end == text.size())
            return kErrNone;
        start = end;
        while (start < text.size() && std::iswspace(static_cast<wint_t>(text[start])))
            ++start;
    }
}

} // namespace

int CreateTextFont(PipeContext* context, const wchar_t* faceName, const wchar_t* style,
                   std::unique_ptr<fonts::FontFace>* out, int* trueTypeOut, int heightPixels, int escapementDegrees,
                   int smooth, int clearType)
{
    fonts::FontRequest request;
    if (int code = ApplyStyle(context, style, request); code != kErrNone)
        return code;
    request.face = faceName ? faceName : L"";
    request.height = heightPixels;
    request.escapement = escapementDegrees;
    // clearType wins over smooth when both are set.
    request.quality = clearType ? 5 : smooth ? 4 : 3;
    // Reached only once the style text has been accepted, and run before the face is looked up.
    InstallDueFontFolder();
    std::unique_ptr<fonts::FontFace> font;
    switch (fonts::FontFace::Open(request, font)) {
    case fonts::FontOpenResult::Opened:
        break;
    case fonts::FontOpenResult::NotVector:
        return FontError(context, L"Non-vector (Bitmap) fonts are not supported");
    case fonts::FontOpenResult::Failed:
        return kErrUnknownException;
    default:
        return FontError(context, L"Couldn't find the requested font");
    }
    // Has to be read before the move below, which leaves the local pointer null.
    if (trueTypeOut)
        *trueTypeOut = font->TrueType() ? 1 : 0;
    if (out)
        *out = std::move(font);
    return kErrNone;
}

} // namespace glyphcast
