// What a request run's script may read of its request: the request server's Request
// implements it, so the HttpRequest object reads the request without this layer knowing
// the server's record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ScriptRequestView {
public:
    // The request URL's parameter (exact, case-sensitive name), or null.
    virtual const wchar_t* Parameter(const wchar_t* name) const = 0;
    // In the parameter map's order.
    virtual std::vector<std::wstring> ParameterNames() const = 0;
    // The request URL's not-cached flag.
    virtual bool NotCached() const = 0;
    // A part of the request URL ("url", "query", "script" ...), or null.
    virtual const wchar_t* UrlPart(const wchar_t* name) const = 0;
    // The header's value (name compared without regard to case), or null.
    virtual const wchar_t* Header(const wchar_t* name) const = 0;
    virtual std::vector<std::wstring> HeaderNames() const = 0;
    // The stored path of an uploaded file, or null.
    virtual const wchar_t* FileParam(const wchar_t* name) const = 0;
    virtual std::vector<std::wstring> FileParamNames() const = 0;
    virtual int32_t JobId() const = 0;
    virtual int32_t BatchId() const = 0;
    virtual const std::wstring& JobTempDir() const = 0;
    virtual const std::wstring& BatchTempDir() const = 0;

protected:
    ~ScriptRequestView() = default;
};
