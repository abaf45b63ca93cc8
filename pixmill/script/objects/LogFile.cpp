#include "pixmill/script/objects/LogFile.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/log/LinePrefix.h"
#include "pixmill/foundation/log/LogFile.h"
#include "pixmill/foundation/log/LogLevel.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/ScriptLibrary.h"
#include "pixmill/script/objects/ObjectData.h"

#include <memory>

namespace {

std::wstring PropertyText(const wchar_t* key)
{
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

const jseObjectCallbacks kLogFileCallbacks = {nullptr, nullptr, nullptr, nullptr, FinalizeLogFile, nullptr, {}};

jseVariable Construct(jseContext cx, unsigned argc, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        std::wstring frequency = argc > 1 ? ScriptText(cx, argv[1]) : PropertyText(L"local.LogRolloverFrequency");
        int32_t rollover = Log::RolloverKindFromName(frequency.c_str());
        std::wstring path = ScriptLogFilePath(PropertyText(L"paths.GlobalLogFilePath"), ScriptPathText(cx, argv[0]));
        ObjectData::Attach(cx, jseGetCurrentThisVariable(cx), std::make_unique<Log::LogFile>(path.c_str(), rollover),
                           &kLogFileCallbacks);
        return nullptr;
    });
}

// The mask a line is judged by: the object's own once set, else the engine log's.
int32_t EffectiveMask(const Log::LogFile& sink)
{
    int32_t mask = sink.GetMask();
    if (mask != -1)
        return mask;
    CountedPtr<Log::Logger> logger = Log::GetGlobalLogger();
    return logger ? logger->GetMask() : 0;
}

jseVariable AppendLine(jseContext cx, unsigned argc, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        Log::LogFile* sink = ObjectData::OfThis<Log::LogFile>(cx);
        if (!sink)
            return nullptr;
        int32_t level = argc > 1 ? jseGetInt32Datum(cx, argv[1], nullptr) : Log::LevelSystem;
        bool withPrefix = argc > 2 ? jseGetBooleanDatum(cx, argv[2], nullptr) != 0 : true;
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
const double kMaskAlways = 1, kMaskDebug = 127, kMaskInfo = 63, kMaskStatus = 15, kMaskWarning = 31,
             kMaskError = 7, kMaskSevere = 3;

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
    const std::wstring root = CuMakePath(folder, true, L'/');
    CuPath path(root, L'/', true);
    path.AppendPathComponent(name);
    // The name is the script's: a ".." in it may not lead the log out of the folder.
    std::wstring rest;
    if (!VirtualFileSystem::nativePathUnder(path.GetText(), root, rest) || rest.empty())
        throw Util::BaseException(L"Illegal path: %ls", name.c_str());
    return path.GetText();
}

std::wstring ScriptLogFilePrefix(int32_t level, const std::wstring& hostName)
{
    const std::tm now = Log::CurrentLocalTime();
    std::wstring prefix = WStringFormatted(L"%04d/%02d/%02d %02d:%02d:%02d %-12.12ls %lc ", now.tm_year + 1900,
                                           now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec,
                                           hostName.c_str(), static_cast<wint_t>(Log::SeverityLetter(level)));
    if (prefix.size() > 256)
        prefix.resize(256);
    return prefix;
}
