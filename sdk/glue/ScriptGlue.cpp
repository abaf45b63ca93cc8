/*
 * Lets plug-in code read script values, raise script errors, lease native files from the host and
 * add a function table to a script run. Engine operations go through the table that ScriptHost
 * accepts; without one the readers give fixed fallback values and errors are dropped. HostFile
 * holds one lease at a time: Open gives back the previous file before it takes another, and Save,
 * Close and the destructor end the lease through Release and then FreeTexts, in that order because
 * the release needs the qualified path and the mode.
 */
#include "sdk/glue/ScriptGlue.h"

#include "sdk/OxSDK_FileSuites.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace oxsdk {

namespace {

// 16384 elements including the terminating null, hence the limit of 16383 characters for a failure
// text.
constexpr size_t kErrorChars = 0x4000;
constexpr size_t kResourceChars = 1024; // plus the terminating null
const wchar_t kResourceName[] = L"_getResource_";
const wchar_t kStringHelper[] = L"__jseGetStringDatumHelperItem";

std::wstring Formatted(const wchar_t* format, va_list args)
{
    // The buffer starts zeroed and its last element is set to null again after formatting, so the
    // text ends inside it whatever vswprintf answers. A null format gives an empty text.
    std::vector<wchar_t> buffer(kErrorChars, L'\0');
    if (format)
        std::vswprintf(buffer.data(), buffer.size(), format, args);
    buffer.back() = L'\0';
    return buffer.data();
}

void RaiseText(jseContext cx, const std::wstring& text)
{
    // The text goes in as an argument of "%ls", so percent signs in it are not read as a format a
    // second time.
    if (const ScriptHostTable* host = ScriptHost(cx))
        host->jseLibErrorPrintf(cx, L"%ls", text.c_str());
}

// Turns the two special argument values into real handles. It must run before any other engine
// call on the variable, since ScriptThisVariable is the number -1 and not a handle.
jseVariable Resolve(const ScriptHostTable* host, jseContext cx, jseVariable var)
{
    if (!var)
        return host->jseGlobalObjectEx(cx);
    if (var == ScriptThisVariable)
        return host->jseGetCurrentThisVariable(cx);
    return var;
}

// The value itself when it has the type, else a converted copy the caller destroys.
struct TypedValue {
    const ScriptHostTable* host;
    jseContext cx;
    jseVariable value = nullptr;
    jseVariable temporary = nullptr;

    TypedValue(const ScriptHostTable* h, jseContext c, jseVariable var, jseDataType type, jseConversionTarget target)
        : host(h), cx(c)
    {
        value = Resolve(host, cx, var);
        // A failed conversion leaves both members null, so the readers test value before using it.
        // Only the converted copy is remembered in temporary; the caller's own variable is not
        // destroyed here.
        if (value && host->jseGetType(cx, value) != type)
            value = temporary = host->jseCreateConvertedVariable(cx, value, target);
    }
    ~TypedValue()
    {
        if (temporary)
            host->jseDestroyVariable(cx, temporary);
    }
    // A copy would destroy the same temporary twice.
    TypedValue(const TypedValue&) = delete;
    TypedValue& operator=(const TypedValue&) = delete;
};

} // namespace

ScriptFailure::ScriptFailure(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    m_text = Formatted(format, args);
    va_end(args);
}

const ScriptHostTable* ScriptHost(jseContext cx)
{
    // The size must match exactly, while a newer version with the same size is accepted.
    const ScriptHostTable* table = jseHostTableOf(cx);
    if (!table || table->size != jseHostTableSize || table->version < jseHostTableVersion)
        return nullptr;
    return table;
}

void ExtErrorPrintf(jseContext cx, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    std::wstring text = Formatted(format, args);
    va_end(args);
    RaiseText(cx, text);
}

void ExtErrorWrite(jseContext cx, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    std::wstring text = Formatted(format, args);
    va_end(args);
    RaiseText(cx, text);
}

bool ExtGetBool(jseContext cx, jseVariable var)
{
    const ScriptHostTable* host = ScriptHost(cx);
    if (!host)
        return false;
    TypedValue typed(host, cx, var, jseTypeBoolean, jseToBoolean);
    return typed.value && host->jseGetBoolean(cx, typed.value) != 0;
}

int32_t ExtGetNumber(jseContext cx, jseVariable var)
{
    const ScriptHostTable* host = ScriptHost(cx);
    if (!host)
        return INT32_MIN;
    TypedValue typed(host, cx, var, jseTypeNumber, jseToNumber);
    // No value becomes NaN, which fails both comparisons of the negated range test and so gives
    // INT32_MIN too. The limits lie one beyond the integer range because the cast drops the
    // fraction: 2147483647.9 passes and gives 2147483647, 2147483648.0 does not.
    double number = typed.value ? host->jseGetNumber(cx, typed.value) : NAN;
    // Out of range reads as the processor's truncation does: the lowest integer.
    if (!(number > -2147483649.0 && number < 2147483648.0))
        return INT32_MIN;
    return static_cast<int32_t>(number);
}

const wchar_t* ExtGetString(jseContext cx, jseVariable var, size_t* length)
{
    // Set first so that the early exits, which return an empty text, also report length 0.
    if (length)
        *length = 0;
    const ScriptHostTable* host = ScriptHost(cx);
    if (!host)
        return L"";
    TypedValue typed(host, cx, var, jseTypeString, jseToString);
    if (!typed.value)
        return L"";
    // The text is read through a member of the global object, whose handle keeps it until
    // the running function returns; the member itself is gone again at once.
    jseVariable global = host->jseGlobalObjectEx(cx);
    // A text taken straight from a converted copy would lose its variable when typed is destroyed
    // at the return, so the value is assigned to this member and read from there, before the
    // member is deleted.
    jseVariable member = host->jseMemberInternal(cx, global, kStringHelper, jseTypeUndefined, 0);
    if (!member)
        return L"";
    host->jseAssign(cx, member, typed.value);
    const wchar_t* text = host->jseGetString(cx, member, length);
    host->jseDeleteMember(cx, global, kStringHelper);
    return text ? text : L"";
}

// Builds the text in one buffer shared by the calls under this context, so a later call overwrites
// an earlier result. For "!Script 1234: Bad value" it copies "!Script " and "1234: ", asks the
// callback for text 1234, and appends "Bad value" only if the callback gives nothing.
const wchar_t* ExtGetResourceText(jseContext cx, const wchar_t* message)
{
    const ScriptHostTable* host = ScriptHost(cx);
    if (!host || !message)
        return message ? message : L"";
    auto* buffer = static_cast<wchar_t*>(host->jseGetSharedData(cx, kResourceName));
    if (!buffer) {
        buffer = static_cast<wchar_t*>(std::calloc(kResourceChars + 1, sizeof(wchar_t)));
        if (!buffer) {
            std::fputs("0003: Insufficient Memory to continue operation.\n", stderr);
            return message;
        }
        // The buffer is handed over together with std::free, the counterpart of calloc.
        host->jseSetSharedData(cx, kResourceName, buffer, std::free);
    }
    size_t used = 0;
    auto copy = [&](const wchar_t* from, size_t count) {
        // Clipped to the room left, so used stays at or below kResourceChars and the subtraction
        // cannot wrap.
        count = std::min(count, kResourceChars - used);
        std::wmemcpy(buffer + used, from, count);
        used += count;
    };
    const wchar_t* rest = message;
    if (*rest == L'!') {
        if (const wchar_t* blank = std::wcschr(rest, L' ')) {
            size_t n = static_cast<size_t>(blank - rest) + 1;
            // The count includes the blank, so a lone "! " has length 2 and is dropped as an empty
            // category.
            if (n > 2)
                copy(rest, n);
            rest = blank + 1;
        }
    }
    wchar_t* end = nullptr;
    long number = std::wcstol(rest, &end, 10);
    if (*end == L':') {
        // Without a blank the "!" stays in rest, the number reads as 0 and the text is kept as it
        // is.
        size_t after = end[1] ? 2 : 1;
        // A number of zero or less is cut from the text along with its colon, but is still passed
        // to the callback.
        if (number > 0)
            copy(rest, static_cast<size_t>(end - rest) + after);
        rest = end + after;
    }
    // The buffer may hold the text of an earlier call; ending it here keeps that from showing if
    // the callback writes nothing.
    buffer[used] = L'\0';
    const jseExternalLinkParameters* params = host->jseGetExternalLinkParameters(cx);
    bool written = params && params->getResourceText &&
                   params->getResourceText(cx, static_cast<int>(number), buffer + used,
                                           static_cast<unsigned>(kResourceChars - used));
    if (!written)
        copy(rest, std::wcslen(rest));
    // After the callback the length is unknown, so the null goes into the extra last element;
    // otherwise it goes right after the copied text.
    buffer[written ? kResourceChars : used] = L'\0';
    return buffer;
}

ScriptVarHolder::~ScriptVarHolder()
{
    // Null after take(), when the variable belongs to the caller.
    if (m_var)
        if (const ScriptHostTable* host = ScriptHost(m_cx))
            host->jseDestroyVariable(m_cx, m_var);
}

HostFile::~HostFile()
{
    const std::wstring name = m_qualified ? m_qualified : L"";
    int code = Release();
    if (code != kErrNone)
        LogErrorf(L"Failed to save %ls. Error is %ld", name.c_str(), static_cast<long>(code));
    FreeTexts();
}

namespace {

// With a context the message is stored there and SetContextError's answer is returned; without one
// the caller gets only the code.
int AccessFailed(PipeContext* context, const wchar_t* shown, int code)
{
    wchar_t message[1024];
    std::swprintf(message, 1024, L"Failed to access file %ls. Error is %ld.", shown, static_cast<long>(code));
    return context ? SetContextError(context, code, message) : code;
}

} // namespace

int HostFile::Open(const wchar_t* virtualPath, const wchar_t* mode, PipeContext* context)
{
    const wchar_t* shown = virtualPath ? virtualPath : L"";
    const wchar_t* how = mode && *mode ? mode : L"r";
    const bool reading = how[0] == L'r';
    // A file still held is given back before anything else. If that fails, the new path is not
    // opened and the error names the old file.
    int code = Save(context);
    if (code != kErrNone)
        return code;
    auto qualify = SuiteFunction(&OxSDK_FileSysSuite::QualifyPath);
    auto acquire = SuiteFunction(&OxSDK_PiffSuite::AcquireNativeFile);
    if (!qualify || !acquire)
        return AccessFailed(context, shown, kErrInterfaceNotAvailable);
    HostMemory qualified(qualify(shown, reading ? L"read" : L"write", false));
    if (!qualified)
        return AccessFailed(context, shown, kErrParameterBad);
    if (!reading) {
        code = CallForCode(&OxSDK_PiffSuite::MakeParentDirs, qualified.as<const wchar_t>());
        if (code != kErrNone)
            return AccessFailed(context, shown, code);
    }
    wchar_t* native = nullptr;
    code = acquire(&native, qualified.as<const wchar_t>(), how);
    if (code != kErrNone) {
        // The host may have set the path although it failed, and the holder has not taken it over
        // yet.
        FreeHostMemory(native);
        return AccessFailed(context, shown, code);
    }
    // The members are set only once the lease has succeeded, so a failed Open leaves the holder
    // empty.
    m_native = native;
    void** held = &qualified;
    // Takes the pointer out of the HostMemory so that its destructor does not free it; FreeTexts
    // does that later.
    m_qualified = static_cast<wchar_t*>(std::exchange(*held, nullptr));
    // Release must name the same mode, and the caller's string may be gone by then.
    m_mode = HostStrDup(how);
    return kErrNone;
}

int HostFile::Save(PipeContext* context)
{
    // Copied because FreeTexts frees the qualified path before the message is built.
    const std::wstring name = m_qualified ? m_qualified : L"";
    int code = Release();
    FreeTexts();
    if (code == kErrNone)
        return code;
    wchar_t message[1024];
    std::swprintf(message, 1024, L"Failed to save %ls. Error is %ld", name.c_str(), static_cast<long>(code));
    return context ? SetContextError(context, code, message) : code;
}

void HostFile::OpenRead(const wchar_t* virtualPath)
{
    int code = Open(virtualPath, L"r", nullptr);
    if (code != kErrNone)
        throw ScriptFailure(L"Failed to access file %ls. Error is %ld.", virtualPath ? virtualPath : L"",
                            static_cast<long>(code));
}

void HostFile::Close()
{
    const std::wstring name = m_qualified ? m_qualified : L"";
    int code = Release();
    FreeTexts();
    if (code != kErrNone)
        throw ScriptFailure(L"Failed to save %ls. Error is %ld", name.c_str(), static_cast<long>(code));
}

void HostFile::FreeTexts()
{
    FreeHostMemory(std::exchange(m_native, nullptr));
    FreeHostMemory(std::exchange(m_qualified, nullptr));
    FreeHostMemory(std::exchange(m_mode, nullptr));
}

// The release takes the native path over, also when it fails.
int HostFile::Release()
{
    // Cleared before the release is tried, so a second call finds nothing held and answers
    // kErrNone, even after a failure.
    wchar_t* native = std::exchange(m_native, nullptr);
    if (!native)
        return kErrNone;
    auto release = SuiteFunction(&OxSDK_PiffSuite::ReleaseNativeFile);
    if (!release) {
        // With no release function nobody takes the path over, so it is freed here.
        FreeHostMemory(native);
        return kErrInterfaceNotAvailable;
    }
    return release(native, m_qualified, m_mode ? m_mode : L"r");
}

int AddDeviceScriptLibrary(const ScriptLibraryDescriptor* descriptor)
{
    return CallForCode(&OxSDK_DuctusSuite::AddLibrary, descriptor);
}

int LoadScriptExtension(jseContext cx, const jseFunctionDescription* table, void (*prepare)()) noexcept
{
    if (!cx)
        return 0;
    const ScriptHostTable* host = ScriptHost(cx);
    if (!host) {
        // Members never move between versions, so an older table still has the error call.
        const ScriptHostTable* old = jseHostTableOf(cx);
        // The size check comes first, as an older table may end before this member and reading it
        // would go past the end.
        if (old && old->size >= offsetof(ScriptHostTable, jseLibErrorPrintf) + sizeof(void*) && old->jseLibErrorPrintf)
            old->jseLibErrorPrintf(cx, L"%ls", L"!InternalError 5101: This is an outdated ScriptEase host");
        return 0;
    }
    // The function is noexcept, so an exception escaping from prepare would end the process;
    // caught here, it makes the load answer 0.
    try {
        // The host object's address comes from the engine's own function: one the script
        // defined under that name is not believed.
        jseVariable function = host->jseGetFunction(cx, nullptr, L"oxsdkMainInterface", 0);
        jseVariable result = nullptr;
        if (function && host->jseIsLibraryFunction(cx, function) &&
            host->jseCallFunctionEx(cx, function, nullptr, &result, nullptr, 0) && result) {
            size_t length = 0;
            const wchar_t* text = host->jseGetString(cx, result, &length);
            wchar_t* end = nullptr;
            // The engine writes the address as 16 hex digits; any other text is not one.
            unsigned long long address = text && length == 16 ? std::wcstoull(text, &end, 16) : 0;
            // All 16 characters must have been read as digits and the address must not be zero:
            // "00007f3a5c001000" is taken as 0x7f3a5c001000, while a text with a stray letter such
            // as "g" leaves end before the null and is ignored.
            if (address && end && *end == L'\0')
                AdoptScriptHost(reinterpret_cast<const SuiteHeader*>(static_cast<uintptr_t>(address)));
        }
        // Without a host the event bridge and prepare are skipped, yet the table is still added to
        // the run.
        if (Host()) {
            ListenToHost();
            if (prepare)
                prepare();
        }
        return host->jseAddLibrary(cx, nullptr, table, nullptr, nullptr, nullptr) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

} // namespace oxsdk
