/*
 * Sends one JSON request per call with a fresh HttpClient and hands back status and body. Get and
 * Post both go through Call, where a null body means that none is set; the status is returned as
 * it came, for the caller to judge with Good.
 */
#include "pipeDevices/Dreamloom/RestService.h"

#include "sdk/net/HttpClient.h"

namespace dreamloom {

RestAnswer RestService::Get(const std::wstring& path) const { return Call(path, Util::kHttpGet, nullptr); }

RestAnswer RestService::Post(const std::wstring& path, const std::string& body) const
{
    return Call(path, Util::kHttpPost, &body);
}

RestAnswer RestService::Call(const std::wstring& path, int method, const std::string* body) const
{
    Util::HttpClient client;
    client.proxyMode = Util::HttpProxyMode::None;
    client.timeout = m_timeoutMs;
    client.setHeader(L"Content-Type", L"application/json");
    if (body)
        client.setBody(body->data(), body->size());
    // The default engine reads the answer's body whatever the method (the service answers
    // its POSTs with the images).
    client.useWinHttp = true;
    client.request(m_address.host, m_address.port, path, method);
    RestAnswer answer;
    answer.status = client.getStatus();
    // The body is assigned by length, so zero bytes in it do not cut it short.
    size_t length = 0;
    if (const uint8_t* bytes = client.getBody(&length))
        answer.body.assign(reinterpret_cast<const char*>(bytes), length);
    return answer;
}

} // namespace dreamloom
