// The host's own IPv4 addresses, for scripts and the server's launch checks.
#pragma once

#include <string>
#include <vector>

// The addresses in dotted form, as the resolver lists them for the host's own name;
// 0.0.0.0 is never listed, and each address appears once.
std::vector<std::wstring> CuGetLocalIPAddresses();
