// The remote file device's URL forms: the clean-up, the bare URL, the authority with its
// percent-decoding, a redirect's target and the masked form for logs. Failures are the
// device's code 7; anything else thrown is a finding.
#include "FuzzInput.h"

#include "pipeDevices/Farshare/FarshareErrors.h"
#include "pipeDevices/Farshare/UrlForms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const bool ftp = input.Flag();
    const std::wstring url = input.Text(false);
    const farshare::CleanedUrl cleaned = farshare::CleanUrl(url);
    fuzz::Check(cleaned.url.size() <= url.size(), "the clean-up only cuts");
    fuzz::Check(cleaned.extension.size() <= 32, "extensions stay short");
    const std::wstring bare = farshare::BareUrl(cleaned.url);
    fuzz::Check(bare.size() <= cleaned.url.size(), "the bare URL is part of the URL");
    try {
        const farshare::Authority authority = farshare::ParseAuthority(bare, ftp);
        fuzz::Check(!authority.host.empty(), "an authority has a host");
        fuzz::Check(authority.port >= -1 && authority.port <= 65535, "ports fit");
    } catch (const farshare::PipeException& failure) {
        fuzz::Check(failure.code() == farshare::kMalformedUrl, "authority failures are code 7");
    }
    try {
        farshare::RedirectTarget(L"https://h/a/b", url);
    } catch (const farshare::PipeException& failure) {
        fuzz::Check(failure.code() == farshare::kMalformedUrl || failure.code() == farshare::kHttpLoadFailed,
                    "redirect failures are codes 1 and 7");
    }
    farshare::MaskCredentials(url);
    return 0;
}
