// The AWS script extension (AWS.xdv, `#link "AWS"`): the class AWS, whose static functions
// give presigned Amazon S3 URLs that let their holder download or upload one object.
//
//   AWS.createS3GetURL(key, seconds [, bucket [, region [, profile [, logLevel]]]])
//   AWS.createS3PutURL(the same)
//
// A missing or empty bucket or region comes from local.AWS.S3.Bucket or local.AWS.Region;
// the profile (default "default") names the credentials in the AWS tools' files. A logLevel
// above 0 logs the canonical request and the string to sign at debug level, never a key.
#include "linkobjects/AWS/AwsProfile.h"
#include "linkobjects/AWS/S3Presigner.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/ScriptGlue.h"
#include "sdk/glue/TextCoding.h"

#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace {

using oxsdk::ExtGetNumber;
using oxsdk::ExtGetString;
using oxsdk::ScriptFailure;
using oxsdk::ScriptFunctionEdge;
using oxsdk::ScriptHost;

// What a script passed; texts are copied, since every engine call may move them.
struct Arguments {
    std::wstring key;
    int32_t seconds = 0;
    std::wstring bucket;
    std::wstring region;
    std::wstring profile = L"default";
    int32_t logLevel = 0;
};

std::wstring Text(jseContext cx, jseVariable var)
{
    size_t length = 0;
    const wchar_t* text = ExtGetString(cx, var, &length);
    return std::wstring(text, length);
}

Arguments ReadArguments(jseContext cx, unsigned argc, jseVariable* argv)
{
    Arguments args;
    args.key = Text(cx, argv[0]);
    args.seconds = ExtGetNumber(cx, argv[1]);
    if (argc > 2)
        args.bucket = Text(cx, argv[2]);
    if (argc > 3)
        args.region = Text(cx, argv[3]);
    if (argc > 4)
        args.profile = Text(cx, argv[4]);
    if (argc > 5)
        args.logLevel = ExtGetNumber(cx, argv[5]);
    return args;
}

// The argument, else the setting, else the script error.
std::wstring OrSetting(const std::wstring& given, const wchar_t* key, const wchar_t* missing)
{
    if (!given.empty())
        return given;
    const wchar_t* value = oxsdk::GetPropertyString(key);
    if (!value || !*value)
        throw ScriptFailure(L"%ls", missing);
    return value;
}

// Only ASCII passes the name checks, so the narrow copy is the same text.
std::string Ascii(const std::wstring& text) { return std::string(text.begin(), text.end()); }

bool IsAscii(const std::wstring& text)
{
    for (wchar_t c : text)
        if (c < 0 || c > 0x7F)
            return false;
    return true;
}

aws::PresignRequest CheckedRequest(const Arguments& args, aws::HttpMethod method)
{
    aws::PresignRequest request;
    request.method = method;
    const std::wstring bucket =
        OrSetting(args.bucket, L"local.AWS.S3.Bucket",
                  L"AWS S3 bucket param not specified and no value is present in local.properties (AWS.S3.Bucket).");
    const std::wstring region =
        OrSetting(args.region, L"local.AWS.Region",
                  L"AWS region param not specified and no value is present in local.properties (AWS.Region).");
    if (args.seconds < aws::kMinExpirySeconds || args.seconds > aws::kMaxExpirySeconds)
        throw ScriptFailure(L"AWS: a presigned URL lives %d to %d seconds, not %d", aws::kMinExpirySeconds,
                            aws::kMaxExpirySeconds, args.seconds);
    if (!IsAscii(bucket) || !aws::IsBucketName(Ascii(bucket)))
        throw ScriptFailure(L"AWS: '%ls' is not a bucket name (letters, digits, '.', '-' and '_')", bucket.c_str());
    if (!IsAscii(region) || !aws::IsRegionName(Ascii(region)))
        throw ScriptFailure(L"AWS: '%ls' is not a region name (lower-case letters, digits and '-')", region.c_str());
    if (args.key.empty())
        throw ScriptFailure(L"AWS: the object key is empty");
    if (args.key.find(L'\0') != std::wstring::npos)
        throw ScriptFailure(L"AWS: the object key holds a NUL character");
    request.bucket = Ascii(bucket);
    request.region = Ascii(region);
    request.key = oxsdk::ToUtf8(args.key);
    request.seconds = args.seconds;
    request.now = std::time(nullptr);
    return request;
}

void LogSigning(const aws::PresignedUrl& presigned)
{
    const std::wstring canonical(presigned.loggedCanonicalRequest.begin(), presigned.loggedCanonicalRequest.end());
    const std::wstring stringToSign(presigned.stringToSign.begin(), presigned.stringToSign.end());
    oxsdk::LogDebugf(L"AWS: canonical request:\n%ls", canonical.c_str());
    oxsdk::LogDebugf(L"AWS: string to sign:\n%ls", stringToSign.c_str());
}

jseVariable StringResult(jseContext cx, const std::string& ascii)
{
    const std::wstring text(ascii.begin(), ascii.end());
    const ScriptHostTable* host = ScriptHost(cx);
    oxsdk::ScriptVarHolder result(cx, host->jseCreateVariable(cx, jseTypeString));
    host->jsePutStringLength(cx, result.get(), text.data(), text.size());
    return result.take();
}

jseVariable PresignedUrl(jseContext cx, unsigned argc, jseVariable* argv, aws::HttpMethod method)
{
    return ScriptFunctionEdge(cx, [&] {
        const Arguments args = ReadArguments(cx, argc, argv);
        const aws::PresignRequest request = CheckedRequest(args, method);
        const std::optional<aws::Credentials> credentials = aws::LoadCredentials(oxsdk::ToUtf8(args.profile));
        // An unsigned URL would look like success and fail only at the service.
        if (!credentials)
            throw ScriptFailure(L"AWS: no credentials in profile '%ls'", args.profile.c_str());
        aws::PresignedUrl presigned;
        try {
            presigned = aws::Presign(request, *credentials);
        } catch (const aws::SigningFailure& failure) {
            throw ScriptFailure(L"AWS: signing failed with libcrypto error %d", failure.code);
        }
        if (args.logLevel > 0)
            LogSigning(presigned);
        return StringResult(cx, presigned.url);
    });
}

jseVariable CreateGetUrl(jseContext cx, unsigned argc, jseVariable* argv)
{
    return PresignedUrl(cx, argc, argv, aws::HttpMethod::Get);
}

jseVariable CreatePutUrl(jseContext cx, unsigned argc, jseVariable* argv)
{
    return PresignedUrl(cx, argc, argv, aws::HttpMethod::Put);
}

// ---- The class --------------------------------------------------------------------------

// What an AWS object carries: nothing of its own, its functions are static.
struct AwsObject {
    char unused = 0;
};
using Objects = oxsdk::ScriptObjects<AwsObject>;

void Finalize(jseContext cx, jseVariable object) { Objects::Release(cx, object); }

const jseObjectCallbacks kCallbacks = {nullptr, nullptr, nullptr, nullptr, Finalize, nullptr, {nullptr, nullptr}};

jseVariable Constructor(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        const ScriptHostTable* host = ScriptHost(cx);
        jseVariable self = host->jseGetCurrentThisVariable(cx);
        Objects::Attach(cx, self, std::make_unique<AwsObject>(), &kCallbacks);
        jseVariable member = host->jseMemberInternal(cx, self, L"className", jseTypeString, jseCreateVar);
        if (member) {
            host->jsePutString(cx, member, L"AWS");
            host->jseSetAttributes(cx, member, jseReadOnly | jseDontEnum | jseDontDelete);
            host->jseDestroyVariable(cx, member);
        }
        return nullptr;
    });
}

// clang-format off
const jseFunctionDescription kAwsTable[] = {
    {L"AWS",            {Constructor},  0, -1, 7, jseFuncClass},
    {L"createS3GetURL", {CreateGetUrl}, 2, 6,  7, jseFuncStatic},
    {L"createS3PutURL", {CreatePutUrl}, 2, 6,  7, jseFuncStatic},
    {nullptr,           {nullptr},      0, 0,  0, 0},
};
// clang-format on

} // namespace

OXSDK_SCRIPT_EXTENSION(kAwsTable)
