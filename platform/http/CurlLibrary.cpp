// libcurl opened at the first transfer of a process, not when a device that may transfer is
// loaded: with its TLS, HTTP/2, SSH, LDAP, Kerberos and IDN libraries it is the largest tree a
// device brings, and most runs never send a request. The engine calls libcurl by its own
// names; the entry points it uses are defined here and pass each call on to the library opened
// once ("libcurl.so.4", RTLD_NOW | RTLD_LOCAL, kept open until the process ends). A library or
// call that cannot be found throws an exception naming it, where a failed transfer throws.
#include "sdk/glue/BaseException.h"
#include "sdk/glue/OpenedLibrary.h"

#include <curl/curl.h>

#include <cstdarg>

namespace {

struct CurlCalls {
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_easy_reset) easyReset = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&curl_easy_perform) easyPerform = nullptr;
    decltype(&curl_easy_strerror) easyStrerror = nullptr;
    decltype(&curl_slist_append) slistAppend = nullptr;
    decltype(&curl_slist_free_all) slistFreeAll = nullptr;
    decltype(&curl_share_init) shareInit = nullptr;
    decltype(&curl_share_setopt) shareSetopt = nullptr;
    std::string failure;
};

CurlCalls OpenCurl()
{
    static oxsdk::OpenedLibrary library("libcurl.so.4");
    CurlCalls calls;
    library.Resolve(calls.globalInit, "curl_global_init");
    library.Resolve(calls.easyInit, "curl_easy_init");
    library.Resolve(calls.easyCleanup, "curl_easy_cleanup");
    library.Resolve(calls.easyReset, "curl_easy_reset");
    library.Resolve(calls.easySetopt, "curl_easy_setopt");
    library.Resolve(calls.easyGetinfo, "curl_easy_getinfo");
    library.Resolve(calls.easyPerform, "curl_easy_perform");
    library.Resolve(calls.easyStrerror, "curl_easy_strerror");
    library.Resolve(calls.slistAppend, "curl_slist_append");
    library.Resolve(calls.slistFreeAll, "curl_slist_free_all");
    library.Resolve(calls.shareInit, "curl_share_init");
    library.Resolve(calls.shareSetopt, "curl_share_setopt");
    calls.failure = library.failure();
    return calls;
}

// The calls, the library opened on the first use; throws when it or a call is missing.
const CurlCalls& Curl()
{
    static const CurlCalls calls = OpenCurl();
    if (!calls.failure.empty())
        throw Util::BaseException(L"%s", calls.failure.c_str());
    return calls;
}

} // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return Curl().globalInit(flags); }

CURL* curl_easy_init() { return Curl().easyInit(); }

void curl_easy_cleanup(CURL* handle) { Curl().easyCleanup(handle); }

void curl_easy_reset(CURL* handle) { Curl().easyReset(handle); }

// The one value after the option is read by the option's type band, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...)
{
    const CurlCalls& calls = Curl();
    va_list values;
    va_start(values, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        code = calls.easySetopt(handle, option, va_arg(values, long));
    else if (option < CURLOPTTYPE_OFF_T)
        code = calls.easySetopt(handle, option, va_arg(values, void*)); // objects and functions
    else if (option < CURLOPTTYPE_BLOB)
        code = calls.easySetopt(handle, option, va_arg(values, curl_off_t));
    else
        code = calls.easySetopt(handle, option, va_arg(values, void*));
    va_end(values);
    return code;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...)
{
    const CurlCalls& calls = Curl();
    va_list values;
    va_start(values, info);
    const CURLcode code = calls.easyGetinfo(handle, info, va_arg(values, void*));
    va_end(values);
    return code;
}

CURLcode curl_easy_perform(CURL* handle) { return Curl().easyPerform(handle); }

const char* curl_easy_strerror(CURLcode code) { return Curl().easyStrerror(code); }

curl_slist* curl_slist_append(curl_slist* list, const char* line) { return Curl().slistAppend(list, line); }

void curl_slist_free_all(curl_slist* list) { Curl().slistFreeAll(list); }

CURLSH* curl_share_init() { return Curl().shareInit(); }

// What to share is an int; the lock functions and their user data are pointers.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...)
{
    const CurlCalls& calls = Curl();
    va_list values;
    va_start(values, option);
    CURLSHcode code;
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
        code = calls.shareSetopt(share, option, va_arg(values, int));
    else
        code = calls.shareSetopt(share, option, va_arg(values, void*));
    va_end(values);
    return code;
}

} // extern "C"
