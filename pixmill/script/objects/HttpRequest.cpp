/*
 * Provides the HttpRequest script class, a read-only window on the request a script is run for.
 * Construct attaches an empty cell to the new object, BindHttpRequest later points the cell at a
 * ScriptRequestView, and the getters reach that view through WithRequest. The cell only borrows
 * the view, so whoever binds it must keep it alive while scripts can use the object. Until it is
 * bound, getters that need the request return null.
 */
#include "pixmill/script/objects/HttpRequest.h"

#include "pixmill/script/ScriptContext.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/ScriptRequestView.h"
#include "pixmill/script/objects/ObjectData.h"

#include <algorithm>
#include <memory>

namespace {

// The request cell: empty until _VL_InitContext fills it.
struct HttpRequestData {
    // Borrowed, never deleted here.
    const ScriptRequestView* request = nullptr;
};

// Runs when the engine finalises the object and releases the cell that Construct attached; the
// request itself is left alone.
void FinaliseRequest(jseContext cx, jseVariable object) { ObjectData::Release<HttpRequestData>(cx, object); }

const jseObjectCallbacks kRequestCallbacks = {nullptr, nullptr, nullptr, nullptr, FinaliseRequest, nullptr, {}};

// The bound request of the running method's object, or null: an unbound object answers
// null from every getter, without an error.
const ScriptRequestView* BoundRequest(jseContext cx)
{
    // Null has two sources: the object carries no such cell, or its cell has not been bound yet.
    // Callers treat both alike.
    const HttpRequestData* data = ObjectData::OfThis<HttpRequestData>(cx);
    return data ? data->request : nullptr;
}

// Keeps absent and empty apart: a null pointer becomes script null, while an empty text stays an
// empty string.
jseVariable TextOrNull(jseContext cx, const wchar_t* text) { return text ? ScriptString(cx, text) : ScriptNull(cx); }

// Runs a getter's body with the bound request; null when there is none.
template <class Body>
jseVariable WithRequest(jseContext cx, Body&& body)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        const ScriptRequestView* request = BoundRequest(cx);
        // This applies to the numeric getters too: an unbound object gives null for getJobId, not
        // 0.
        return request ? body(*request) : ScriptNull(cx);
    });
}

// The handle passes to the caller as the method's return value. On failure NewTextArray has
// already set the error flag, so nullptr is enough here.
jseVariable TextList(jseContext cx, const std::vector<std::wstring>& texts)
{
    jseVariable array = nullptr;
    return NewTextArray(cx, texts, &array) ? array : nullptr;
}

jseVariable Construct(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        // The object takes over the cell, and kRequestCallbacks ties its release to finalisation.
        // Without this step BindHttpRequest finds no cell and returns false.
        ObjectData::Attach(cx, jseGetCurrentThisVariable(cx), std::make_unique<HttpRequestData>(), &kRequestCallbacks);
        return nullptr;
    });
}

// Does not touch the cell, so it also answers on an unbound object.
jseVariable GetType(jseContext cx, unsigned, jseVariable*) { return ScriptString(cx, L"HttpRequest"); }

// Notes a parameter the URL lacks, so that a command given the null it read can say
// which one.
void NoteAbsentParameter(jseContext cx, const std::wstring& name)
{
    // The list belongs to the run, not to this object. Without a run there is nowhere to note the
    // name, and the getter still returns its null.
    ScriptContext* run = ScriptContextOf(cx);
    if (!run)
        return;
    std::vector<std::wstring>& absent = run->absentRequestParameters;
    // A name is added once, however often the script asks for it, and the list keeps the order of
    // first requests. The comparison is exact, so names that differ in case are separate entries.
    if (std::find(absent.begin(), absent.end(), name) == absent.end())
        absent.push_back(name);
}

jseVariable GetParameter(jseContext cx, unsigned, jseVariable* argv)
{
    return WithRequest(cx, [&](const ScriptRequestView& r) {
        // Held in a local because the name is needed twice, for the look-up and for the note. Only
        // a null value is noted; a parameter that is present but empty is returned as "" and
        // leaves no note.
        const std::wstring name = ScriptText(cx, argv[0]);
        const wchar_t* value = r.Parameter(name.c_str());
        if (!value)
            NoteAbsentParameter(cx, name);
        return TextOrNull(cx, value);
    });
}

jseVariable GetParameterNames(jseContext cx, unsigned, jseVariable*)
{
    return WithRequest(cx, [&](const ScriptRequestView& r) { return TextList(cx, r.ParameterNames()); });
}

jseVariable GetNotCached(jseContext cx, unsigned, jseVariable*)
{
    return WithRequest(cx, [&](const ScriptRequestView& r) { return ScriptBoolean(cx, r.NotCached()); });
}

jseVariable GetHeader(jseContext cx, unsigned, jseVariable* argv)
{
    // The temporary name lasts until the whole return expression is done, so the pointer given to
    // Header is valid throughout. An absent header reads as null.
    return WithRequest(
        cx, [&](const ScriptRequestView& r) { return TextOrNull(cx, r.Header(ScriptText(cx, argv[0]).c_str())); });
}

jseVariable GetHeaderNames(jseContext cx, unsigned, jseVariable*)
{
    return WithRequest(cx, [&](const ScriptRequestView& r) { return TextList(cx, r.HeaderNames()); });
}

jseVariable GetFileParamNames(jseContext cx, unsigned, jseVariable*)
{
    return WithRequest(cx, [&](const ScriptRequestView& r) { return TextList(cx, r.FileParamNames()); });
}

// Follows the same rule as getHeader: an unknown file parameter gives null, not an empty path.
jseVariable GetFileParamPath(jseContext cx, unsigned, jseVariable* argv)
{
    return WithRequest(
        cx, [&](const ScriptRequestView& r) { return TextOrNull(cx, r.FileParam(ScriptText(cx, argv[0]).c_str())); });
}

// A part the URL lacks reads as the empty text, never null.
jseVariable UrlPart(jseContext cx, const wchar_t* name)
{
    // Two kinds of nothing remain distinct: an unbound object still gives null through
    // WithRequest, while a bound request without this part gives "".
    return WithRequest(cx, [&](const ScriptRequestView& r) {
        const wchar_t* part = r.UrlPart(name);
        return ScriptString(cx, part ? part : L"");
    });
}

// The three getters from here on differ only in the key they pass to the view, so a key must match
// a name that UrlPart knows.
jseVariable GetRequestURL(jseContext cx, unsigned, jseVariable*) { return UrlPart(cx, L"url"); }
jseVariable GetQueryString(jseContext cx, unsigned, jseVariable*) { return UrlPart(cx, L"query"); }
jseVariable GetScriptPath(jseContext cx, unsigned, jseVariable*) { return UrlPart(cx, L"script"); }

jseVariable GetJobId(jseContext cx, unsigned, jseVariable*)
{
    return WithRequest(cx, [&](const ScriptRequestView& r) { return jseCreateLongVariable(cx, r.JobId()); });
}

jseVariable GetBatchId(jseContext cx, unsigned, jseVariable*)
{
    return WithRequest(cx, [&](const ScriptRequestView& r) { return jseCreateLongVariable(cx, r.BatchId()); });
}

jseVariable GetJobTempDir(jseContext cx, unsigned, jseVariable*)
{
    return WithRequest(cx, [&](const ScriptRequestView& r) { return ScriptString(cx, r.JobTempDir()); });
}

jseVariable GetBatchTempDir(jseContext cx, unsigned, jseVariable*)
{
    return WithRequest(cx, [&](const ScriptRequestView& r) { return ScriptString(cx, r.BatchTempDir()); });
}

// clang-format off
const jseFunctionDescription kHttpRequestTable[] = {
    ScriptClassRow(L"HttpRequest", Construct, 0, -1),
    ScriptMethodRow(L"getType", GetType, 0, -1),
    ScriptMethodRow(L"getParameter", GetParameter, 1, -1),
    ScriptMethodRow(L"getParameterNames", GetParameterNames, 0, -1),
    ScriptMethodRow(L"getNotCached", GetNotCached, 0, -1),
    ScriptMethodRow(L"getHeader", GetHeader, 1, -1),
    ScriptMethodRow(L"getFileParamNames", GetFileParamNames, 0, -1),
    ScriptMethodRow(L"getFileParamPath", GetFileParamPath, 1, -1),
    ScriptMethodRow(L"getHeaderNames", GetHeaderNames, 0, -1),
    ScriptMethodRow(L"getRequestURL", GetRequestURL, 0, -1),
    ScriptMethodRow(L"getQueryString", GetQueryString, 0, -1),
    ScriptMethodRow(L"getScriptPath", GetScriptPath, 0, -1),
    ScriptMethodRow(L"getJobId", GetJobId, 0, -1),
    ScriptMethodRow(L"getBatchId", GetBatchId, 0, -1),
    ScriptMethodRow(L"getJobTempDir", GetJobTempDir, 0, -1),
    ScriptMethodRow(L"getBatchTempDir", GetBatchTempDir, 0, -1),
    kScriptTableEnd,
};
// clang-format on

} // namespace

// Registers the class for a run. MakeRequestGlobal in the Global library calls the class by the
// name in this table, so the two names must agree.
int AddHttpRequestLibrary(jseContext link, ScriptContext* context)
{
    return AddScriptTable(link, nullptr, kHttpRequestTable, context);
}

// Stores the pointer without copying the request. Binding again replaces the earlier request, and
// a null request makes the object unbound again. An object without the cell is left unchanged and
// gives false.
bool BindHttpRequest(jseContext cx, jseVariable object, const ScriptRequestView* request)
{
    HttpRequestData* data = ObjectData::Get<HttpRequestData>(cx, object);
    if (!data)
        return false;
    data->request = request;
    return true;
}

// Makes a script array with one string per text, in the same order; an empty vector gives an empty
// array and true. The output is cleared first and set only once the array is filled, so after a
// failure the caller holds null. On success the caller owns the handle.
bool NewTextArray(jseContext cx, const std::vector<std::wstring>& texts, jseVariable* out)
{
    *out = nullptr;
    jseVariable array = nullptr;
    if (!NewEmptyArray(cx, &array)) {
        jseLibSetErrorFlag(cx);
        return false;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        // The element's handle is released in each round, while the element stays in the array.
        // Passing the length keeps any null characters inside a text.
        jseVariable element = jseIndexMemberEx(cx, array, static_cast<long>(i), jseTypeString, 0);
        jsePutStringLength(cx, element, texts[i].data(), texts[i].size());
        jseDestroyVariable(cx, element);
    }
    *out = array;
    return true;
}
