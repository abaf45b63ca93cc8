/*
 * Resolves the name the host gives itself and returns the IPv4 addresses found, without
 * duplicates; when the host name or its lookup fails, the list comes back empty instead of an
 * error.
 */
#include "pixmill/foundation/net/CuGetLocalIPAddresses.h"

#include "pixmill/foundation/TextConvert.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

std::vector<std::wstring> CuGetLocalIPAddresses()
{
    std::vector<std::wstring> addresses;
    char name[257] = {};
    // One zeroed byte is held back, so a name cut at the buffer's end is still terminated.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return addresses;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return addresses;
    for (addrinfo* it = found; it; it = it->ai_next) {
        // ai_family limits the results to IPv4, which is what makes this cast valid.
        const in_addr& address = reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr;
        if (address.s_addr == htonl(INADDR_ANY))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        std::wstring wide = CuUtf8ToWideString(text);
        if (std::find(addresses.begin(), addresses.end(), wide) == addresses.end())
            addresses.push_back(wide);
    }
    freeaddrinfo(found);
    return addresses;
}
