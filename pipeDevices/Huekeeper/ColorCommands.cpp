/*
 * Implements the colour commands as pairs of functions, one that declares parameters and one that
 * runs, joined by descriptors that kColorCommands lists for registration. Five of the commands run
 * their bodies inside Command, which turns an exception into an error on the context. colorCorrect
 * hands its work to CorrectMediaInPlace, while colorFromImage and colorToImage pick two profiles
 * and send a single value through ConvertOneColor. ApplyIntentDefault has to run before a table is
 * declared, because it writes the configured intent into the tables.
 */
#include "pipeDevices/Huekeeper/ColorCommands.h"

#include "pipeDevices/Huekeeper/Conversion.h"
#include "pipeDevices/Huekeeper/HuekeeperFailure.h"
#include "pipeDevices/Huekeeper/Profiles.h"
#include "pipeDevices/Huekeeper/Settings.h"
#include "sdk/glue/HostCalls.h"

#include <memory>
#include <string>

namespace huekeeper {

namespace {

// The null name ends the list. The values 0 to 3 are the ones ConvertOneColor accepts.
constexpr ParamEnumItem kIntents[] = {
    {0, L"Perceptual"}, {1, L"RelativeColorimetric"}, {2, L"Saturation"}, {3, L"AbsoluteColorimetric"}, {0, nullptr}};

// Writable: the Intent default follows the start-up setting.
// clang-format off
#define ROW(type, name) {type, name, 0, 0, 0, nullptr, nullptr, 0}
#define INTENT_ROW {kParamTypeEnum, L"Intent", 0, 0, 0, kIntents, nullptr, 0}
#define END_ROW {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0}
// Intent has to stay the third row of this table and the next three, since ApplyIntentDefault
// reaches it by kIntentRow in all four. Some names are declared with a leading "!", but the bodies
// look them up without it.
ParamTableEntry g_colorCorrectParams[] = {
    ROW(kParamTypeText, L"SourceProfile"),
    ROW(kParamTypeText, L"!DestProfile"),
    INTENT_ROW,
    ROW(kParamTypeBool, L"OverrideEmbedded"),
    ROW(kParamTypeBool, L"BlackPointCorrection"),
    END_ROW};
// Declared through OxSDK_HuekeeperDeclareParams; unlike the three command tables with an Intent
// row, it puts the mark on neither profile.
ParamTableEntry g_conversionParams[] = {
    ROW(kParamTypeText, L"SourceProfile"),
    ROW(kParamTypeText, L"DestProfile"),
    INTENT_ROW,
    ROW(kParamTypeBool, L"OverrideEmbedded"),
    ROW(kParamTypeBool, L"BlackPointCorrection"),
    END_ROW};
ParamTableEntry g_colorToImageParams[] = {
    ROW(kParamTypeText, L"!SourceProfile"),
    ROW(kParamTypeText, L"DestProfile"),
    INTENT_ROW,
    ROW(kParamTypeBool, L"OverrideEmbedded"),
    ROW(kParamTypeText, L"!Color"),
    ROW(kParamTypeBool, L"BlackPointCorrection"),
    END_ROW};
ParamTableEntry g_colorFromImageParams[] = {
    ROW(kParamTypeText, L"SourceProfile"),
    ROW(kParamTypeText, L"!DestProfile"),
    INTENT_ROW,
    ROW(kParamTypeBool, L"OverrideEmbedded"),
    ROW(kParamTypeText, L"!Color"),
    ROW(kParamTypeBool, L"BlackPointCorrection"),
    END_ROW};
const ParamTableEntry kSaveParams[] = {ROW(kParamTypeText, L"!Name"), END_ROW};
const ParamTableEntry kSetSourceParams[] = {ROW(kParamTypeText, L"!SourceProfile"), END_ROW};
#undef ROW
#undef INTENT_ROW
#undef END_ROW
// clang-format on

constexpr int kIntentRow = 2;

int Declare(PipeContext* context, const ParamTableEntry* table)
{
    if (!context)
        return kErrParameterMissing;
    return oxsdk::CallForCode(&OxSDK_PipeCmdSuite::DeclareParams, context->params, table);
}

int DeclareColorCorrect(uint16_t, PipeContext* context) { return Declare(context, g_colorCorrectParams); }
int DeclareColorToImage(uint16_t, PipeContext* context) { return Declare(context, g_colorToImageParams); }
int DeclareColorFromImage(uint16_t, PipeContext* context) { return Declare(context, g_colorFromImageParams); }
int DeclareSave(uint16_t, PipeContext* context) { return Declare(context, kSaveParams); }
int DeclareSetSource(uint16_t, PipeContext* context) { return Declare(context, kSetSourceParams); }
int DeclareNothing(uint16_t, PipeContext*) { return kErrNone; }

// Lets a unique_ptr drop its reference on every way out, exceptions included. Only an owned handle
// may go in; one from Embedded is borrowed and must be retained first.
struct ReleasedProfile {
    void operator()(ProfileHandle* handle) const { OxSDK_HuekeeperReleaseProfile(handle); }
};
using HeldProfile = std::unique_ptr<ProfileHandle, ReleasedProfile>;

// A command's body: a Failure becomes the context's error with code -1.
template <class Body>
int Command(PipeContext* context, Body&& body) noexcept
{
    // Anything thrown is caught, not just a Failure, since an exception leaving a noexcept
    // function would end the process.
    try {
        return body();
    } catch (...) {
        // Without a context there is nowhere to put the message, so only the code is returned.
        if (!context)
            return -1;
        return oxsdk::SetContextError(context, -1, FailureText(std::current_exception()).c_str());
    }
}

int ColorCorrect(uint16_t, PipeContext* context)
{
    if (!context)
        return kErrParameterMissing;
    // The mere presence of one of these parameters is refused, whatever its value, because the
    // correction runs over the whole media. The message names the first one found, in the order of
    // this list.
    for (const wchar_t* name : {L"Select", L"Layers", L"Layer", L"Frames", L"Frame", L"Track", L"Tracks"}) {
        if (oxsdk::CallForValue(&OxSDK_PipeCmdSuite::HasParam, uint8_t{0}, context->params, name)) {
            const std::wstring text = std::wstring(L"Illegal parameter \"") + name +
                                      L"\". colorCorrect can only be applied to an entire Media.";
            return oxsdk::SetContextError(context, -1, text.c_str());
        }
    }
    // 0 demands no particular colour space of the destination profile.
    return CorrectMediaInPlace(context, 0);
}

// Returns a borrowed handle that the caller must not release, or null when there is no context,
// target or profile.
ProfileHandle* Embedded(PipeContext* context)
{
    return context && context->target ? OxSDK_HuekeeperPeekEmbeddedProfile(context->target) : nullptr;
}

int EmbeddedProfile(uint16_t, PipeContext* context)
{
    if (!context)
        return kErrParameterMissing;
    return oxsdk::CallForCode(&OxSDK_PipeContextSuite::ReturnBool, context, Embedded(context) ? 1 : 0);
}

int GetEmbeddedProfileName(uint16_t, PipeContext* context)
{
    return Command(context, [&] {
        if (!context)
            return static_cast<int>(kErrParameterMissing);
        const ProfileHandle* profile = Embedded(context);
        // A target without a profile yields an empty string, not an error.
        const std::wstring name = profile ? ProfileDescription(profile) : std::wstring();
        return oxsdk::ReturnContextString(context, name.c_str());
    });
}

int SaveEmbeddedProfile(uint16_t, PipeContext* context)
{
    return Command(context, [&] {
        const ProfileHandle* profile = Embedded(context);
        // Nothing to save counts as success and writes no file, so a missing Name is reported only
        // when there is a profile. The test also covers a null context, for which Embedded returns
        // null.
        if (!profile)
            return static_cast<int>(kErrNone);
        const wchar_t* name = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetText, static_cast<const wchar_t*>(nullptr),
                                                  context->params, L"Name");
        if (!name || !*name)
            throw Failure(L"Huekeeper: Required parameter %ls not specified", L"Name");
        WriteProfileToFile(profile, name);
        return static_cast<int>(kErrNone);
    });
}

// Converts no pixels: it loads the named profile, checks it against the first raster of the target
// and attaches it. The holder still owns its reference when the handle is passed on and releases
// it afterwards.
int SetSourceProfile(uint16_t, PipeContext* context)
{
    return Command(context, [&] {
        if (!context || !context->target)
            return static_cast<int>(kErrNoMedia);
        HeldProfile profile(ProfileFromParameter(context, L"SourceProfile", 0));
        PipeObj* first = oxsdk::CallForValue(&OxSDK_PipeObjSuite::FindByType, static_cast<PipeObj*>(nullptr),
                                             context->target, static_cast<int>(kPipeObjRaster));
        // Without a raster the model is 0, and the comparison below passes only for a profile
        // whose colour space code is 0. The two numbers are compared directly, so raster models
        // and profile colour spaces must share their numbering.
        const int model = first ? oxsdk::CallForValue(&OxSDK_RasterSuite::GetColorModel, 0, oxsdk::AsRaster(first)) : 0;
        if (ProfileColorSpace(profile.get()) != model)
            return oxsdk::SetContextError(context, kErrParameterBad,
                                          L"Cannot set source profile. Profile Colorspace is incompatible with image.");
        return OxSDK_HuekeeperSetEmbeddedProfile(context->target, profile.get());
    });
}

bool Flag(PipeContext* context, const wchar_t* name)
{
    return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t{0}, context->params, name) != 0;
}

// The one colour value converted from source to destination and returned as a number (an
// RGB result red × 65536 + green × 256 + blue, a CMYK one cyan × 2^24 + ... + black).
int ConvertOneColor(PipeContext* context, const ProfileHandle* source, const ProfileHandle* destination)
{
    // Both profiles are checked before the colour is read, since the packed number is only
    // understood as RGB, CMYK or gray.
    for (const ProfileHandle* profile : {source, destination}) {
        const int code = ProfileColorSpace(profile);
        if (code != kColorSpaceRGB && code != kColorSpaceCMYK && code != kColorSpaceGray)
            throw Failure(profile == source ? L"Invalid source profile colorspace colorFromImage/colorToImage"
                                            : L"Invalid destination profile colorspace colorFromImage/colorToImage");
    }
    const int64_t colour = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetColor, int64_t{-1}, context->params, L"Color");
    uint64_t value = static_cast<uint64_t>(colour);
    // Equal profiles return the value unchanged, and the intent is then neither read nor checked.
    if (!ProfilesEqual(source, destination)) {
        const int intent =
            oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, DefaultIntent(), context->params, L"Intent");
        if (intent < 0 || intent > 3)
            throw Failure(L"Huekeeper: Invalid rendering intent %d", intent);
        TransformHandle transform = CreateTransform(source, destination, static_cast<uint32_t>(intent),
                                                    Flag(context, L"BlackPointCorrection") ? 0.5 : 0);
        // TranslateColorValues writes its result over the array; false makes it read red and green
        // from their own bytes.
        uint64_t values[1] = {value};
        TranslateColorValues(*transform, values, false);
        value = values[0];
    }
    // A CMYK value can reach 4294967295, past the range of a signed 32-bit int, and a double holds
    // it exactly.
    return oxsdk::CallForCode(&OxSDK_PipeContextSuite::ReturnDouble, context, static_cast<double>(value));
}

int ColorFromImage(uint16_t, PipeContext* context)
{
    return Command(context, [&] {
        if (!context)
            return static_cast<int>(kErrParameterMissing);
        HeldProfile source;
        // The embedded profile wins unless OverrideEmbedded is set. It is retained because the
        // holder will release it.
        if (!Flag(context, L"OverrideEmbedded") && Embedded(context))
            source.reset(OxSDK_HuekeeperRetainProfile(Embedded(context)));
        if (!source)
            source.reset(ProfileFromParameter(context, L"SourceProfile", 0));
        // The null object keeps the embedded profile, which is on the source side here, from being
        // taken as the destination.
        HeldProfile destination(ChooseDestinationProfile(context, nullptr, 0));
        return ConvertOneColor(context, source.get(), destination.get());
    });
}

int ColorToImage(uint16_t, PipeContext* context)
{
    return Command(context, [&] {
        if (!context)
            return static_cast<int>(kErrParameterMissing);
        HeldProfile source(ProfileFromParameter(context, L"SourceProfile", 0));
        // Passing the target makes its embedded profile the destination unless OverrideEmbedded is
        // set, the reverse of ColorFromImage.
        HeldProfile destination(ChooseDestinationProfile(context, context->target, 0));
        return ConvertOneColor(context, source.get(), destination.get());
    });
}

constexpr uint16_t kVersion = 2;
constexpr uint16_t kSubIndex = 1;
constexpr uint32_t kUndocumented = 1;

// clang-format off
const PipeCommandDescriptor kColorCorrect = {sizeof(PipeCommandDescriptor), kVersion, kSubIndex, 0, 0, L"colorCorrect", ColorCorrect, DeclareColorCorrect};
const PipeCommandDescriptor kEmbeddedProfile = {sizeof(PipeCommandDescriptor), kVersion, kSubIndex, 0, 0, L"embeddedProfile", EmbeddedProfile, DeclareNothing};
const PipeCommandDescriptor kGetEmbeddedProfileName = {sizeof(PipeCommandDescriptor), kVersion, kSubIndex, kUndocumented, 0, L"getEmbeddedProfileName", GetEmbeddedProfileName, DeclareNothing};
const PipeCommandDescriptor kSaveEmbeddedProfile = {sizeof(PipeCommandDescriptor), kVersion, kSubIndex, 0, 0, L"saveEmbeddedProfile", SaveEmbeddedProfile, DeclareSave};
const PipeCommandDescriptor kSetSourceProfile = {sizeof(PipeCommandDescriptor), kVersion, kSubIndex, 0, 0, L"setSourceProfile", SetSourceProfile, DeclareSetSource};
const PipeCommandDescriptor kColorToImage = {sizeof(PipeCommandDescriptor), kVersion, kSubIndex, 0, 0, L"colorToImage", ColorToImage, DeclareColorToImage};
const PipeCommandDescriptor kColorFromImage = {sizeof(PipeCommandDescriptor), kVersion, kSubIndex, 0, 0, L"colorFromImage", ColorFromImage, DeclareColorFromImage};
// clang-format on

} // namespace

// The null ends the list, so a new command goes before it.
const PipeCommandDescriptor* const kColorCommands[] = {
    &kColorCorrect,     &kEmbeddedProfile, &kGetEmbeddedProfileName, &kSaveEmbeddedProfile,
    &kSetSourceProfile, &kColorToImage,    &kColorFromImage,         nullptr};

void ApplyIntentDefault()
{
    // The setting is read once and written to the four tables with an Intent row; kSaveParams and
    // kSetSourceParams have none and stay const.
    const double intent = DefaultIntent();
    g_colorCorrectParams[kIntentRow].defaultValue = intent;
    g_conversionParams[kIntentRow].defaultValue = intent;
    g_colorToImageParams[kIntentRow].defaultValue = intent;
    g_colorFromImageParams[kIntentRow].defaultValue = intent;
}

} // namespace huekeeper

int OxSDK_HuekeeperDeclareParams(PipeContext* context)
{
    return huekeeper::Declare(context, huekeeper::g_conversionParams);
}
