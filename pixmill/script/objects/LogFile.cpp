/*
 * Gives scripts a LogFile class and offers the path, prefix and append helpers behind it to other
 * native code. A LogFile object owns a ScriptLogSink; appendLine tests the level against a mask,
 * builds the prefix and text, and hands them to the sink, which asks its base for the current
 * rollover name and passes the line to AppendScriptLogLine. That function opens the virtual file,
 * appends one line and closes it again, so no handle stays open between lines. Names are confined
 * to the log folder before a sink is made.
 */
#include "pixmill/script/objects/LogFile.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/log/LinePrefix.h"
#include "pixmill/foundation/log/LogFile.h"
#include "pixmill/foundation/log/LogLevel.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/ScriptLibrary.h"
#include "pixmill/script/objects/File.h"
#include "pixmill/script/objects/ObjectData.h"

#include <memory>

namespace {

// The open log file as a stream, so lines are coded as every text file opened by path
// is (one byte a character, CR LF line ends).
class LogLineStream : public Util::Stream {
public:
    // m_crlf makes the "\n" that ends a line reach the file as CR LF. The handle is borrowed:
    // AppendScriptLogLine opens and closes it.
    explicit LogLineStream(PiffHandle* handle) : Util::Stream(Util::TypeText), m_handle(handle) { m_crlf = true; }
    void Write(const void* bytes, size_t count) override
    {
        // A short write counts as failure, so a partly written line raises an error instead of
        // passing silently. An empty write is skipped.
        if (count && VirtualFileSystem::writeItems(bytes, 1, count, m_handle, false) != count)
            throw Util::FileException(L"Write failed for file: %ls.", m_handle->path ? m_handle->path : L"");
    }
    // The stream is for appending only, so a read reports no data.
    size_t Read(void*, size_t) override { return 0; }

private:
    PiffHandle* m_handle;
};

// A LogFile object's sink: the rollover names come from the base, the bytes go through
// the virtual file system.
class ScriptLogSink : public Log::LogFile {
public:
    // rest: the log's path below the "glogs" mount, with a leading '/'.
    ScriptLogSink(const std::wstring& rest, int32_t rollover) : Log::LogFile(rest.c_str(), rollover) {}

    void Write(int32_t level, const wchar_t* prefix, const wchar_t* text) override
    {
        // The sink applies its own level test as well, in addition to the one AppendLine makes
        // against the effective mask.
        if (!Accepts(level))
            return;
        // The name is worked out anew for each line from the current time, so a long-lived object
        // moves to the next file when its rollover period changes.
        const std::wstring target = TargetPath(Log::CurrentLocalTime());
        // The base works with the path after the colon, so the mount name is put back here. A null
        // prefix leaves the line with its text alone.
        AppendScriptLogLine(L"glogs:" + target, WantsPrefix(prefix) ? prefix : nullptr, text);
    }
};

std::wstring PropertyText(const wchar_t* key)
{
    // A property that is not set becomes empty text, so callers can build strings from it without
    // a null check.
    const wchar_t* text = Props::GetString(nullptr, key);
    return text ? text : L"";
}

void FinalizeLogFile(jseContext cx, jseVariable object)
{
    ScriptFunctionBody(cx, [&]() -> jseVariable {
        ObjectData::Release<Log::LogFile>(cx, object);
        return nullptr;
    });
}

// Only the finalizer is supplied; it frees the sink when the script object goes away.
const jseObjectCallbacks kLogFileCallbacks = {nullptr, nullptr, nullptr, nullptr, FinalizeLogFile, nullptr, {}};

jseVariable Construct(jseContext cx, unsigned argc, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        // The rollover rule comes from the script's second argument if there is one, otherwise
        // from the configured property.
        std::wstring frequency = argc > 1 ? ScriptText(cx, argv[1]) : PropertyText(L"local.LogRolloverFrequency");
        int32_t rollover = Log::RolloverKindFromName(frequency.c_str());
        // Throws for a name that leads out of the folder, so no object data is attached in that
        // case.
        std::wstring path = ScriptLogVirtualPath(PropertyText(L"paths.GlobalLogFilePath"), ScriptPathText(cx, argv[0]));
        // Cuts off the mount name: "glogs:/jobs.log" gives "/jobs.log". The pointer is held as
        // Log::LogFile, the same type that FinalizeLogFile, AppendLine and SetMask ask for.
        std::unique_ptr<Log::LogFile> sink(new ScriptLogSink(path.substr(path.find(L':') + 1), rollover));
        ObjectData::Attach(cx, jseGetCurrentThisVariable(cx), std::move(sink), &kLogFileCallbacks);
        return nullptr;
    });
}

// The mask a line is judged by: the object's own once set, else the engine log's.
int32_t EffectiveMask(const Log::LogFile& sink)
{
    // -1 stands for "not set", so a script that passes -1 to setMask() goes back to the engine
    // log's mask. Without an engine log the mask is 0 and no line passes.
    int32_t mask = sink.GetMask();
    if (mask != -1)
        return mask;
    CountedPtr<Log::Logger> logger = Log::GetGlobalLogger();
    return logger ? logger->GetMask() : 0;
}

jseVariable AppendLine(jseContext cx, unsigned argc, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        // An object without a sink, such as one whose constructor failed, makes the call do
        // nothing.
        Log::LogFile* sink = ObjectData::OfThis<Log::LogFile>(cx);
        if (!sink)
            return nullptr;
        int32_t level = argc > 1 ? jseGetInt32Datum(cx, argv[1], nullptr) : Log::LevelSystem;
        bool withPrefix = argc > 2 ? jseGetBooleanDatum(cx, argv[2], nullptr) != 0 : true;
        // Any shared bit lets the line through: under MaskWarning (31) severity 16 passes, while
        // SeverityInfo (32) gives 0 and is dropped. The test comes before the prefix and text are
        // built, so a dropped line costs neither.
        if ((level & EffectiveMask(*sink)) == 0)
            return nullptr;
        std::wstring prefix =
            withPrefix ? ScriptLogFilePrefix(level, PropertyText(L"local.RenderhostHostName")) : std::wstring();
        std::wstring text = ScriptText(cx, argv[0]);
        sink->Write(level, prefix.c_str(), text.c_str());
        return nullptr;
    });
}

jseVariable SetMask(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        // Takes effect from the next line of this object; other LogFile objects and the engine log
        // keep their masks.
        if (Log::LogFile* sink = ObjectData::OfThis<Log::LogFile>(cx))
            sink->SetMask(jseGetInt32Datum(cx, argv[0], nullptr));
        return nullptr;
    });
}

// The engine log's severities and masks; each mask holds its severity and every more
// severe one.
// clang-format off
const double kSeverityAlways = 1, kSeverityDebug = 64, kSeverityInfo = 32, kSeverityStatus = 8,
             kSeverityWarning = 16, kSeverityError = 4, kSeveritySevere = 2;
// A mask is the sum of its severity and the lower bits: MaskWarning is 16+8+4+2+1 = 31. By these
// values status (8) ranks as more severe than warning (16), so MaskStatus (15) shuts warnings out.
const double kMaskAlways = 1, kMaskDebug = 127, kMaskInfo = 63, kMaskStatus = 15, kMaskWarning = 31,
             kMaskError = 7, kMaskSevere = 3;

// The constant rows point at the variables above, which must therefore keep static storage.
const jseFunctionDescription kLogFileTable[] = {
    ScriptClassRow(L"LogFile", Construct, 1, -1),
    ScriptMethodRow(L"appendLine", AppendLine, 1, -1),
    ScriptMethodRow(L"setMask", SetMask, 1, 1),
    ScriptConstantRow(L"SeverityAlways", &kSeverityAlways),
    ScriptConstantRow(L"SeverityDebug", &kSeverityDebug),
    ScriptConstantRow(L"SeverityInfo", &kSeverityInfo),
    ScriptConstantRow(L"SeverityStatus", &kSeverityStatus),
    ScriptConstantRow(L"SeverityWarning", &kSeverityWarning),
    ScriptConstantRow(L"SeverityError", &kSeverityError),
    ScriptConstantRow(L"SeveritySevere", &kSeveritySevere),
    ScriptConstantRow(L"MaskAlways", &kMaskAlways),
    ScriptConstantRow(L"MaskDebug", &kMaskDebug),
    ScriptConstantRow(L"MaskInfo", &kMaskInfo),
    ScriptConstantRow(L"MaskStatus", &kMaskStatus),
    ScriptConstantRow(L"MaskWarning", &kMaskWarning),
    ScriptConstantRow(L"MaskError", &kMaskError),
    ScriptConstantRow(L"MaskSevere", &kMaskSevere),
    kScriptTableEnd,
};
// clang-format on

} // namespace

int AddLogFileLibrary(jseContext link, ScriptContext* context)
{
    return AddScriptTable(link, nullptr, kLogFileTable, context);
}

std::wstring ScriptLogFilePath(const std::wstring& folder, const std::wstring& name)
{
    // The root is normalised the same way as the path built from it, since the check below
    // compares the two.
    const std::wstring root = CuMakePath(folder, true, L'/');
    CuPath path(root, L'/', true);
    path.AppendPathComponent(name);
    // The name is the script's: a ".." in it may not lead the log out of the folder.
    std::wstring rest;
    // An empty rest means the name led to the folder itself, which is no file to log to.
    if (!VirtualFileSystem::nativePathUnder(path.GetText(), root, rest) || rest.empty())
        throw Util::BaseException(L"Illegal path: %ls", name.c_str());
    return path.GetText();
}

std::wstring ScriptLogFilePrefix(int32_t level, const std::wstring& hostName)
{
    const std::tm now = Log::CurrentLocalTime();
    // tm counts years from 1900 and months from 0, hence the two additions. The host is padded or
    // cut to 12 characters, so columns line up; with a four-digit year the prefix is 35 characters
    // long.
    std::wstring prefix = WStringFormatted(L"%04d/%02d/%02d %02d:%02d:%02d %-12.12ls %lc ", now.tm_year + 1900,
                                           now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec,
                                           hostName.c_str(), static_cast<wint_t>(Log::SeverityLetter(level)));
    if (prefix.size() > 256)
        prefix.resize(256);
    return prefix;
}

std::wstring ScriptLogVirtualPath(const std::wstring& folder, const std::wstring& name)
{
    const std::wstring root = CuMakePath(folder, true, L'/');
    std::wstring rest;
    // The result needs no test: ScriptLogFilePath has already thrown unless the path lies below
    // this same root with a non-empty rest.
    VirtualFileSystem::nativePathUnder(ScriptLogFilePath(folder, name), root, rest);
    return L"glogs:/" + rest;
}

void AppendScriptLogLine(const std::wstring& virtualPath, const wchar_t* prefix, const wchar_t* text)
{
    // Comes before folders are made or the file is opened, so a refusal leaves nothing behind.
    RefuseHeldFile(virtualPath, true);
    ErrorCode code = static_cast<ErrorCode>(VirtualFileSystem::makeParentDirs(virtualPath.c_str()));
    PiffHandle* handle = nullptr;
    // The file is opened only if its folders could be made; either step's error ends up in the one
    // code examined below.
    if (code == kErrNone)
        code = VirtualFileSystem::open(&handle, virtualPath.c_str(), L"a");
    if (code == kErrUndefinedFileSystem) {
        // No mount of that name: the line is lost, as the log of any other file system is.
        Log::Warning(L"No file system for native path %ls", virtualPath.c_str());
        return;
    }
    if (code != kErrNone)
        throw Util::BaseException(L"Could not write log %ls: %ls", virtualPath.c_str(),
                                  VirtualFileSystem::errorTextForPath(code, virtualPath.c_str()));
    // Closes the handle if a write below throws; the normal path releases it and closes explicitly
    // to see the result.
    std::unique_ptr<PiffHandle, decltype(&VirtualFileSystem::close)> open(handle, &VirtualFileSystem::close);
    LogLineStream stream(handle);
    Util::StreamBuffer line(&stream);
    if (prefix)
        line.PutString(prefix);
    line.PutString(text ? text : L"");
    line.PutString(L"\n");
    // Buffered text must reach the handle before it is closed; the buffer itself is destroyed only
    // after that.
    line.Flush();
    // The close is part of the write: an error reported only here still raises the failure to the
    // caller.
    code = VirtualFileSystem::close(open.release());
    if (code != kErrNone)
        throw Util::BaseException(L"Could not write log %ls: %ls", virtualPath.c_str(),
                                  VirtualFileSystem::errorTextForPath(code, virtualPath.c_str()));
}
