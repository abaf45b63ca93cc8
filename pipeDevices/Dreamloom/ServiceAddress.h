// Where the image generation web service listens, and the texts sent to it and returned
// from it: JSON escaping of wide texts.
#pragma once

#include <string>

namespace dreamloom {

constexpr int kDefaultServicePort = 7860;

struct ServiceAddress {
    std::wstring host;
    int port = kDefaultServicePort;
};

// "host" or "host:port"; the port's decimal digits up to the first other character (none
// gives 0).
ServiceAddress ParseServiceAddress(const std::wstring& text);

// The text as the inside of a JSON string: quote, backslash and control characters
// escaped, everything else kept.
std::wstring JsonEscape(const std::wstring& text);

} // namespace dreamloom
