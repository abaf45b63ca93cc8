// Host call stubs and holders: the calls plug-ins make most, each through the module's
// suite cache with its version gate, and scoped holders that give host-owned objects
// back through the suite that made them. A missing or too old suite is never reported:
// a stub answers 29 (or null, or nothing) and the caller decides.
#pragma once

#include "sdk/OxSDK_FileSys.h"
#include "sdk/OxSDK_Params.h"
#include "sdk/OxSDK_PipeContext.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace oxsdk {

// ---- Parameter tables ---------------------------------------------------------------

// The static parameter tables of a device, by sub-index. A format's writing entry may be
// null (a format that only reads).
struct ParamTables {
    const ParamTableEntry* const* commands = nullptr;
    size_t commandCount = 0;
    const ParamTableEntry* const* formatReading = nullptr;
    const ParamTableEntry* const* formatWriting = nullptr;
    size_t formatCount = 0;
};

// The device's tables (static data), set once from its load steps.
void SetParamTables(const ParamTables* tables);

// PipeCmd slot 1 with the context's set and the command's table: the slot's result; 29
// without the suite; 13 for a sub-index the device has no table for.
int DeclareCommandParams(uint16_t subIndex, PipeContext* context);
// The same with the format's reading or writing table; a format without a writing table
// answers 0 without a call when reading is clear.
int DeclareFormatParams(uint16_t subIndex, PipeContext* context, bool reading);

// ---- Stubs ------------------------------------------------------------------------------

int OpenVirtualFile(PiffHandle** out, const wchar_t* path, const wchar_t* mode);
// Items of one byte written, or 29 without the suite (compare it with the count like
// any short write).
size_t WriteVirtualFile(const void* bytes, size_t count, PiffHandle* handle);
int DeleteVirtualFile(const wchar_t* path);
// Piff slot 29 (version 3) with the mode "w".
int OpenNativeFileForWrite(PiffHandle** out, const wchar_t* nativePath);
// The value owned by the property store, empty when absent; null without the suite.
const wchar_t* GetPropertyString(const wchar_t* key);
int ExecutePipeCommand(PipeObj** object, const wchar_t* commandLine);
int DisposePipeObject(PipeObj** object);
// Answers the code it was given, so a command can return it as its own result. The
// message is stored verbatim (null deletes it).
int SetContextError(PipeContext* context, int code, const wchar_t* message);
int ReturnContextString(PipeContext* context, const wchar_t* text);
// Appends the frame after the last one with the default duration.
int AppendTrackFrame(Track* track, PipeObj* frame);

void LogDebugf(const wchar_t* format, ...);
void LogInfof(const wchar_t* format, ...);
void LogStatusf(const wchar_t* format, ...);
void LogWarningf(const wchar_t* format, ...);
void LogErrorf(const wchar_t* format, ...);
void LogSeveref(const wchar_t* format, ...);

wchar_t* HostStrDup(const wchar_t* text);
void FreeHostMemory(void* block);

// A fresh temporary virtual name,
// "temp:/T<n>_<thread>_<process>_<pid namespace>_<letters><suffix>": n counts the names
// this plug-in has made (first 1) and the letters are random (TempNames.h), so two
// threads, processes or instances sharing the folder never meet.
std::wstring MakeTempName(const wchar_t* suffix);

// True once the run of this process is being stopped (the command-line runner took a stop
// signal, which ended its programs): start no program, wait on none, try nothing again.
bool RunStopping();

// ---- Holders ----------------------------------------------------------------------------

// One host-owned object, given back through the suite slot Release (a member such as
// &OxSDK_PiffSuite::Close) when the holder lets it go. Without the suite the object is
// left alone.
template <class T, auto Release>
class HostHolder {
public:
    HostHolder() = default;
    explicit HostHolder(T* object) : m_object(object) {}
    ~HostHolder() { GiveBack(m_object); }
    HostHolder(const HostHolder&) = delete;
    HostHolder& operator=(const HostHolder&) = delete;

    T* get() const { return m_object; }
    T** operator&() { return &m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    T* release()
    {
        T* object = m_object;
        m_object = nullptr;
        return object;
    }

    // Empties the holder first, then gives the object back; the holder itself is the
    // result, so a call can reset it and pass it on as an out-parameter.
    HostHolder& reset()
    {
        GiveBack(release());
        return *this;
    }

private:
    static void GiveBack(T* object)
    {
        if (object)
            CallVoid(Release, object);
    }

    T* m_object = nullptr;
};

// Host-heap memory, given back through the Util suite's free.
class HostMemory {
public:
    HostMemory() = default;
    explicit HostMemory(void* block) : m_block(block) {}
    ~HostMemory() { FreeHostMemory(m_block); }
    HostMemory(const HostMemory&) = delete;
    HostMemory& operator=(const HostMemory&) = delete;

    void* get() const { return m_block; }
    template <class T>
    T* as() const
    {
        return static_cast<T*>(m_block);
    }
    void** operator&() { return &m_block; }
    explicit operator bool() const { return m_block != nullptr; }
    HostMemory& reset()
    {
        void* block = m_block;
        m_block = nullptr;
        FreeHostMemory(block);
        return *this;
    }

private:
    void* m_block = nullptr;
};

using PiffFileHolder = HostHolder<PiffHandle, &OxSDK_PiffSuite::Close>;
using RasterHolder = HostHolder<Raster, &OxSDK_RasterSuite::Dispose>;
using RasterSegHolder = HostHolder<RasterSeg, &OxSDK_RasterSuite::SegDispose>;

} // namespace oxsdk
