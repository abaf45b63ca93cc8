/*
 * Turns the logging properties into a set of sinks and installs them as the process's logger.
 * ConfigureFromProperties runs Configure, which has InstallLogger choose between file, console,
 * e-mail and silent sinks and then applies header flag, mask and filter to the current logger. If
 * that throws, a plain log at the initial path is tried before the exception goes on to the
 * caller.
 */
#include "pixmill/foundation/log/LogSetup.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/log/LogBroadcaster.h"
#include "pixmill/foundation/log/LogEmailList.h"
#include "pixmill/foundation/log/LogFile.h"
#include "pixmill/foundation/log/LogLevel.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/log/ModuleCodeFilter.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "sdk/glue/NotificationRegistry.h"

#include <memory>
#include <string>

namespace Log {
namespace {

// Gives 4 + 2 + 1 = 7, so without a usable LogLevel property only errors and worse pass, fewer
// than kDefaultMask lets through.
constexpr int32_t kDefaultLevelMask = LevelError | LevelSevere | LevelSystem;
constexpr int32_t kDefaultEmailMask = LevelSevere | LevelSystem;
constexpr uint64_t kEngineTeardown = NotificationCode("osdk", "sdst");

const wchar_t* Property(const wchar_t* key) { return Props::GetString(nullptr, key); }

// The file name of the path; empty when the path names a folder.
std::wstring LogFileName(const std::wstring& path)
{
    // A path ending in a separator gives an empty name, which WritesNothing then treats like no
    // log file.
    if (path.empty() || CuIsSeparator(path.back()))
        return std::wstring();
    return CuPath(CuMakePath(path, true, L'/'), L'/').GetFileName();
}

bool WritesNothing(const std::wstring& name) { return name.empty() || name == L"null"; }

} // namespace

void InstallLogger(const wchar_t* pathText, int32_t rolloverKind, const wchar_t* recipients, int32_t emailMask,
                   int32_t period)
{
    const std::wstring path = pathText ? pathText : L"";
    const std::wstring name = LogFileName(path);

    CountedPtr<LogEmailList> email;
    // E-mail needs both a recipient and a mask with some level in it; otherwise email stays null
    // and no listener is registered.
    if (recipients && *recipients && emailMask > 0) {
        email = MakeCounted<LogEmailList>(emailMask, period, recipients);
        // Registered here, on the thread that starts the engine, since the registry
        // takes no lock; the listener finds every live list itself.
        NotificationRegistry::Engine().AddListener(LogEmailFlushListener, kEngineTeardown, nullptr, false);
    }
    // A trailing plus asks for a copy on the console: app.log+ writes to app.log and to stdout.
    // The plus is cut off before the file sink gets the path.
    const bool tee = !name.empty() && name.back() == L'+';

    CountedPtr<LogSink> sink;
    // A broadcaster is needed only when a line may go to more than one place; a single sink is
    // handed to the logger directly.
    if (tee || email) {
        auto broadcaster = MakeCounted<LogBroadcaster>();
        if (tee)
            broadcaster->AddSink(MakeCounted<LogFile>(path.substr(0, path.size() - 1).c_str(), rolloverKind));
        else if (WritesNothing(name))
            broadcaster->AddSink(MakeCounted<LogSink>());
        else
            broadcaster->AddSink(MakeCounted<LogFile>(path.c_str(), rolloverKind));
        if (tee)
            broadcaster->AddSink(MakeCounted<LogFile>(L"stdout", RolloverNone));
        // Added last, so the file and console sinks get each line before any mail is attempted.
        if (email)
            broadcaster->AddSink(email);
        sink = broadcaster;
    } else if (WritesNothing(name)) {
        sink = MakeCounted<LogSink>();
    } else {
        sink = MakeCounted<LogFile>(path.c_str(), rolloverKind);
    }
    // The logger is replaced only after its sinks are built, so an exception before this point
    // leaves the previous one in place.
    SetGlobalLogger(MakeCounted<Logger>(sink));
}

namespace {

void Configure(bool withEmail)
{
    const std::wstring path = Property(L"paths.LogFilePath");
    const int32_t kind = RolloverKindFromName(Property(L"local.LogRolloverFrequency"));
    if (!path.empty()) {
        if (withEmail) {
            const int32_t period =
                Props::GetInt(nullptr, L"local.LogEmailAccumulationPeriod", LogEmailList::kDefaultPeriod);
            const int32_t mask = LevelFromName(Property(L"local.LogEmailLevel"), kDefaultEmailMask);
            InstallLogger(path.c_str(), kind, Property(L"local.LogEmailList"), mask, period);
        } else {
            // Null recipients switch e-mail off, so the mask and period passed here have no
            // effect.
            InstallLogger(path.c_str(), kind, nullptr, kDefaultEmailMask, 0);
        }
    } else {
        // The start-up log stays; its path becomes the configured one.
        Props::SetValue(nullptr, L"paths.LogFilePath", Property(L"local.InitialLogFilePath"), false, false);
    }
    // Fetched after the branch above, so the settings reach the newly installed logger or, when no
    // path was configured, the one from start-up.
    const CountedPtr<Logger> logger = GetGlobalLogger();
    if (!logger)
        return;
    logger->SetHeader(Props::GetBool(nullptr, L"local.LogAddHeader", true) != 0);
    logger->SetMask(LevelFromName(Property(L"local.LogLevel"), kDefaultLevelMask));
    const std::wstring filter = Property(L"local.LogModuleCodeFilter");
    if (!filter.empty()) {
        logger->SetFilter(std::make_unique<ModuleCodeFilter>(filter.c_str()));
        Warning(L"*** BEWARE - Log filtering via module codes is enabled ***");
    }
}

} // namespace

void ConfigureFromProperties(bool withEmail)
{
    // Only BaseException triggers the fallback log; other exceptions pass straight through.
    try {
        Configure(withEmail);
    } catch (const Util::BaseException&) {
        const std::wstring initial = Property(L"local.InitialLogFilePath");
        if (!initial.empty()) {
            try {
                InstallLogger(initial.c_str(), RolloverNone, nullptr, kDefaultEmailMask, 0);
            } catch (const Util::BaseException&) {
                // The first failure is the one the caller needs to see.
            }
        }
        // The inner handler has ended by now, so this rethrows the exception from Configure, not
        // one from the fallback.
        throw;
    }
}

} // namespace Log
