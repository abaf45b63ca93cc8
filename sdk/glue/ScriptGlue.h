// Script classes of plug-ins: what a device that adds a script class, and a script
// extension (.xdv) loaded by #link, build in. Neither links the script engine: every
// engine operation goes through the host table behind the context the engine hands
// over (sdk/OxSDK_ScriptHost.h). A device registers its library through the
// "Ductus" suite; an extension is added to the one run that links it.
#pragma once

#include "sdk/OxSDK_EngineSuites.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"
#include "sdk/OxSDK_ScriptHost.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace oxsdk {

// The texts of a failure inside a script function; the function's edge reports the text
// as the script error of that function.
class ScriptFailure {
public:
    // printf-style with a wide format (at most 16383 characters are kept).
    explicit ScriptFailure(const wchar_t* format, ...);
    const std::wstring& text() const { return m_text; }

private:
    std::wstring m_text;
};

// ---- The host table ---------------------------------------------------------------------

// The engine's table behind the context; null for a null context or a table this glue
// does not know (size other than 824, version below 440).
const ScriptHostTable* ScriptHost(jseContext cx);

// ---- Errors -------------------------------------------------------------------------------

// Raises the formatted text as the script error of the running function.
void ExtErrorPrintf(jseContext cx, const wchar_t* format, ...);
// The same; kept apart because extensions print already built texts through it.
void ExtErrorWrite(jseContext cx, const wchar_t* format, ...);

// Runs a script function's body: a ScriptFailure is reported with its text, anything
// else thrown as "Unexpected failure in a script function"; then the function returns
// no value.
template <class Body>
jseVariable ScriptFunctionEdge(jseContext cx, Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (const ScriptFailure& failure) {
        ExtErrorPrintf(cx, L"%ls", failure.text().c_str());
    } catch (...) {
        ExtErrorPrintf(cx, L"%ls", L"Unexpected failure in a script function");
    }
    return nullptr;
}

// ---- Argument readers -------------------------------------------------------------------
// The variable may be null (the global object) or ScriptThisVariable (the current this).
// None fails: a value that cannot be read gives false, INT32_MIN or an empty text.

inline jseVariable const ScriptThisVariable = reinterpret_cast<jseVariable>(intptr_t{-1});

bool ExtGetBool(jseContext cx, jseVariable var);
// The number truncated toward zero to 32 bits; NaN and numbers out of range give INT32_MIN.
int32_t ExtGetNumber(jseContext cx, jseVariable var);
// The value as text. Valid until the running function returns; copy it before the next
// engine call.
const wchar_t* ExtGetString(jseContext cx, jseVariable var, size_t* length = nullptr);

// Texts of the form [!Category ]NNNN: text. The category and number stay; the rest comes
// from the link's resource-text callback when it gives one, else from the text itself.
// The buffer is the link's shared datum "_getResource_" (1,025 characters).
const wchar_t* ExtGetResourceText(jseContext cx, const wchar_t* message);

// The variable a script function is about to return: destroyed unless taken, so a
// failure while it is filled leaks nothing.
class ScriptVarHolder {
public:
    ScriptVarHolder(jseContext cx, jseVariable var) : m_cx(cx), m_var(var) {}
    ~ScriptVarHolder();
    ScriptVarHolder(const ScriptVarHolder&) = delete;
    ScriptVarHolder& operator=(const ScriptVarHolder&) = delete;
    jseVariable get() const { return m_var; }
    jseVariable take() { return std::exchange(m_var, nullptr); }

private:
    jseContext m_cx;
    jseVariable m_var;
};

// ---- Native objects ---------------------------------------------------------------------
// A script can call a method with any object as `this` (Tally.prototype.add.call(file)),
// and the engine hands back whatever data that object carries. A plug-in's class takes
// an object's data only when this module attached it for that class.

template <class T>
class ScriptObjects {
public:
    // Gives the object the data and the callbacks (whose finaliser calls Release). False
    // when the object cannot carry data; the data is then deleted.
    static bool Attach(jseContext cx, jseVariable object, std::unique_ptr<T> data, const jseObjectCallbacks* callbacks)
    {
        const ScriptHostTable* host = ScriptHost(cx);
        if (!host || !object)
            return false;
        Remember(data.get());
        host->jseSetObjectData(cx, object, data.get());
        if (host->jseGetObjectData(cx, object) != data.get()) {
            Forget(data.get());
            return false;
        }
        host->jseSetObjectCallbacks(cx, object, callbacks);
        data.release();
        return true;
    }
    // The object's data when this class attached it, else null.
    static T* Get(jseContext cx, jseVariable object)
    {
        const ScriptHostTable* host = ScriptHost(cx);
        void* data = host && object ? host->jseGetObjectData(cx, object) : nullptr;
        std::lock_guard guard(Lock());
        return data && Live().count(data) ? static_cast<T*>(data) : nullptr;
    }
    static T* OfThis(jseContext cx)
    {
        const ScriptHostTable* host = ScriptHost(cx);
        return host ? Get(cx, host->jseGetCurrentThisVariable(cx)) : nullptr;
    }
    // In a finaliser: takes the data back for freeing.
    static std::unique_ptr<T> Release(jseContext cx, jseVariable object)
    {
        T* data = Get(cx, object);
        if (data)
            Forget(data);
        return std::unique_ptr<T>(data);
    }

private:
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static std::unordered_set<const void*>& Live()
    {
        static std::unordered_set<const void*> live;
        return live;
    }
    static void Remember(const void* data)
    {
        std::lock_guard guard(Lock());
        Live().insert(data);
    }
    static void Forget(const void* data)
    {
        std::lock_guard guard(Lock());
        Live().erase(data);
    }
};

// ---- Native files -------------------------------------------------------------------------

// A native file standing for a virtual path while the holder lives: the virtual file system
// may be remote or cached, so the file is leased from the host and handed back, which lets
// the host store it where the virtual path points. Given back when the holder goes (a
// release that fails is logged, never thrown from there).
//
// Devices take the forms with a command context: they answer the engine's code and store
// "Failed to access file %ls. Error is %ld." or "Failed to save %ls. Error is %ld" in the
// context (which may be null). Script functions take the forms that throw ScriptFailure
// with the same texts.
class HostFile {
public:
    HostFile() = default;
    ~HostFile();
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    // Qualifies the path ("read" or "write" by the mode's first character), makes its parent
    // folders when writing, and leases a native file in that mode ("r", "w", or another
    // mode of the Piff suite). A file still held is given back first. The message names the
    // path as the caller gave it.
    int Open(const wchar_t* virtualPath, const wchar_t* mode, PipeContext* context);
    int OpenRead(const wchar_t* virtualPath, PipeContext* context) { return Open(virtualPath, L"r", context); }
    int OpenWrite(const wchar_t* virtualPath, PipeContext* context) { return Open(virtualPath, L"w", context); }
    // Hands the file back (a written one is stored under the virtual path) and frees the
    // texts; nothing held, nothing to do. Safe to call again on the way out.
    int Save(PipeContext* context);

    void OpenRead(const wchar_t* virtualPath);
    void Close();

    // The native path; null when none is held.
    const wchar_t* NativePath() const { return m_native; }

private:
    int Release();
    void FreeTexts();

    wchar_t* m_native = nullptr;
    wchar_t* m_qualified = nullptr;
    wchar_t* m_mode = nullptr;
};

// ---- Registration -----------------------------------------------------------------------

// A device's library, for every later script run: Ductus slot 3. 29 when the suite is
// missing or older than version 3; otherwise the slot's answer (13, 26 ...).
int AddDeviceScriptLibrary(const ScriptLibraryDescriptor* descriptor);

// The work of an extension's jseLoadExtension: finds the host object through the
// engine's function "oxsdkMainInterface", bridges the host's events, runs the extension's
// own preparation (when given and the host was found), and adds the table to the run. 0 for
// a null context, an unknown host table or a failed add.
int LoadScriptExtension(jseContext cx, const jseFunctionDescription* table, void (*prepare)() = nullptr) noexcept;

} // namespace oxsdk

// Defines an extension's two exports from its function table.
#define OXSDK_SCRIPT_EXTENSION(table) OXSDK_SCRIPT_EXTENSION_PREPARED(table, nullptr)

// The same with a step of the extension's own, run at every link once the host is known
// (before the class is added), for example to read the extension's settings.
#define OXSDK_SCRIPT_EXTENSION_PREPARED(table, prepare)                                                                \
    extern "C" __attribute__((visibility("default"))) int jseExtensionVer() { return jseHostTableVersion; }            \
    extern "C" __attribute__((visibility("default"))) int jseLoadExtension(jseContext cx)                              \
    {                                                                                                                  \
        return oxsdk::LoadScriptExtension(cx, (table), (prepare));                                                     \
    }
