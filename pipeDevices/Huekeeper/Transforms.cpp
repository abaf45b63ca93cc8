/*
 * Builds colour transforms between two profiles and manages the profile references they depend on.
 * CreateTransform checks both colour spaces, picks the destination or a black point compensated
 * profile, builds the 16-bit transform and hands everything to a shared record. The record then
 * adds transforms for other pixel formats under its mutex and gives up both profile references
 * when it is destroyed.
 */
#include "pipeDevices/Huekeeper/Transforms.h"

#include "pipeDevices/Huekeeper/BlackPoint.h"
#include "pipeDevices/Huekeeper/HuekeeperFailure.h"
#include "pipeDevices/Huekeeper/Profiles.h"

#include <cerrno>

namespace huekeeper {

namespace {

// Four signature characters, blank padded as in "RGB ", plus the terminating null.
struct TypeRow {
    char signature[5];
    uint32_t colorType;
};

constexpr TypeRow kColorTypes[] = {
    {"GRAY", 1}, {"RGB ", 2}, {"XYZ ", 3}, {"Yxy ", 4},  {"Lab ", 5},  {"CMY ", 6},
    {"CMYK", 7}, {"MCH5", 8}, {"MCH6", 9}, {"MCH7", 10}, {"MCH8", 11},
};

using HeldProfile = std::unique_ptr<ProfileHandle, void (*)(ProfileHandle*)>;

HeldProfile Hold(ProfileHandle* handle) { return HeldProfile(handle, OxSDK_HuekeeperReleaseProfile); }

uint32_t ColorTypeOf(const ProfileHandle* profile, const wchar_t* unsupported)
{
    if (!profile || !profile->profile)
        throw Failure(L"Huekeeper: cannot access profile header. Error is %ld", static_cast<long>(EINVAL));
    // Type 0 is the table's "not found", so it becomes the caller's message, passed as an argument
    // and never as the format.
    const uint32_t type = ColorTypeOfSignature(profile->profile->colorSpace());
    if (type == 0)
        throw Failure(L"%ls", unsupported);
    return type;
}

} // namespace

uint32_t ColorTypeOfSignature(uint32_t signature)
{
    for (const TypeRow& row : kColorTypes) {
        if (icc::Signature(row.signature) == signature)
            return row.colorType;
    }
    return 0;
}

int ColorCodeOfType(uint32_t colorType)
{
    switch (colorType) {
    case 1:
        return kColorSpaceGray;
    case 2:
        return kColorSpaceRGB;
    case 3:
        return kColorSpaceXYZ;
    case 5:
        return kColorSpaceLab;
    case 7:
        return kColorSpaceCMYK;
    // Yxy, CMY and the MCH types have a colour type but no code here, so a transform can exist for
    // a space that reports unknown.
    default:
        return kColorSpaceUnknown;
    }
}

// Takes over one reference to each profile. m_colors is set before the body moves the pointer into
// the map; the move leaves the transform at the same address.
TransformRecord::TransformRecord(uint32_t sourceColorType, uint32_t destColorType, ProfileHandle* source,
                                 ProfileHandle* destination, uint32_t intent, std::unique_ptr<icc::Transform> colors)
    : m_sourceColorType(sourceColorType), m_destColorType(destColorType), m_source(source), m_destination(destination),
      m_intent(intent), m_colors(colors.get())
{
    m_transforms[{icc::PixelFormat::kColor16, icc::PixelFormat::kColor16}] = std::move(colors);
}

TransformRecord::~TransformRecord()
{
    // Members are destroyed after this body, so without the explicit clear the transforms would
    // outlive the release of the profiles they were built from.
    m_transforms.clear();
    OxSDK_HuekeeperReleaseProfile(m_source);
    OxSDK_HuekeeperReleaseProfile(m_destination);
}

const icc::Transform* TransformRecord::forFormats(icc::PixelFormat input, icc::PixelFormat output)
{
    // Held during creation too, so two threads asking for the same pair build it once. A failed
    // creation leaves the slot null and the next call tries again.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::unique_ptr<icc::Transform>& slot = m_transforms[{input, output}];
    if (!slot)
        slot = icc::Transform::Create(*m_source->profile, *m_destination->profile, m_intent, true, input, output);
    return slot.get();
}

TransformHandle CreateTransform(const ProfileHandle* source, const ProfileHandle* destination, uint32_t intent,
                                double blackPointAmount)
{
    // These checks also reject null handles, so they must come before the profiles are
    // dereferenced below.
    const uint32_t sourceType = ColorTypeOf(
        source, L"Huekeeper: failed to create color transform because the source color space is not supported");
    const uint32_t destType = ColorTypeOf(
        destination,
        L"Huekeeper: failed to create color transform because the destination color space is not supported");
    // Either branch leaves one reference for target to release; the plain destination is retained
    // for that reason.
    HeldProfile target = Hold(blackPointAmount != 0 && intent != 0
                                  ? BuildBlackPointProfile(destination, intent, blackPointAmount)
                                  : OxSDK_HuekeeperRetainProfile(const_cast<ProfileHandle*>(destination)));
    // Cleared first so that the code reported on failure does not come from an earlier call.
    icc::SetLastError(0);
    std::unique_ptr<icc::Transform> colors = icc::Transform::Create(
        *source->profile, *target->profile, intent, true, icc::PixelFormat::kColor16, icc::PixelFormat::kColor16);
    if (!colors)
        throw Failure(L"Huekeeper: failed to create color transform. Error is %ld", icc::LastError());
    HeldProfile own = Hold(OxSDK_HuekeeperRetainProfile(const_cast<ProfileHandle*>(source)));
    auto record =
        std::make_shared<TransformRecord>(sourceType, destType, own.get(), target.get(), intent, std::move(colors));
    // The guards let go only once the record exists. If make_shared throws, they still release
    // both references; afterwards the record's destructor does.
    own.release();
    target.release();
    return record;
}

} // namespace huekeeper
