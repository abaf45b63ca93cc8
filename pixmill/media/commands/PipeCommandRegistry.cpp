/*
 * Keeps a process-wide, case-insensitive table of commands and runs them. A call by parameter set
 * or command line ends in one look-up, which may load devices first, and then in a run on a fresh
 * context: declare, validate, execute. The target and second object are lent to that context and
 * read back afterwards, even when a callback throws. The listings and the info text read the same
 * table, after loading the devices still pending.
 */
#include "pixmill/media/commands/PipeCommandRegistry.h"

#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/formats/FileFormatConfig.h"
#include "pixmill/media/formats/LateDevices.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/PixelFillWatch.h"

#include <atomic>
#include <cwchar>
#include <map>
#include <set>

namespace {

using Registry = std::map<std::wstring, PipeCommandRecord, CuNoCaseLess>;

// Lives for the whole process; built on first use so registrations made while other
// translation units start up find it ready.
Registry& Commands()
{
    static Registry registry;
    return registry;
}

PipeCommandRecord MakeRecord(uint32_t flags, uint16_t version, uint16_t subIndex, const wchar_t* name,
                             PipeCommandExecute execute, PipeCommandDeclare declare)
{
    // The empty braces zero the whole name array, and at most 127 characters are copied, so the
    // last element stays a terminator.
    PipeCommandRecord record{flags, version, subIndex, {}, execute, declare};
    std::wcsncpy(record.name, name, PipeCommandRecord::kNameChars - 1);
    return record;
}

std::atomic<uint64_t> gGeneration{0};

void AddCommand(const PipeCommandRecord& record)
{
    // Counts the attempt, even when the registration below loses to the stored version. A changed
    // number therefore means the table may differ, not that it must.
    gGeneration.fetch_add(1);
    // Whether the name was already there has to be asked before the insertion, which would make
    // the answer yes every time.
    NoteDeviceName(std::wstring(L"c:") + record.name, Commands().count(record.name) != 0);
    // Insertion leaves an existing entry alone. With version 2 stored, a version 3 replaces the
    // record, while another 2 or a 1 changes nothing. After a replacement the map key keeps the
    // first spelling, and the record carries the new one.
    auto [position, inserted] = Commands().try_emplace(record.name, record);
    if (!inserted && position->second.version < record.version)
        position->second = record;
}

void RemoveCommand(const wchar_t* name, PipeCommandExecute execute, uint16_t version, uint16_t subIndex)
{
    auto position = Commands().find(name);
    if (position == Commands().end())
        return;
    const PipeCommandRecord& stored = position->second;
    // All three must match, so a registrant whose command was replaced by a higher version cannot
    // take the replacement out when it removes its own.
    if (stored.execute == execute && stored.version == version && stored.subIndex == subIndex) {
        Commands().erase(position);
        gGeneration.fetch_add(1);
    }
}

void LogText(const std::wstring& text) { Log::Write(Log::LevelInfo, L"%ls", text.c_str()); }

// ---------------------------------------------------------------------------------
// Execution

// The equal command leaves its verdict as the return text; only the text of "no
// error" means the objects agree. Without a verdict the objects count as different.
int EqualVerdict(const PipeContext* context)
{
    const wchar_t* verdict = PipeContextReturnedString(context);
    bool same = verdict && CuCompareNoCase(verdict, CuGetErrorText(kErrNone)) == 0;
    return same ? kErrNone : kErrDifferentContents;
}

int ValidateContext(PipeContext* context, bool* infoRequested)
{
    std::wstring message;
    // Validation also reports whether usage was asked for, which the caller may act on only after
    // a result of 0.
    int result = context->params->validate(infoRequested, &message);
    if (result != kErrNone)
        PipeContextSetErrorText(context, result, message.c_str());
    return result;
}

int ShowUsage(PipeContext* context, const PipeRunOptions& options)
{
    std::wstring usage;
    context->params->printUsage(usage);
    // As a result, the text travels in the context, and storing it can fail with a code of its
    // own. Logging answers 0.
    if (options.usageAsResult)
        return PipeContextReturnString(context, usage.c_str());
    LogText(usage);
    return kErrNone;
}

int Execute(const PipeCommandRecord& command, PipeContext* context, const PipeRunOptions& options)
{
    if (!options.thrownCodeIsResult)
        return command.execute(command.subIndex, context);
    // Only thrown error codes become results here; any other exception still passes to the caller.
    try {
        return command.execute(command.subIndex, context);
    } catch (ErrorCode thrown) {
        return thrown;
    }
}

// ---------------------------------------------------------------------------------
// Command line

bool IsNameEnd(wchar_t c) { return c == L' ' || c == L'\t' || c == L'('; }

struct CommandLineParts {
    std::wstring name;
    // Points into the caller's line, so it is valid only as long as that line is.
    const wchar_t* parameters;
};

CommandLineParts SplitCommandLine(const wchar_t* line)
{
    size_t nameLength = 0;
    while (line[nameLength] && !IsNameEnd(line[nameLength]))
        ++nameLength;
    const wchar_t* rest = line + nameLength;
    // Skips a whole run of separators, so "scale (Xs=10)" gives the name "scale" and the rest
    // "Xs=10)". The closing parenthesis stays in the rest for the parameter parser.
    while (*rest && IsNameEnd(*rest))
        ++rest;
    // A line that starts with a separator has no name of its own; taking it whole lets
    // the look-up refuse it.
    std::wstring name = nameLength ? std::wstring(line, nameLength) : std::wstring(line);
    return {std::move(name), rest};
}

// ---------------------------------------------------------------------------------
// Listing and "info"

void LogUsage(const PipeCommandRecord& command)
{
    // Needs a command with a declare callback, which the caller checks. The callback fills a
    // throwaway context, and validation comes before printing. A command that fails there is left
    // out of the log without stopping the listing.
    PipeContext* raw = nullptr;
    if (PipeContextCreate(&raw, L"paraminfo") != kErrNone)
        return;
    PipeContextPtr context(raw);
    command.declare(command.subIndex, context.get());
    if (context->params->validate(nullptr, nullptr) != kErrNone)
        return;
    std::wstring usage;
    context->params->printUsage(usage);
    LogText(usage);
}

void AppendCommandListing(std::wstring& text, const ParamSet& params)
{
    ListPipeCommands(text, params.getBool(L"Parameters"));
}

// Sections of the "info" text in their order: each shows when its own switch or "All"
// is set. The commands' own come first; parts of the media layer above the commands add
// theirs at their init (the device host its "Devices").
struct InfoSection {
    // Serves as the switch looked up in the parameters and as the key that keeps added sections
    // unique. Just the pointer is kept.
    const wchar_t* name;
    EngineInfoAppend append;
};

constexpr InfoSection kOwnInfoSections[] = {
    {L"Commands", AppendCommandListing},
    {L"Filing", [](std::wstring& text, const ParamSet&) { ListActiveFileFormats(text); }},
};

// Filled while the engine starts, on the starting thread, like the command table.
std::vector<InfoSection>& AddedInfoSections()
{
    static std::vector<InfoSection> sections;
    return sections;
}

void AppendObjectDump(std::wstring& text, const PipeContext* context)
{
    // A missing target is a valid answer here, not an error: the text simply says NULL.
    if (!context->target) {
        text += L"NULL";
        return;
    }
    unsigned flags = context->params->getBool(L"Palette") ? unsigned{kDumpPalette} : 0u;
    context->target->dump(text, flags, 0);
}

} // namespace

ErrorCode LoadThroughRegistry(const ParamSet* params, PipeObj** out, std::wstring* message)
{
    // Declared outside the guarded call so that an object left behind by a failing or throwing
    // load can still be deleted below. The caller's pointer is written on success only.
    PipeObj* loaded = nullptr;
    ErrorCode result = Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        ParamSet* raw = nullptr;
        ErrorCode copied = ParamSetCopy(&raw, params);
        ParamSetPtr copy(raw);
        if (copied != kErrNone)
            return copied;
        // Renaming needs a copy, since the caller's set is const and running a command also clears
        // the declarations of the set it is given.
        copy->setName(L"load");
        return ExecuteCommand(&loaded, copy.get(), message);
    });
    if (result != kErrNone) {
        DeletePipeObj(loaded);
        return result;
    }
    *out = loaded;
    return kErrNone;
}

int RegisterPipeCommand(uint32_t flags, uint16_t version, uint16_t subIndex, const wchar_t* name,
                        PipeCommandExecute execute, PipeCommandDeclare declare, bool add)
{
    // The name is checked for both directions, the executor for adding only. A removal with a null
    // executor just finds no match and still answers 0. A null declare callback is accepted, and
    // running such a command skips that step.
    if (!name)
        return kErrParameterBad;
    // A longer name cannot be stored whole, and a cut one could stand for another command.
    if (std::wcslen(name) >= PipeCommandRecord::kNameChars)
        return kErrNameTooLong;
    if (!add) {
        RemoveCommand(name, execute, version, subIndex);
        return kErrNone;
    }
    if (!execute)
        return kErrParameterBad;
    AddCommand(MakeRecord(flags, version, subIndex, name, execute, declare));
    return kErrNone;
}

int RegisterPipeCommandDescriptor(const PipeCommandDescriptor* descriptor, bool add)
{
    if (!descriptor)
        return kErrParameterBad;
    return RegisterPipeCommand(descriptor->flags, descriptor->version, descriptor->subIndex, descriptor->name,
                               descriptor->execute, descriptor->declare, add);
}

const PipeCommandRecord* FindPipeCommand(const wchar_t* name)
{
    if (!name)
        return nullptr;
    // Devices known to offer this name load before the first look-up, so their version can compete
    // with one already stored. The result points into the table: it does not outlive the removal
    // of the entry, and a higher version overwrites it in place.
    LoadDevicesForCommand(name);
    auto position = Commands().find(name);
    if (position == Commands().end() && DevicesPending()) {
        LoadPendingDevices(); // a name no manifest row claims: any pending device may have it
        position = Commands().find(name);
    }
    return position == Commands().end() ? nullptr : &position->second;
}

uint64_t PipeCommandGeneration() { return gGeneration.load(); }

std::vector<std::wstring> PipeCommandNames()
{
    // The set merges a name found both in the table and among the pending devices, whatever its
    // case, and yields the sorted order.
    std::set<std::wstring, CuNoCaseLess> names;
    for (const auto& entry : Commands())
        names.insert(entry.second.name);
    for (const std::wstring& name : PendingCommandNames())
        names.insert(name);
    return {names.begin(), names.end()};
}

std::vector<PipeCommandRecord> PipeCommandList()
{
    // Loading must come before the walk, because it can add entries. The records are copied out,
    // so the list stays usable if the table changes later.
    LoadPendingDevices();
    std::vector<PipeCommandRecord> list;
    list.reserve(Commands().size());
    for (const auto& entry : Commands())
        list.push_back(entry.second);
    return list;
}

int RunPipeCommand(const PipeCommandRecord& command, PipeContext* context, const PipeRunOptions& options)
{
    // Declarations come first because validation checks the parameters against them. A failing
    // declaration ends the run before anything is validated.
    if (command.declare) {
        int result = command.declare(command.subIndex, context);
        if (result != kErrNone)
            return result;
    }
    bool infoRequested = false;
    int result = ValidateContext(context, &infoRequested);
    if (result != kErrNone)
        return result;
    // A usage request ends here with neither the validated callback nor the executor called.
    if (infoRequested)
        return ShowUsage(context, options);
    if (options.validated)
        options.validated(context, options.validatedData);
    // Set up just before the executor so that it covers the fills made while the command runs. Its
    // failure counts only when the command itself reports success; otherwise the command's own
    // code stands.
    PixelFillWatch fills;
    result = Execute(command, context, options);
    // Pixels left to a fill that failed read as zero: what the command made of them is not
    // the picture, so the command answers with the fill's failure.
    if (result == kErrNone && fills.failure() != kErrNone)
        result = PipeContextSetErrorText(context, fills.failure(),
                                         L"the picture's pixels could not be made when first read");
    return result;
}

int ExecuteCommand(PipeObj** target, ParamSet* params, std::wstring* message, PipeObj** second)
{
    if (!params)
        return kErrParameterBad;
    // Look-up comes before the context is built, so an unknown name leaves the target, the second
    // object and the declarations as they were.
    const PipeCommandRecord* found = FindPipeCommand(params->name());
    if (!found)
        return kErrCommandNotFound;
    // A callback may register or remove commands; run from a copy of the record.
    const PipeCommandRecord command = *found;
    PipeContext* raw = nullptr;
    int result = PipeContextCreate(&raw, nullptr);
    if (result != kErrNone)
        return result;
    PipeContextPtr context(raw);
    context->target = target ? *target : nullptr;
    context->secondObject = second ? *second : nullptr;
    // Borrowed: read back however the command ends, never freed with the context.
    struct SecondBack {
        PipeContext* context;
        PipeObj** second;
        ~SecondBack()
        {
            if (second)
                *second = context->secondObject;
            context->secondObject = nullptr;
        }
    } secondBack{context.get(), second};
    // The command works on its own copy of the parameters, so values it changes there do not reach
    // the caller's set.
    result = ParamSetCopy(&context->params, params);
    if (result != kErrNone)
        return result;
    // The caller's set loses its declarations whatever the outcome.
    params->declarations().clear();
    {
        // The inner block ends the hand-back's life right after the run, so the caller's pointer
        // is up to date before the result is looked at, and also when an exception leaves the
        // block.
        PipeTargetHandBack handBack(context.get(), [target](PipeObj* left) {
            if (target)
                *target = left;
        });
        result = RunPipeCommand(command, context.get(), PipeRunOptions{});
    }
    // Copied while the context still owns the text. Without a message, the caller's string keeps
    // its old content.
    if (message && context->errorMessage)
        *message = context->errorMessage;
    // A run that succeeded says only that the comparison took place. The verdict replaces that 0,
    // so different objects come back as a nonzero code.
    if (result == kErrNone && CuCompareNoCase(context->params->name(), L"equal") == 0)
        result = EqualVerdict(context.get());
    return result;
}

int ExecuteCommandLine(PipeObj** target, const wchar_t* line, std::wstring* message)
{
    if (!line)
        return kErrParameterBad;
    CommandLineParts parts = SplitCommandLine(line);
    // No command with 128 or more characters can be registered, so the line is refused before its
    // parameters are parsed.
    if (parts.name.size() >= PipeCommandRecord::kNameChars)
        return kErrCommandNotFound;
    ParamSet* raw = nullptr;
    int result = ParamSetFromText(&raw, parts.parameters);
    ParamSetPtr params(raw);
    if (result != kErrNone)
        return result;
    // The parsed text holds parameters only; the look-up reads the command's name from the set.
    params->setName(parts.name.c_str());
    return ExecuteCommand(target, params.get(), message);
}

void ListPipeCommands(std::wstring& text, bool withParameters)
{
    LoadPendingDevices();
    text += L"\nActive Pipe Commands\n";
    for (const auto& [key, command] : Commands())
        WStringAppendFormat(text, L" %ls (v%d)\n", command.name, static_cast<int>(command.version));
    if (!withParameters)
        return;
    // Declare callbacks run inside this loop, so it walks copies and not the table itself. The
    // usage texts go to the log, not into the listing.
    for (const PipeCommandRecord& command : PipeCommandList()) {
        if (command.declare)
            LogUsage(command);
    }
}

void PrintEngineInfo(std::wstring& text, PipeContext* context)
{
    if (!context || !context->params)
        return;
    LoadPendingDevices(); // what a listing shows does not depend on what was used before
    const ParamSet& params = *context->params;
    // The object dump stands alone: with this switch set, the sections are not shown, even with
    // "All".
    if (params.getBool(L"Object")) {
        AppendObjectDump(text, context);
        return;
    }
    bool all = params.getBool(L"All");
    // Both tables go through the same test, so an added section obeys "All" just like the
    // commands' own.
    auto show = [&](const InfoSection& section) {
        if (all || params.getBool(section.name))
            section.append(text, params);
    };
    for (const InfoSection& section : kOwnInfoSections)
        show(section);
    for (const InfoSection& section : AddedInfoSections())
        show(section);
}

void AddEngineInfoSection(const wchar_t* name, EngineInfoAppend append)
{
    if (!name || !append)
        return;
    std::vector<InfoSection>& sections = AddedInfoSections();
    // A linear search keeps the order in which sections were added, which is also the order they
    // are shown in.
    for (const InfoSection& section : sections) {
        if (CuCompareNoCase(section.name, name) == 0)
            return;
    }
    sections.push_back(InfoSection{name, append});
}
