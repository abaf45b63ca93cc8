// One request to the image generation web service: JSON in and out, never through a
// proxy (the service is on the LAN or this host), an unreachable service told apart by
// Util::ConnectException.
#pragma once

#include "pipeDevices/Dreamloom/ServiceAddress.h"

#include <string>

namespace dreamloom {

struct RestAnswer {
    int status = -1;
    std::string body;
    bool Good() const { return status == 200 || status == 201; }
};

class RestService {
public:
    // timeoutMs -1: the client's own bound.
    RestService(ServiceAddress address, int timeoutMs) : m_address(std::move(address)), m_timeoutMs(timeoutMs) {}

    RestAnswer Get(const std::wstring& path) const;
    RestAnswer Post(const std::wstring& path, const std::string& body) const;

private:
    RestAnswer Call(const std::wstring& path, int method, const std::string* body) const;

    ServiceAddress m_address;
    int m_timeoutMs;
};

} // namespace dreamloom
