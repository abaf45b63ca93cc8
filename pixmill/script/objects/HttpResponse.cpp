/*
 * Gives scripts the HttpResponse class and lets native code set an answer through
 * SetResponseObject. The script methods work on two stores: hidden members of the object itself,
 * which hold the chosen object, path, response type and save parameters, and the run's Response
 * record, reached through ResponseOf, which takes status, headers, text and file or memory
 * results. An answer object and an answer path exclude each other, so storing one deletes the
 * other. Method bodies run inside ScriptFunctionBody and signal failure by throwing
 * Util::BaseException.
 */
#include "pixmill/script/objects/HttpResponse.h"

#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/net/Blob.h"
#include "pixmill/foundation/vfs/MemFs.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/script/MediaObject.h"
#include "pixmill/script/Response.h"
#include "pixmill/script/ScriptContext.h"
#include "pixmill/script/ScriptFunctions.h"

#include <cmath>

namespace {

constexpr const wchar_t* kRespObj = L"_VL_respObj";
constexpr const wchar_t* kRespPath = L"_VL_respPath";
constexpr const wchar_t* kRespType = L"_VL_respType";
constexpr const wchar_t* kSaveParams = L"_VL_saveParams";
// Hidden and not assignable from script code, yet replaceable and removable by the
// methods (a permanent member could not be removed when the answer changes its kind).
constexpr unsigned kHiddenMemberAttributes = jseReadOnly | jseDontEnum;

// A null variable counts as no object, so callers can test a lookup or an optional argument
// without a null check of their own.
bool IsObject(jseContext cx, jseVariable var) { return var && jseGetType(cx, var) == jseTypeObject; }

// Replaces the object's member by value; false when it cannot be made.
bool PutHiddenMember(jseContext cx, jseVariable object, const wchar_t* name, jseVariable value)
{
    // The old member goes first, because it carries the read-only attribute from the last call;
    // the new one starts without it. If creation then fails, the old value is already gone.
    jseDeleteMember(cx, object, name);
    jseVariable member = jseMemberInternal(cx, object, name, jseTypeUndefined, 0);
    if (!member)
        return false;
    // The value is assigned before the attributes are set, while the fresh member is not yet
    // read-only.
    jseAssign(cx, member, value);
    jseSetAttributes(cx, member, kHiddenMemberAttributes);
    // This releases the local handle to the member, not the member on the object.
    jseDestroyVariable(cx, member);
    return true;
}

// A new variable with the member's value, or null when the object lacks it.
jseVariable MemberValue(jseContext cx, jseVariable object, const wchar_t* name)
{
    // jseDontCreateMember keeps a read from adding an undefined member, so a getter called before
    // its setter finds nothing and leaves the object unchanged.
    jseVariable member = jseMemberInternal(cx, object, name, jseTypeUndefined, jseDontCreateMember);
    if (!member)
        return nullptr;
    // The caller owns the returned variable: it must either hand it to the script as a return
    // value or destroy it, as GetMedia does.
    jseVariable value = jseCreateSiblingVariable(cx, member);
    jseDestroyVariable(cx, member);
    return value;
}

// The run's response record. A run that serves no request has none: the methods that
// would write it fail with a script error instead.
Response& ResponseOf(jseContext cx)
{
    // The library data is the ScriptContext that AddHttpResponseLibrary passed along with the
    // table.
    auto* context = static_cast<ScriptContext*>(jseLibraryData(cx));
    if (!context)
        throw Util::BaseException(L"Could not find Ductus library data");
    if (!context->response)
        throw Util::BaseException(L"This script run serves no request, so it has no response");
    // The reference is to the context's own record, so what one method writes is seen by later
    // calls in the same run.
    return *context->response;
}

// Wraps a method body that needs the script's `this`; methods that touch the Response record alone
// use ScriptFunctionBody directly.
template <class Body>
jseVariable Method(jseContext cx, Body&& body)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable { return body(jseGetCurrentThisVariable(cx)); });
}

jseVariable Construct(jseContext cx, unsigned, jseVariable*)
{
    return Method(cx, [&](jseVariable self) -> jseVariable {
        // SetResponseObject later recognises a genuine response by this className text, so the two
        // spellings must stay the same.
        jseVariable member = jseMemberInternal(cx, self, L"className", jseTypeString, 0);
        if (member) {
            jsePutString(cx, member, L"HttpResponse");
            jseSetAttributes(cx, member, kScriptVarAttributes);
            jseDestroyVariable(cx, member);
        }
        return nullptr;
    });
}

jseVariable GetType(jseContext cx, unsigned, jseVariable*) { return ScriptString(cx, L"HttpResponse"); }

// Shared by setObject, setPath and setResponseType, so the type is stored the same way whichever
// call supplies it. The value is kept as given, with no check of its kind.
void PutResponseType(jseContext cx, jseVariable self, jseVariable type)
{
    if (!PutHiddenMember(cx, self, kRespType, type))
        throw Util::BaseException(L"Could not create HttpResponse response type member.");
}

jseVariable SetObject(jseContext cx, unsigned argc, jseVariable* argv)
{
    return Method(cx, [&](jseVariable self) -> jseVariable {
        // Both object arguments are checked before anything is stored, so a call with a wrong
        // argument leaves the earlier answer in place.
        if (!IsObject(cx, argv[0]))
            throw Util::BaseException(L"Argument 1 for setObject() is not an object.");
        if (argc > 2 && !IsObject(cx, argv[2]))
            throw Util::BaseException(L"Argument 3 to setObject() is not an object.");
        if (!PutHiddenMember(cx, self, kRespObj, argv[0]))
            throw Util::BaseException(L"Could not create HttpResponse response object member.");
        // The path is dropped only once the object is stored; otherwise both members would stand
        // and the answer would be ambiguous.
        jseDeleteMember(cx, self, kRespPath);
        // Optional arguments change only what they name: with one argument, a response type and
        // save parameters from earlier calls stay as they were.
        if (argc > 1)
            PutResponseType(cx, self, argv[1]);
        if (argc > 2 && !PutHiddenMember(cx, self, kSaveParams, argv[2]))
            throw Util::BaseException(L"Could not create HttpResponse object save parameters member.");
        return nullptr;
    });
}

jseVariable GetObject(jseContext cx, unsigned, jseVariable*)
{
    return Method(cx, [&](jseVariable self) { return MemberValue(cx, self, kRespObj); });
}

jseVariable SetPath(jseContext cx, unsigned argc, jseVariable* argv)
{
    return Method(cx, [&](jseVariable self) -> jseVariable {
        // The argument is turned into text here, so getPath gives back a string whatever kind of
        // value the script passed.
        jseVariable text = ScriptString(cx, ScriptText(cx, argv[0]));
        const bool made = PutHiddenMember(cx, self, kRespPath, text);
        // The temporary is destroyed before the result is tested, so the throw below does not
        // leave it behind.
        jseDestroyVariable(cx, text);
        if (!made)
            throw Util::BaseException(L"Could not create HttpResponse response path member.");
        // The mirror of setObject: a stored path replaces any object. Save parameters are left
        // untouched.
        jseDeleteMember(cx, self, kRespObj);
        if (argc > 1)
            PutResponseType(cx, self, argv[1]);
        return nullptr;
    });
}

jseVariable GetPath(jseContext cx, unsigned, jseVariable*)
{
    return Method(cx, [&](jseVariable self) { return MemberValue(cx, self, kRespPath); });
}

jseVariable GetMedia(jseContext cx, unsigned, jseVariable*)
{
    return Method(cx, [&](jseVariable self) -> jseVariable {
        // Media and other objects share one member, so the kind has to be tested here: after
        // setObject() with a plain object, getObject() returns it while getMedia() returns
        // nothing.
        jseVariable object = MemberValue(cx, self, kRespObj);
        if (object && IsScriptMediaObject(cx, object))
            return object;
        // The variable from MemberValue is ours until it is returned, so a non-media object is
        // released here.
        if (object)
            jseDestroyVariable(cx, object);
        return nullptr;
    });
}

jseVariable SetMedia(jseContext cx, unsigned, jseVariable* argv)
{
    return Method(cx, [&](jseVariable self) -> jseVariable {
        // Stricter than setObject(), but it fills the same member; the stored response type and
        // save parameters are not changed.
        if (!IsScriptMediaObject(cx, argv[0]))
            throw Util::BaseException(L"Argument to setMedia() is not a Media object");
        if (!PutHiddenMember(cx, self, kRespObj, argv[0]))
            throw Util::BaseException(L"Could not create HttpResponse response object member");
        jseDeleteMember(cx, self, kRespPath);
        return nullptr;
    });
}

jseVariable SetResponseType(jseContext cx, unsigned, jseVariable* argv)
{
    return Method(cx, [&](jseVariable self) -> jseVariable {
        PutResponseType(cx, self, argv[0]);
        return nullptr;
    });
}

jseVariable GetResponseType(jseContext cx, unsigned, jseVariable*)
{
    return Method(cx, [&](jseVariable self) { return MemberValue(cx, self, kRespType); });
}

jseVariable GetSaveParameters(jseContext cx, unsigned, jseVariable*)
{
    return Method(cx, [&](jseVariable self) { return MemberValue(cx, self, kSaveParams); });
}

jseVariable SetSaveParameters(jseContext cx, unsigned, jseVariable* argv)
{
    return Method(cx, [&](jseVariable self) -> jseVariable {
        // Named parameters, when the call has them, win over the first positional argument.
        jseVariable parameters = jseNamedParamObject(cx);
        if (!parameters)
            parameters = argv[0];
        // The check covers both sources, so a plain text or number is refused before the old
        // parameters are deleted.
        if (!IsObject(cx, parameters))
            throw Util::BaseException(L"Illegal argument to setSaveParameters()");
        if (!PutHiddenMember(cx, self, kSaveParams, parameters))
            throw Util::BaseException(L"Could not create HttpResponse save parameters member");
        return nullptr;
    });
}

// Lets a header that is not set reach the script as no value instead of an empty string.
jseVariable TextOrNull(jseContext cx, const wchar_t* text) { return text ? ScriptString(cx, text) : nullptr; }

jseVariable GetMimeType(jseContext cx, unsigned, jseVariable*)
{
    // The MIME type has no field of its own: it is the Content-Type header, so getMimeType() and
    // getHeader("Content-Type") read the same entry.
    return ScriptFunctionBody(cx, [&] { return TextOrNull(cx, ResponseOf(cx).GetHeader(L"Content-Type")); });
}

jseVariable SetMimeType(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        ResponseOf(cx).SetHeader(L"Content-Type", ScriptText(cx, argv[0]));
        return nullptr;
    });
}

jseVariable GetHeader(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&] { return TextOrNull(cx, ResponseOf(cx).GetHeader(ScriptText(cx, argv[0]))); });
}

jseVariable SetHeader(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        ResponseOf(cx).SetHeader(ScriptText(cx, argv[0]), ScriptText(cx, argv[1]));
        return nullptr;
    });
}

jseVariable GetStatusCode(jseContext cx, unsigned, jseVariable*)
{
    // Read straight from the record, so a code above the signed 32-bit range that was passed to
    // setStatusCode() comes back as its wrapped signed value.
    return ScriptFunctionBody(cx, [&] { return jseCreateLongVariable(cx, ResponseOf(cx).statusCode); });
}

// The argument converted to an unsigned 32-bit integer, as the script's own ToUint32 does.
uint32_t ToUint32(double value)
{
    // NaN and the infinities become 0; casting them to an integer would be undefined behaviour.
    if (!std::isfinite(value))
        return 0;
    const double whole = std::trunc(value);
    // Reduces the value modulo 2^32. For example 404.7 is cut to 404 and stays 404, while
    // 4294967500 becomes 204.
    const double wrapped = std::fmod(whole, 4294967296.0);
    // fmod keeps the sign of its first operand, so a negative remainder is lifted into range: -1
    // becomes 4294967295, which the cast to int32_t in SetStatusCode turns back into -1.
    return static_cast<uint32_t>(wrapped < 0 ? wrapped + 4294967296.0 : wrapped);
}

jseVariable SetStatusCode(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        // The record is fetched first, so a run without a response fails before the argument is
        // converted.
        Response& response = ResponseOf(cx);
        response.statusCode = static_cast<int32_t>(ToUint32(jseGetNumber(cx, argv[0])));
        return nullptr;
    });
}

jseVariable Write(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        ResponseOf(cx).AppendText(ScriptText(cx, argv[0]));
        return nullptr;
    });
}

jseVariable WriteLine(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        // The line end is joined to the text, so each call makes a single append.
        ResponseOf(cx).AppendText(ScriptText(cx, argv[0]) + L"\n");
        return nullptr;
    });
}

jseVariable SendFilePath(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        Response& response = ResponseOf(cx);
        const std::wstring path = ScriptPathText(cx, argv[0]);
        std::wstring native;
        // The path must map to a native file, since the record is given the native form and not
        // the script's path. This is tested before existence, so a path without a native form gets
        // its own message.
        if (!VirtualFileSystem::getNativePath(path.c_str(), native, L"read"))
            throw Util::BaseException(L"Response file path '%ls' could not be resolved to a file.", path.c_str());
        if (!VirtualFileSystem::exists(path.c_str()))
            throw Util::BaseException(L"Response file '%ls' does not exist.", path.c_str());
        response.SetPath(native);
        return nullptr;
    });
}

jseVariable StreamFile(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        Response& response = ResponseOf(cx);
        // Unlike _VL_sendFilePath, this stores the text as the script gave it, without resolving
        // it, and marks the answer as a file by setting the type itself.
        response.streamFilePath = ScriptText(cx, argv[0]);
        response.type = ResponseTypeFile;
        return nullptr;
    });
}

jseVariable ConsumeMemFile(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        Response& response = ResponseOf(cx);
        const std::wstring path = ScriptPathText(cx, argv[0]);
        // The text before the first colon must be exactly "mem". "mem:/a.png" passes;
        // "memory:/a.png" is refused because the whole prefix is compared, and a path without a
        // colon is refused as well.
        const size_t colon = path.find(L':');
        if (colon == std::wstring::npos || path.compare(0, colon, L"mem") != 0)
            throw Util::BaseException(L"_VL_consumeMemFile() called with non-mem filesystem path '%ls'.", path.c_str());
        Util::Blob block(Response::kBlockSize);
        // The contents go into the block before the response is touched, so a missing file leaves
        // the earlier answer unchanged.
        if (MemFs::ConsumeFile(path.c_str(), &block) != kErrNone)
            throw Util::BaseException(L"Could not find file '%ls'.", path.c_str());
        response.TakeMemoryResult(block);
        response.type = ResponseTypeBlob;
        return nullptr;
    });
}

// clang-format off
const jseFunctionDescription kHttpResponseTable[] = {
    ScriptClassRow(L"HttpResponse", Construct, 0, -1),
    ScriptMethodRow(L"getType", GetType, 0, -1),
    ScriptMethodRow(L"setObject", SetObject, 1, -1),
    ScriptMethodRow(L"getObject", GetObject, 0, -1),
    ScriptMethodRow(L"setPath", SetPath, 1, -1),
    ScriptMethodRow(L"getPath", GetPath, 0, -1),
    ScriptMethodRow(L"getMedia", GetMedia, 0, -1),
    ScriptMethodRow(L"setMedia", SetMedia, 1, -1),
    ScriptMethodRow(L"setResponseType", SetResponseType, 1, -1),
    ScriptMethodRow(L"getResponseType", GetResponseType, 0, -1),
    ScriptMethodRow(L"getSaveParameters", GetSaveParameters, 0, -1),
    ScriptMethodRow(L"setSaveParameters", SetSaveParameters, 1, -1),
    ScriptMethodRow(L"getMimeType", GetMimeType, 0, -1),
    ScriptMethodRow(L"setMimeType", SetMimeType, 1, -1),
    ScriptMethodRow(L"getHeader", GetHeader, 1, -1),
    ScriptMethodRow(L"setHeader", SetHeader, 2, -1),
    ScriptMethodRow(L"getStatusCode", GetStatusCode, 0, -1),
    ScriptMethodRow(L"setStatusCode", SetStatusCode, 1, -1),
    ScriptMethodRow(L"write", Write, 1, -1),
    ScriptMethodRow(L"writeLine", WriteLine, 1, -1),
    ScriptMethodRow(L"_VL_sendFilePath", SendFilePath, 1, -1),
    ScriptMethodRow(L"_VL_streamFile", StreamFile, 1, -1),
    ScriptMethodRow(L"_VL_consumeMemFile", ConsumeMemFile, 1, -1),
    kScriptTableEnd,
};
// clang-format on

} // namespace

int AddHttpResponseLibrary(jseContext link, ScriptContext* context)
{
    return AddScriptTable(link, nullptr, kHttpResponseTable, context);
}

void SetResponseObject(jseContext cx, jseVariable content, jseVariable saveParameters)
{
    // Checked before `resp` is looked up, so nothing needs releasing on this path.
    if (!IsObject(cx, content))
        throw Util::BaseException(L"Invalid content object for SetResponseObject()");
    // From here the variable must be destroyed on each way out, which is why the failures below
    // are gathered in flags and thrown only after the release.
    jseVariable resp = jseFindVariable(cx, L"resp", 0);
    if (!resp)
        throw Util::BaseException(L"Could not find resp variable in SetResponseContent()");
    const wchar_t* className = IsObject(cx, resp) ? jseGetStringDatum(cx, resp, L"className", nullptr) : nullptr;
    // Worked out while resp is still held; className is not used after resp is destroyed.
    const bool isResponse = className && std::wstring_view(className) == L"HttpResponse";
    if (!isResponse) {
        jseDestroyVariable(cx, resp);
        throw Util::BaseException(L"Invalid resp variable for SetResponseContent()");
    }
    const bool objectSet = PutHiddenMember(cx, resp, kRespObj, content);
    if (objectSet)
        jseDeleteMember(cx, resp, kRespPath);
    // Counts as set when there is nothing to store or the object already failed, so the second
    // message appears only for a real failure to store parameters. A null saveParameters leaves
    // earlier ones in place.
    const bool parametersSet = !objectSet || !saveParameters || PutHiddenMember(cx, resp, kSaveParams, saveParameters);
    jseDestroyVariable(cx, resp);
    if (!objectSet)
        throw Util::BaseException(L"Could not get response Object in SetResponseObject()");
    if (!parametersSet)
        throw Util::BaseException(L"Could not get response save parameters in SetResponseObject()");
}
