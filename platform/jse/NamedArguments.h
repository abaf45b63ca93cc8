// The Ductus named-argument form: `f(width: 100, height: 50)` becomes
// `f(<marker>({width: 100, height: 50}))`, so the call receives one object that the
// marker function tags as named. Works on tokens: strings, template literals, regular
// expressions and comments are never changed, and no line break is added, so line
// numbers stay as written.
#pragma once

#include <string>

namespace jse {

std::wstring RewriteNamedArguments(const std::wstring& source, const std::wstring& marker);

}  // namespace jse
