// Dot segments in the path part of virtual paths. Paths come from request URLs, so a
// "." or ".." segment is resolved before a kind sees the path, and one that climbs
// above the mount's root is refused.
#pragma once

#include <string>

namespace VirtualFileSystem {

// True when a segment (between '/' or '\\') consists only of dots.
bool HasDotSegment(const std::wstring& rest);
// The rest unchanged when it has no dot segment, else its segments joined by '/' after
// resolving "." and "..";
// raises Util::BaseException "Illegal path: %ls" when it climbs above the root.
std::wstring SafeRest(const std::wstring& rest);
// False when the rest climbs above the root.
bool RestStaysInRoot(const std::wstring& rest);

} // namespace VirtualFileSystem
