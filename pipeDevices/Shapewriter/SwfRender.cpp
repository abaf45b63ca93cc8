// Info and reads through the outside renderer dump-gnash: the movie is copied to a
// temporary file, the renderer runs from an argument vector in its own process group with
// a time-out, its KEY=VALUE lines give the facts and its PNG screenshots are loaded with
// the engine's own load. Every temporary goes on every way out.
#include "pipeDevices/Shapewriter/ShapewriterFormat.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/CommandText.h"
#include "sdk/glue/FileCopy.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/PlainFile.h"
#include "sdk/glue/ProgramLookup.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace shapewriter {

namespace {

constexpr const wchar_t* kProgram = L"dump-gnash";
// Its KEY=VALUE lines are a few dozen bytes; more is no renderer of ours.
constexpr size_t kMaxOutputBytes = size_t(1) << 20;

// Gives the property as a time-out in seconds. A missing, empty, zero, negative or non-numeric
// value gives the fallback, so a run cannot be left without a limit by setting 0. Parsing stops at
// the first character that is no digit: "90s" is 90.
int Seconds(const wchar_t* key, int fallback)
{
    const wchar_t* text = oxsdk::GetPropertyString(key);
    if (!text || !*text)
        return fallback;
    const long value = std::wcstol(text, nullptr, 10);
    // Capped before the narrowing, so a huge value does not turn into a negative int.
    return value > 0 ? int(std::min(value, 0x7FFFFFFFL)) : fallback;
}

// With local.ProgramPath: only <ProgramPath>/Bin/Pixmill; else the devices folders, then PATH.
std::wstring LocateRenderer()
{
    const wchar_t* root = oxsdk::GetPropertyString(L"local.ProgramPath");
    if (root && *root)
        return oxsdk::FindProgram(kProgram, oxsdk::JoinPath(oxsdk::JoinPath(root, L"Bin"), L"Pixmill"));
    return oxsdk::FindProgram(kProgram);
}

// The host allocates the native string, so it is copied into path before it is given back. An
// empty result means there is no native path, and callers test for that.
std::wstring NativeOf(const std::wstring& virtualPath)
{
    wchar_t* native = oxsdk::CallForValue(&OxSDK_PiffSuite::GetNativePath, nullptr, virtualPath.c_str());
    std::wstring path = native ? native : L"";
    oxsdk::FreeHostMemory(native);
    return path;
}

// The movie's temporary copy and the screenshots named beside it, removed when it goes.
class Temporaries {
public:
    explicit Temporaries(const wchar_t* nativePath) : m_copy(oxsdk::MakeTempName(L".swf"))
    {
        // open with O_CREAT makes the file but not its folders, so these have to be there first.
        oxsdk::CallForCode(&OxSDK_PiffSuite::MakeParentDirs, m_copy.c_str());
        m_copyNative = NativeOf(m_copy);
        if (m_copyNative.empty())
            throw kErrCantOpenFile;
        // Made first and 0600, so the copy keeps those bits: temp: may be shared with other
        // local users.
        const int made =
            ::open(oxsdk::ToUtf8(m_copyNative).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // O_EXCL makes a name that already exists fail here instead of being reused, whether it is
        // a file or a link.
        if (made < 0)
            throw kErrCantOpenFile;
        ::close(made);
        std::wstring message;
        m_made = true;
        if (const int code = oxsdk::CuCopyFile(m_copyNative.c_str(), nativePath, &message); code != kErrNone)
            throw Util::BaseException(L"%ls", message.c_str());
    }
    ~Temporaries()
    {
        if (m_made)
            oxsdk::DeleteVirtualFile(m_copy.c_str());
        // These names were noted before the run, so some may never have been written, and
        // LoadShots has already removed the ones it loaded.
        for (const std::wstring& shot : m_shots)
            if (oxsdk::CallForValue(&OxSDK_PiffSuite::Exists, 0, shot.c_str()))
                oxsdk::DeleteVirtualFile(shot.c_str());
    }
    // Not copyable: two objects holding the same names would both delete the files, the first
    // while the second still needs them.
    Temporaries(const Temporaries&) = delete;
    Temporaries& operator=(const Temporaries&) = delete;

    const std::wstring& CopyNative() const { return m_copyNative; }
    // The screenshot pattern's native path; the names it stands for are kept for removal.
    std::wstring ShotPattern(const std::vector<std::wstring>& frames)
    {
        // The suffix has to stay "-%f", because ShotName cuts exactly two characters off the end
        // of this pattern. Call this before ShotName, which has no pattern to work on until then.
        m_pattern = oxsdk::MakeTempName(L"-%f");
        const std::wstring native = NativeOf(m_pattern);
        if (native.empty())
            throw kErrCantOpenFile;
        // Noted before the renderer starts, so the destructor also finds screenshots left by a run
        // that timed out or failed.
        for (const std::wstring& frame : frames)
            m_shots.push_back(ShotName(frame));
        return native;
    }
    // Puts the frame's text where the renderer expands %f: a pattern ending in "-%f" with frame
    // "12" gives a name ending in "-12". It has to match the text passed to --screenshot,
    // including "last".
    std::wstring ShotName(const std::wstring& frame) const { return m_pattern.substr(0, m_pattern.size() - 2) + frame; }

private:
    std::wstring m_copy, m_copyNative, m_pattern;
    std::vector<std::wstring> m_shots;
    bool m_made = false;
};

// output is filled only when code is kErrNone; the time-out and failure paths return it empty.
struct RunResult {
    int code = kErrNone;
    std::string output;
};

// One run: 64 at the time-out (the group killed), 6 for a non-zero exit.
RunResult Run(const std::wstring& program, const std::vector<std::wstring>& arguments, int seconds,
              const Util::ChildAccess& access)
{
    RunResult result;
    Util::ChildProcessPosix child(Util::ChildProcess::kStdOut, program, arguments, {}, access);
    const int exit = child.Wait(seconds);
    if (exit == Util::ChildProcess::kTimedOut) {
        result.code = kErrLockTimeout;
        return result;
    }
    if (exit != 0) {
        oxsdk::LogErrorf(L"dump-gnash ended with %d", exit);
        result.code = kErrFileMangled;
        return result;
    }
    char block[4096];
    // The limit is tested before each read, so output can pass it by at most one block less a
    // byte. Whatever lies beyond is left unread and is no error.
    for (size_t got;
         result.output.size() < kMaxOutputBytes && (got = child.GetStdOut()->Read(block, sizeof block)) > 0;)
        result.output.append(block, got);
    return result;
}

// KEY=VALUE lines, keys upper-cased; lines without "=" are skipped.
std::vector<std::pair<std::wstring, std::wstring>> Lines(const std::string& output)
{
    std::vector<std::pair<std::wstring, std::wstring>> lines;
    size_t start = 0;
    // A last line without a newline counts too: end becomes the size, and start then lies past it,
    // which ends the loop.
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Only the first "=" splits, so a value may hold more of them. A line that starts with "="
        // has no key and is dropped.
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0)
            continue;
        std::wstring key = oxsdk::FromUtf8(line.substr(0, equals));
        // Callers compare with upper-case literals such as NUMFRAMES, so the case the renderer
        // prints does not matter.
        for (wchar_t& c : key)
            c = wchar_t(std::towupper(wint_t(c)));
        lines.push_back({key, oxsdk::FromUtf8(line.substr(equals + 1))});
    }
    return lines;
}

// Base 0 also takes 0x and octal prefixes: "0x10" is 16 and "010" is 8. Parsing stops at the first
// character that does not fit, so "12.5" is 12 and text without a number is 0. Values beyond int
// are clamped, not wrapped.
int Integer(const std::wstring& value)
{
    const long number = std::wcstol(value.c_str(), nullptr, 0);
    return int(std::clamp<long>(number, INT32_MIN, INT32_MAX));
}

int Info(const wchar_t* nativePath, StringDict* out)
{
    const OxSDK_UtilSuite* util = oxsdk::SuiteRecord<OxSDK_UtilSuite>();
    if (!util)
        return kErrInterfaceNotAvailable;
    // Looked up before Temporaries is made, so a machine without the renderer fails before the
    // movie is copied.
    const std::wstring program = LocateRenderer();
    if (program.empty())
        return kErrFileFunctionNotSupported;
    Temporaries temporaries(nativePath);
    // The facts need no screenshots, so one advance is enough and the second access list stays
    // empty; Read puts the screenshot folder there. temporaries has to outlive this call, because
    // its destructor deletes the movie being played.
    const RunResult run = Run(program, {L"-1", L"-r", L"1", L"--max-advances", L"1", temporaries.CopyNative()},
                              Seconds(L"local.SWF.InfoTimeout", 60), {{temporaries.CopyNative()}, {}});
    if (run.code != kErrNone)
        return run.code;
    // The renderer's upper-cased key on the left, the dictionary's name on the right. Keys that
    // are not listed are passed over without an error.
    static const struct {
        const wchar_t* key;
        const wchar_t* name;
    } kKeys[] = {{L"VERSION", L"Version"},
                 {L"WIDTH", L"Width"},
                 {L"HEIGHT", L"Height"},
                 {L"NUMFRAMES", L"Frames"},
                 {L"FRAMERATE", L"FrameRate"}};
    const auto lines = Lines(run.output);
    bool compressed = false;
    for (const auto& [key, value] : lines) {
        for (const auto& known : kKeys)
            if (key == known.key)
                util->DictionarySetInt(out, known.name, Integer(value));
        if (key == L"COMPRESSED") {
            compressed = true;
            util->DictionarySet(out, L"Compressed", L"Yes");
        }
        // These constants sit inside the loop so that they are set only when the renderer gave at
        // least one usable line. With none, the dictionary stays as it came and the result is
        // still kErrNone.
        util->DictionarySet(out, L"Format", L"RGB-24");
        util->DictionarySetDouble(out, L"XDpi", 72.0);
        util->DictionarySetDouble(out, L"YDpi", 72.0);
        util->DictionarySetInt(out, L"ResolutionUnits", 1);
        util->DictionarySetDouble(out, L"XResolution", 72.0);
        util->DictionarySetDouble(out, L"YResolution", 72.0);
    }
    // No is decided only after all lines are seen, since COMPRESSED may come at any place among
    // them.
    if (!lines.empty() && !compressed)
        util->DictionarySet(out, L"Compressed", L"No");
    return kErrNone;
}

bool Has(ParamSet* set, const wchar_t* name)
{
    return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::HasParam, uint8_t(0), set, name) != 0;
}

// A list that is present but empty counts as absent, so a caller with a non-null result may read
// values[count - 1] without a further test.
const IntListValue* IntList(ParamSet* set, const wchar_t* name)
{
    if (!Has(set, name))
        return nullptr;
    const IntListValue* list =
        oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetIntList, static_cast<const IntListValue*>(nullptr), set, name);
    return list && list->count > 0 ? list : nullptr;
}

// Xs x Ys past global.MaxRasterPixels would be refused at load: refused before the run.
bool PastPixelLimit(ParamSet* set)
{
    // With only one side given, the other is not known before the run, so nothing is refused here.
    if (!Has(set, L"Xs") || !Has(set, L"Ys"))
        return false;
    const wchar_t* text = oxsdk::GetPropertyString(L"global.MaxRasterPixels");
    // An unset, empty or non-numeric property gives 0, which the last line takes as no limit.
    const long long limit = text && *text ? std::wcstoll(text, nullptr, 0) : 0;
    const long long xs = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, 0, set, L"Xs");
    const long long ys = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, 0, set, L"Ys");
    // The sides are widened to long long so that the product does not overflow an int: 100000 x
    // 100000 is already 10000000000.
    return limit > 0 && xs * ys > limit;
}

// The read's plan: the frames' names and the renderer's arguments before the movie.
struct Plan {
    // The order is kept up to the result, as LoadShots adds the frames to the track in this order.
    std::vector<std::wstring> frames; // decimal numbers, or "last"
    bool timed = false;
    // A timed plan fills time alone; otherwise screenshots and advances are filled and time stays
    // empty. Read picks by the timed flag.
    std::wstring screenshots, advances, time;
};

int MakePlan(ParamSet* set, Plan* plan)
{
    // Frames wins when both are given; Frame is looked at only when Frames is absent or empty.
    const IntListValue* list = IntList(set, L"Frames");
    if (!list)
        list = IntList(set, L"Frame");
    const bool hasTime = Has(set, L"Time");
    // The test is for presence, so even a Time of 0 clashes with a frame list.
    if (list && hasTime)
        return kErrParametersClash;
    const double time = hasTime ? oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetFloat, 0.0, set, L"Time") : 0.0;
    // A Time of 0 is the start of the movie and takes the untimed way below, which asks for frame
    // 0.
    if (!list && time != 0.0) {
        plan->timed = true;
        plan->frames = {L"last"};
        wchar_t text[64];
        std::swprintf(text, 64, L"%g", time);
        plan->time = text;
        return kErrNone;
    }
    if (!list) {
        plan->frames = {L"0"};
    } else {
        for (int i = 0; i < list->count; ++i)
            plan->frames.push_back(std::to_wstring(list->values[i]));
    }
    for (const std::wstring& frame : plan->frames)
        plan->screenshots += (plan->screenshots.empty() ? L"" : L",") + frame;
    // The run has to go beyond the last listed frame: 3, 7, 9 gives 9 + 2 = 11 advances, and the
    // default frame 0 gives 2. long long keeps the addition from overflowing.
    const long long last = list ? list->values[list->count - 1] : 0;
    plan->advances = std::to_wstring(last + 2);
    return kErrNone;
}

int LoadShots(PipeContext* context, Temporaries& temporaries, const Plan& plan, int movieFrames)
{
    Track* track = nullptr;
    // Several frames are gathered in a new track; a single one becomes the target itself, without
    // a track.
    if (plan.frames.size() > 1) {
        if (const int code = oxsdk::CallForCode(&OxSDK_TrackSuite::New, &track, kPipeObjRaster, L"main");
            code != kErrNone)
            return code;
        // The track is handed to the context while still empty. If a later frame fails, SwfRead
        // disposes the target and the frames added so far go with it.
        context->target = reinterpret_cast<PipeObj*>(track);
    }
    for (const std::wstring& frame : plan.frames) {
        const std::wstring name = temporaries.ShotName(frame);
        // This code remains when the screenshot does not exist, and it is turned into a more
        // telling one below.
        int code = kErrFileTooShort;
        PipeObj* loaded = nullptr;
        // The renderer writes where the screenshots lie: a link there is never loaded.
        const std::string native = oxsdk::ToUtf8(NativeOf(name));
        // ENOENT only means the screenshot was not written; it falls through to the Exists test
        // and keeps the starting code. Any other refusal counts as a mangled file.
        if (!native.empty() && !oxsdk::IsPlainOutput(native, L"dump-gnash") && errno != ENOENT) {
            code = kErrFileMangled;
        } else if (oxsdk::CallForValue(&OxSDK_PiffSuite::Exists, 0, name.c_str())) {
            const std::wstring line =
                L"load name=\"" + oxsdk::EscapeCommandText(name) + L"\", loadmetadata=false, type=\"png\"";
            code = oxsdk::ExecutePipeCommand(&loaded, line.c_str());
        }
        if (code == kErrNone && track)
            code = oxsdk::CallForCode(&OxSDK_TrackSuite::AddFrame, track, loaded, -1, -1);
        else if (code == kErrNone)
            context->target = loaded;
        // After a success the raster belongs to the track or the context, so it is disposed here
        // only on failure.
        if (code != kErrNone) {
            oxsdk::DisposePipeObject(&loaded);
            // A missing screenshot is judged by how many frames were asked for, not by their
            // numbers. One frame out of a movie of 10 gives kErrUnsupportedFeatures, 12 out of 10
            // gives kErrParameterBad. Without a NUMFRAMES line movieFrames is 0, which also gives
            // kErrParameterBad.
            if (!plan.timed && (code == kErrFileNotFound || code == kErrFileTooShort))
                code = int(plan.frames.size()) < movieFrames ? kErrUnsupportedFeatures : kErrParameterBad;
            return code;
        }
        // Removed as soon as it is loaded, so a long frame list does not keep all its screenshots
        // on disk to the end.
        oxsdk::DeleteVirtualFile(name.c_str());
    }
    return kErrNone;
}

int Read(PipeContext* context, const wchar_t* nativePath)
{
    ParamSet* set = context->params;
    const std::wstring program = LocateRenderer();
    if (program.empty())
        return kErrFileFunctionNotSupported;
    // The plan and the pixel limit are settled first, so bad parameters are refused before the
    // movie is copied or a process started.
    Plan plan;
    if (const int code = MakePlan(set, &plan); code != kErrNone)
        return code;
    if (PastPixelLimit(set))
        return kErrRasterPixelLimit;
    Temporaries temporaries(nativePath);
    std::vector<std::wstring> arguments{L"-1", L"-r", L"1"};
    // Each side is passed on its own, so a caller may give only one of them.
    for (const auto& [param, option] : {std::pair{L"Xs", L"-j"}, std::pair{L"Ys", L"-k"}})
        if (Has(set, param))
            arguments.insert(arguments.end(), {option, std::to_wstring(oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt,
                                                                                           0, set, param))});
    const std::wstring pattern = temporaries.ShotPattern(plan.frames);
    arguments.insert(arguments.end(), {L"--screenshot-file", pattern, L"--screenshot"});
    // Both branches begin with the value of the --screenshot option pushed just before, so nothing
    // may be inserted between the two steps.
    if (plan.timed)
        arguments.insert(arguments.end(), {L"last", L"-t", plan.time});
    else
        arguments.insert(arguments.end(), {plan.screenshots, L"--max-advances", plan.advances});
    arguments.push_back(temporaries.CopyNative());
    // The screenshots go beside the pattern, in temp: itself.
    const RunResult run = Run(program, arguments, Seconds(L"local.SWF.LoadTimeout", 180),
                              {{temporaries.CopyNative()}, {pattern.substr(0, pattern.rfind(L'/') + 1)}});
    if (run.code != kErrNone)
        return run.code;
    int movieFrames = 0;
    for (const auto& [key, value] : Lines(run.output))
        if (key == L"NUMFRAMES")
            movieFrames = Integer(value);
    // The old target goes only after the run has succeeded and before LoadShots sets the new one,
    // which would otherwise overwrite the pointer and leak it.
    oxsdk::DisposePipeObject(&context->target);
    return LoadShots(context, temporaries, plan, movieFrames);
}

// One code and one message at the edge.
template <class Body>
int Edge(PipeContext* context, Body&& body)
{
    std::wstring message;
    // Failures come in two ways, as returned codes and as exceptions such as those from
    // Temporaries; both leave here as a code. Only those that bring a message are logged and set
    // on the context.
    const int code = oxsdk::GuardCode(body, &message);
    if (code != kErrNone && !message.empty()) {
        oxsdk::LogErrorf(L"SWF: %ls", message.c_str());
        if (context)
            oxsdk::SetContextError(context, code, message.c_str());
    }
    return code;
}

} // namespace

// context may be null here: it serves only to carry the error message, and Edge tests it before
// use.
int SwfInfo(PipeContext* context, const wchar_t* nativePath, StringDict* out)
{
    if (!nativePath || !out)
        return kErrParameterBad;
    return Edge(context, [&] { return Info(nativePath, out); });
}

int SwfRead(PipeContext* context, const wchar_t* nativePath)
{
    if (!context || !nativePath)
        return kErrParameterBad;
    const int code = Edge(context, [&] { return Read(context, nativePath); });
    // Clears whatever the target holds on failure: a track with only its first frames, or the
    // object that came in if the read failed before replacing it.
    if (code != kErrNone)
        oxsdk::DisposePipeObject(&context->target);
    return code;
}

} // namespace shapewriter
