// Colour transforms of two profiles and one rendering intent. A record keeps its profiles
// and intent and makes one LittleCMS transform per pair of pixel formats on first use (a
// transform is bound to its formats); the one over 16-bit colours is made at once, so a
// transform that cannot be built fails where it is asked for. Records are shared through
// TransformHandle and may be used from several threads.
#pragma once

#include "pipeDevices/Huekeeper/ProfileHandle.h"
#include "platform/icc/Icc.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace huekeeper {

// The colour types of profile data colour spaces (GRAY 1, RGB 2, XYZ 3, Yxy 4, Lab 5, CMY 6,
// CMYK 7, MCH5 to MCH8 8 to 11); 0 for any other.
uint32_t ColorTypeOfSignature(uint32_t signature);
// A colour type's colour space code (gray 3, RGB 1, XYZ 7, Lab 6, CMYK 2); 0 for the rest.
int ColorCodeOfType(uint32_t colorType);

class TransformRecord {
public:
    TransformRecord(uint32_t sourceColorType, uint32_t destColorType, ProfileHandle* source, ProfileHandle* destination,
                    uint32_t intent, std::unique_ptr<icc::Transform> colors);
    ~TransformRecord();
    TransformRecord(const TransformRecord&) = delete;
    TransformRecord& operator=(const TransformRecord&) = delete;

    uint32_t sourceColorType() const { return m_sourceColorType; }
    uint32_t destColorType() const { return m_destColorType; }
    uint32_t intent() const { return m_intent; }
    // The profiles the transform is built from (the destination is the compensated copy
    // when black point compensation changed it).
    const ProfileHandle* source() const { return m_source; }
    const ProfileHandle* destination() const { return m_destination; }

    // The transform for the pair of formats, made on first use; null when LittleCMS refuses
    // it (icc::LastError says why). It lives as long as the record.
    const icc::Transform* forFormats(icc::PixelFormat input, icc::PixelFormat output);
    // 16-bit colours of the two colour spaces.
    const icc::Transform& colors() const { return *m_colors; }

private:
    const uint32_t m_sourceColorType;
    const uint32_t m_destColorType;
    ProfileHandle* const m_source;
    ProfileHandle* const m_destination;
    const uint32_t m_intent;
    const icc::Transform* m_colors;
    std::mutex m_mutex;
    std::map<std::pair<icc::PixelFormat, icc::PixelFormat>, std::unique_ptr<icc::Transform>> m_transforms; // m_mutex
};

// A counted reference to a record; the last one deletes the record and its transforms.
using TransformHandle = std::shared_ptr<TransformRecord>;

// The transform from source to destination with the intent (0 perceptual, 1 relative
// colorimetric, 2 saturation, 3 absolute colorimetric). A nonzero amount with an intent
// other than perceptual compensates the destination's black point (0.5 is the
// BlackPointCorrection parameter's). Throws Failure.
TransformHandle CreateTransform(const ProfileHandle* source, const ProfileHandle* destination, uint32_t intent,
                                double blackPointAmount);

} // namespace huekeeper
