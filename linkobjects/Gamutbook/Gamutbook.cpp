// The Gamutbook script extension (Gamutbook.xdv, `#link "Gamutbook"`): the class Gamutbook,
// an ICC colour profile for scripts. Everything about profiles is the colour management
// device's "huekeeper" suite; this only adapts it to scripts.
//
//   var p = new Gamutbook("rgb" | "cmyk" | path in color: | media with an embedded profile);
//   p.getName(), p.getClass() (Gamutbook.MONITOR ...), p.getColorspace() (Gamutbook.RGB ...),
//   p.getConnectionspace(), p.getPath(), p.close(), String(p) "Gamutbook,0x..." for commands
//   Gamutbook.list(colorSpaces, classes)   the profile paths of color:, or no value
#include "sdk/OxSDK_HuekeeperSuite.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/ScriptGlue.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

namespace {

using oxsdk::ExtGetString;
using oxsdk::ScriptFailure;
using oxsdk::ScriptFunctionEdge;
using oxsdk::ScriptHost;
using oxsdk::ScriptVarHolder;

// Colour spaces a listing may ask for: RGB, CMYK, GRAY, LAB, XYZ, HLS, HSV.
constexpr uint32_t kListableSpaces = 0x3CE;
// Every class bit; bit 0 marks a class value.
constexpr uint32_t kClassBits = 0x1FB;

// Owns one reference to a profile and gives it back on Close or destruction. Copying is deleted
// because two records with the same handle would release it twice.
struct ProfileRecord {
    ProfileHandle* handle = nullptr;
    // Set only for a profile opened by name; it stays empty for an embedded one and is emptied
    // again by Close.
    std::wstring path;

    ProfileRecord() = default;
    ProfileRecord(const ProfileRecord&) = delete;
    ProfileRecord& operator=(const ProfileRecord&) = delete;
    ~ProfileRecord() { Close(); }
    void Close();
};

using Objects = oxsdk::ScriptObjects<ProfileRecord>;

// The quiet lookup for clean-up code: a suite that is absent or too old gives null here, where
// Huekeeper() throws.
const OxSDK_HuekeeperSuite* FoundSuite()
{
    const SuiteHeader* suite = oxsdk::GetHostSuite(OXSDK_HUEKEEPER_SUITE_NAME);
    return suite && suite->version >= kHuekeeperSuiteVersion ? reinterpret_cast<const OxSDK_HuekeeperSuite*>(suite)
                                                             : nullptr;
}

// The suite when it is there and new enough; otherwise the script error that says which.
const OxSDK_HuekeeperSuite& Huekeeper()
{
    const SuiteHeader* suite = oxsdk::GetHostSuite(OXSDK_HUEKEEPER_SUITE_NAME);
    if (!suite)
        throw ScriptFailure(L"The Color Management plugin is not installed.");
    if (suite->version < kHuekeeperSuiteVersion)
        throw ScriptFailure(L"A later version of the Color Management plugin is required");
    return *reinterpret_cast<const OxSDK_HuekeeperSuite*>(suite);
}

// May run more than once, as when a script calls close() and the destructor follows. The handle is
// nulled after the release, so a second run finds nothing to release.
void ProfileRecord::Close()
{
    // Also run by finalisers, which must not throw: a handle came from the suite, so it is there.
    if (const OxSDK_HuekeeperSuite* suite = handle ? FoundSuite() : nullptr)
        suite->ReleaseProfile(handle);
    handle = nullptr;
    path.clear();
}

// A text the suite handed out, freed when done.
std::wstring TakeText(wchar_t* text)
{
    // The returned string is copied from the text before owned goes out of scope and frees it. A
    // null text gives an empty string, so callers can pass an error slot that was never filled.
    oxsdk::HostMemory owned(text);
    return text ? text : L"";
}

// ---- Results ----------------------------------------------------------------------------------

jseVariable StringResult(jseContext cx, const std::wstring& text)
{
    const ScriptHostTable* host = ScriptHost(cx);
    // The holder owns the new variable until take() passes it to the caller.
    ScriptVarHolder result(cx, host->jseCreateVariable(cx, jseTypeString));
    host->jsePutStringLength(cx, result.get(), text.data(), text.size());
    return result.take();
}

jseVariable NumberResult(jseContext cx, double value)
{
    const ScriptHostTable* host = ScriptHost(cx);
    ScriptVarHolder result(cx, host->jseCreateVariable(cx, jseTypeNumber));
    host->jsePutNumber(cx, result.get(), value);
    return result.take();
}

// A handle's text form, the one colour commands take; a closed profile writes zeros.
std::wstring HandleText(const ProfileHandle* handle)
{
    // The prefix takes 12 characters, the digits 16 and the terminator 1, so 29 of the 40 are
    // used. A handle at 0x7F00 is written as Gamutbook,0x0000000000007F00.
    wchar_t text[40];
    std::swprintf(text, 40, L"Gamutbook,0x%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
    return text;
}

// ---- Construction -------------------------------------------------------------------------

void ProfileFinalize(jseContext cx, jseVariable object) { Objects::Release(cx, object); }

// Called by the script engine when the object is used as a plain value. A number hint gives the
// handle's address as a number, any other hint gives the text form; after close() these are 0 and
// the text with zeros. An object without a record gives null.
jseVariable ProfileToPrimitive(jseContext cx, jseVariable object, int hint)
{
    const ProfileRecord* record = Objects::Get(cx, object);
    if (!record)
        return nullptr;
    const ProfileHandle* handle = record->handle;
    if (hint == jseTypeNumber)
        return NumberResult(cx, static_cast<double>(reinterpret_cast<uintptr_t>(handle)));
    return StringResult(cx, HandleText(handle));
}

// The entries are matched by position: the finaliser lets go of the record when the object dies,
// and the conversion serves String(p) and the like.
const jseObjectCallbacks kCallbacks = {
    nullptr, nullptr, nullptr, nullptr, ProfileFinalize, ProfileToPrimitive, {nullptr, nullptr}};

// The profile a pipe object carries: the colour device's own handle, else the bytes a format
// device read from the file ("iccprofile", length first), opened through the suite.
ProfileHandle* CarriedProfile(const OxSDK_HuekeeperSuite& suite, PipeObj* object)
{
    const auto* objects = oxsdk::SuiteRecord<OxSDK_PipeObjSuite>();
    if (!objects)
        return nullptr;
    // The raster may be missing, which is why both loops test holder before using it.
    PipeObj* raster = objects->FindByType(object, kPipeObjRaster);
    // Both places are asked for a ready handle before either is asked for bytes. The peeked handle
    // still belongs to its holder, so a reference is retained for the record, whose Close will
    // release it.
    for (PipeObj* holder : {object, raster})
        if (ProfileHandle* embedded = holder ? suite.PeekEmbeddedProfile(holder) : nullptr)
            return suite.RetainProfile(embedded);
    for (PipeObj* holder : {object, raster}) {
        const auto* block =
            holder ? static_cast<const uint8_t*>(objects->GetAttachment(holder, L"iccprofile")) : nullptr;
        if (!block)
            continue;
        // The block starts with a four-byte length in the machine's own byte order, and the
        // profile follows at offset 4. Copying the length out avoids reading an integer through a
        // pointer that may not be aligned for it.
        uint32_t size = 0;
        std::memcpy(&size, block, sizeof size);
        // Bytes that can't be opened don't end the search; the next holder still gets its turn.
        if (ProfileHandle* opened = suite.OpenProfileFromMemory(block + sizeof size, size))
            return opened;
    }
    return nullptr;
}

// A Media object's embedded profile, a reference of its own; false when the argument is no
// Media object.
bool TakeEmbeddedProfile(jseContext cx, jseVariable argument, ProfileRecord& record)
{
    // Without this suite no argument can be recognised as a Media object, so the constructor goes
    // on to read it as a string.
    const auto* ductus = oxsdk::SuiteRecord<OxSDK_DuctusSuite>();
    if (!ductus || !ductus->IsMediaObject(cx, argument))
        return false;
    PipeObj* object = nullptr;
    int32_t flags = 0;
    ductus->GetMediaObject(cx, argument, &flags, &object);
    // From here on the argument is known to be a Media object, so a missing profile throws.
    // Returning false would make the constructor treat the object as a profile name.
    record.handle = object ? CarriedProfile(Huekeeper(), object) : nullptr;
    if (!record.handle)
        throw ScriptFailure(L"Object does not contain an embedded profile");
    return true;
}

// "rgb" and "cmyk" name the configured defaults; anything else is a path in color:.
std::wstring ProfileName(const std::wstring& text)
{
    // The comparison ignores case and needs the whole text: "RGB" selects the default, while
    // "rgb.icc" is returned unchanged as a path. The configured value is returned as it stands, so
    // "rgb" in the property would be taken as a path and not looked up again.
    const wchar_t* key = nullptr;
    const wchar_t* missing = nullptr;
    if (wcscasecmp(text.c_str(), L"rgb") == 0) {
        key = L"global.Huewarden.DefaultRGBProfile";
        missing = L"No default RGB profile specified in global.properties";
    } else if (wcscasecmp(text.c_str(), L"cmyk") == 0) {
        key = L"global.Huewarden.DefaultCMYKProfile";
        missing = L"No default CMYK profile specified in global.properties";
    } else {
        return text;
    }
    const wchar_t* value = oxsdk::GetPropertyString(key);
    // An unset property and an empty one count as the same thing.
    if (!value || !*value)
        throw ScriptFailure(L"%ls", missing);
    return value;
}

// Fills the record from a path, resolved against color: first. The record's path becomes the
// qualified one, not the text the script passed, and is set only once the profile is open.
void OpenNamedProfile(const std::wstring& name, ProfileRecord& record)
{
    oxsdk::HostMemory qualified(oxsdk::CallForValue(&OxSDK_FileSysSuite::QualifyPath, static_cast<wchar_t*>(nullptr),
                                                    name.c_str(), L"color", false));
    if (!qualified)
        throw ScriptFailure(L"Huekeeper: Profile %ls not found", name.c_str());
    wchar_t* error = nullptr;
    // The handle goes straight into the record, so the record's destructor releases it if a later
    // step throws.
    record.handle = Huekeeper().OpenProfile(qualified.as<const wchar_t>(), &error);
    // Taken before the result is checked, so the text is freed whether or not the open succeeded.
    const std::wstring message = TakeText(error);
    if (!record.handle)
        throw ScriptFailure(L"%ls", message.empty() ? L"Huekeeper: the profile could not be opened" : message.c_str());
    record.path = qualified.as<const wchar_t>();
}

jseVariable ProfileConstructor(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        // Called only for its exception: a missing or outdated suite is reported before the
        // argument is looked at.
        Huekeeper();
        // Until Attach takes the record over, this pointer owns it, so each throw below also
        // releases a handle already opened.
        auto record = std::make_unique<ProfileRecord>();
        if (!TakeEmbeddedProfile(cx, argv[0], *record)) {
            size_t length = 0;
            const wchar_t* text = ExtGetString(cx, argv[0], &length);
            // Built with the reported length, so that a NUL inside the text survives to be found
            // by the check below.
            const std::wstring name(text, length);
            if (name.empty())
                throw ScriptFailure(L"Gamutbook must be passed a string or media object");
            // A NUL would end the name early and so name another file.
            if (name.find(L'\0') != std::wstring::npos)
                throw ScriptFailure(L"Huekeeper: Profile %ls not found", name.c_str());
            OpenNamedProfile(ProfileName(name), *record);
        }
        // The profile is bound to the object under construction, which is why the function itself
        // has no value to return.
        if (!Objects::Attach(cx, ScriptHost(cx)->jseGetCurrentThisVariable(cx), std::move(record), &kCallbacks))
            throw ScriptFailure(L"Gamutbook: the profile could not be attached to its object");
        return nullptr;
    });
}

// ---- Methods ----------------------------------------------------------------------------------

// Runs a method on this object's record; an object that is no Gamutbook gives no value.
template <class Body>
jseVariable WithRecord(jseContext cx, Body&& body)
{
    // The record is looked up and the body run inside the edge, so a ScriptFailure from either is
    // handled there and doesn't pass into the script engine. The body runs before this returns,
    // which lets callers capture their locals by reference.
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        ProfileRecord* record = Objects::OfThis(cx);
        return record ? body(*record) : nullptr;
    });
}

// Doesn't look at the record, so a closed profile still gives its type.
jseVariable ProfileGetType(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionEdge(cx, [&] { return StringResult(cx, L"Gamutbook"); });
}

// Only the record's contents go; the record stays attached to the object. Later calls then find a
// null handle: getName and the header getters give no value, and getPath gives an empty string.
jseVariable ProfileClose(jseContext cx, unsigned, jseVariable*)
{
    return WithRecord(cx, [&](ProfileRecord& record) -> jseVariable {
        record.Close();
        return nullptr;
    });
}

jseVariable ProfileGetPath(jseContext cx, unsigned, jseVariable*)
{
    return WithRecord(cx, [&](ProfileRecord& record) { return StringResult(cx, record.path); });
}

jseVariable ProfileGetName(jseContext cx, unsigned, jseVariable*)
{
    return WithRecord(cx, [&](ProfileRecord& record) -> jseVariable {
        if (!record.handle)
            return nullptr;
        wchar_t* name = nullptr;
        wchar_t* error = nullptr;
        const int code = Huekeeper().GetProfileName(record.handle, &name, &error);
        // Both texts are taken before the code is tested, so a failure that throws leaves neither
        // of them unfreed.
        const std::wstring text = TakeText(name), message = TakeText(error);
        if (code != 0)
            throw ScriptFailure(L"%ls", message.c_str());
        return StringResult(cx, text);
    });
}

// A header code as the class's constant: 1 shifted by the code, or 0 for none.
template <int (*OxSDK_HuekeeperSuite::*Slot)(ProfileHandle*), uint32_t Marker>
jseVariable HeaderValue(jseContext cx, unsigned, jseVariable*)
{
    // Slot picks the suite function to ask and Marker is a bit added to the result, so one body
    // serves all three getters.
    return WithRecord(cx, [&](ProfileRecord& record) -> jseVariable {
        if (!record.handle)
            return nullptr;
        const int code = (Huekeeper().*Slot)(record.handle);
        // Code 1 gives 3 with marker 1, which is MONITOR, and 2 with marker 0, which is RGB; class
        // code 8 gives 257, NAMEDCOLOR. Codes outside 1 to 31 give 0, which also keeps the shift
        // within 32 bits.
        return NumberResult(cx, code > 0 && code < 32 ? static_cast<double>((uint32_t{1} << code) | Marker) : 0.0);
    });
}

// Marker 1 sets bit 0, so class values are odd and can't be mistaken for the even colour space
// values.
constexpr jseLibraryFunction ProfileGetClass = HeaderValue<&OxSDK_HuekeeperSuite::GetClass, 1>;
constexpr jseLibraryFunction ProfileGetColorspace = HeaderValue<&OxSDK_HuekeeperSuite::GetColorSpace, 0>;
constexpr jseLibraryFunction ProfileGetConnectionspace = HeaderValue<&OxSDK_HuekeeperSuite::GetConnectionSpace, 0>;

// ---- Listing ----------------------------------------------------------------------------------

uint32_t ArgumentToInteger(jseContext cx, jseVariable var)
{
    // Turns a script value into 32 mask bits. Whatever can't be converted or doesn't fit becomes
    // 0, which ProfileGetList accepts as a mask without complaint.
    const ScriptHostTable* host = ScriptHost(cx);
    jseVariable converted = host->jseCreateConvertedVariable(cx, var, jseToInteger);
    if (!converted)
        return 0;
    const double value = host->jseGetNumber(cx, converted);
    // The conversion made a variable of its own, which has to be destroyed here once its number is
    // read.
    host->jseDestroyVariable(cx, converted);
    // Accepts the signed and the unsigned 32-bit range, as a script may hold a mask in either
    // form. Going through int64_t keeps negative values defined: -1 becomes 0xFFFFFFFF, the same
    // as 4294967295.
    if (!std::isfinite(value) || value <= -2147483649.0 || value >= 4294967296.0)
        return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(value));
}

// Looks the suite up again through FoundSuite, since a deleter may run while an exception is
// unwinding and must not throw. unique_ptr doesn't call it for a null list.
struct ListFreer {
    void operator()(ProfileList* list) const
    {
        if (const OxSDK_HuekeeperSuite* suite = FoundSuite())
            suite->FreeProfileList(list);
    }
};

// Builds an empty array by calling the script's own Array constructor with length 0. Gives null
// when there is no such function or the call yields nothing; the caller has to check.
jseVariable NewArray(jseContext cx)
{
    const ScriptHostTable* host = ScriptHost(cx);
    jseVariable arrayFunction = host->jseGetFunction(cx, nullptr, L"Array", 0);
    if (!arrayFunction)
        return nullptr;
    jseStack stack = host->jseCreateStack(cx);
    jseVariable zero = host->jseCreateVariable(cx, jseTypeNumber);
    host->jsePutNumber(cx, zero, 0);
    host->jsePush(cx, stack, zero, 1);
    // Starts as null so that a call that fails without filling it is seen as a failure.
    jseVariable array = nullptr;
    host->jseCallFunctionEx(cx, arrayFunction, stack, &array, nullptr, jseFuncConstruct | jseFuncTrapErrors);
    host->jseDestroyStack(cx, stack);
    host->jseDestroyVariable(cx, arrayFunction);
    return array;
}

jseVariable ProfileGetList(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        // Fetched first, so a missing suite is reported ahead of any fault in the arguments.
        const OxSDK_HuekeeperSuite& suite = Huekeeper();
        const uint32_t spaces = ArgumentToInteger(cx, argv[0]);
        const uint32_t classes = ArgumentToInteger(cx, argv[1]);
        // Zero passes, as does a mask with at least one listable bit. ALPHA alone (16) is refused,
        // but RGB with ALPHA (18) passes and goes to the suite unchanged.
        if (spaces != 0 && (spaces & kListableSpaces) == 0)
            throw ScriptFailure(L"Invalid profile colorspace in list(ColorSpace, Class).");
        // Refuses a mask whose only known bit is the marker: 1 fails, while MONITOR and PRINTER
        // together (19) keep bits 1 and 4 and pass.
        if (classes != 0 && (classes & kClassBits) == 1)
            throw ScriptFailure(L"Invalid profile class in list(ColorSpace, Class).");
        std::unique_ptr<ProfileList, ListFreer> list(suite.ListProfiles(spaces, classes));
        // No match gives the script no value rather than an empty array, so scripts must test the
        // result before using its length.
        if (!list || list->count == 0)
            return nullptr;
        const ScriptHostTable* host = ScriptHost(cx);
        ScriptVarHolder array(cx, NewArray(cx));
        // The script engine is told of the failure through its error flag, as no ScriptFailure is
        // thrown here.
        if (!array.get()) {
            host->jseLibSetErrorFlag(cx);
            return nullptr;
        }
        for (uint64_t i = 0; i < list->count; ++i) {
            // Asks for member i of the array as a string. On failure the early return still frees
            // the list and the partly filled array through their owners.
            jseVariable element = host->jseIndexMemberEx(cx, array.get(), static_cast<long>(i), jseTypeString, 0);
            if (!element) {
                host->jseLibSetErrorFlag(cx);
                return nullptr;
            }
            // A null path is stored as an empty string, so array positions keep matching the
            // list's.
            host->jsePutString(cx, element, list->paths[i] ? list->paths[i] : L"");
            // Drops only this reference to the member; without it, each round would leave one
            // variable behind.
            host->jseDestroyVariable(cx, element);
        }
        return array.take();
    });
}

// clang-format off
const double kMonitor = 3, kScanner = 9, kPrinter = 17, kLink = 33, kAbstract = 65, kColorSpace = 129,
             kNamedColor = 257;
// The table below keeps the addresses of these values, so they must live as long as it does. Each
// nonzero one is a single bit, so scripts can combine them for list(): RGB and CMYK give 6.
// getColorspace can return ALPHA or PALETTE, though list() refuses them on their own.
const double kUnknown = 0, kRgb = 2, kCmyk = 4, kGray = 8, kAlpha = 16, kPalette = 32, kLab = 64, kXyz = 128,
             kHls = 256, kHsv = 512;

// The two numbers after each function are its least and greatest argument counts, with -1 for no
// upper limit. The handlers index argv without checking a count, so the 1 for the constructor and
// the 2 for list must not be lowered. The row of nulls ends the table and has to stay last.
const jseFunctionDescription kGamutbookTable[] = {
    {L"Gamutbook",          {ProfileConstructor},                                                           1, -1, 7, jseFuncClass},
    {L"getType",            {ProfileGetType},                                                             0, -1, 7, jseFuncMethod},
    {L"close",              {ProfileClose},                                                               0, -1, 7, jseFuncMethod},
    {L"getPath",            {ProfileGetPath},                                                             0, -1, 7, jseFuncMethod},
    {L"getName",            {ProfileGetName},                                                             0, -1, 7, jseFuncMethod},
    {L"getClass",           {ProfileGetClass},                     0, -1, 7, jseFuncMethod},
    {L"getColorspace",      {ProfileGetColorspace},                0, -1, 7, jseFuncMethod},
    {L"getConnectionspace", {ProfileGetConnectionspace},           0, -1, 7, jseFuncMethod},
    {L"list",               {ProfileGetList},                                                                2, -1, 7, jseFuncStatic},
    {L"MONITOR",            {.constant = &kMonitor},     0, 0, 7, jseFuncConstant},
    {L"SCANNER",            {.constant = &kScanner},     0, 0, 7, jseFuncConstant},
    {L"PRINTER",            {.constant = &kPrinter},     0, 0, 7, jseFuncConstant},
    {L"LINK",               {.constant = &kLink},        0, 0, 7, jseFuncConstant},
    {L"ABSTRACT",           {.constant = &kAbstract},    0, 0, 7, jseFuncConstant},
    {L"COLORSPACE",         {.constant = &kColorSpace},  0, 0, 7, jseFuncConstant},
    {L"NAMEDCOLOR",         {.constant = &kNamedColor},  0, 0, 7, jseFuncConstant},
    {L"UNKNOWN",            {.constant = &kUnknown},     0, 0, 7, jseFuncConstant},
    {L"RGB",                {.constant = &kRgb},         0, 0, 7, jseFuncConstant},
    {L"CMYK",               {.constant = &kCmyk},        0, 0, 7, jseFuncConstant},
    {L"GRAY",               {.constant = &kGray},        0, 0, 7, jseFuncConstant},
    {L"ALPHA",              {.constant = &kAlpha},       0, 0, 7, jseFuncConstant},
    {L"PALETTE",            {.constant = &kPalette},     0, 0, 7, jseFuncConstant},
    {L"LAB",                {.constant = &kLab},         0, 0, 7, jseFuncConstant},
    {L"XYZ",                {.constant = &kXyz},         0, 0, 7, jseFuncConstant},
    {L"HLS",                {.constant = &kHls},         0, 0, 7, jseFuncConstant},
    {L"HSV",                {.constant = &kHsv},         0, 0, 7, jseFuncConstant},
    {nullptr,               {nullptr},                   0, 0, 0, 0},
};
// clang-format on

} // namespace

OXSDK_SCRIPT_EXTENSION(kGamutbookTable)
