// Embedded colour profiles of layered documents. The colour management device opens,
// names and attaches them through its "huekeeper" suite, looked up by name at each use
// (it may come or go with its device); this file is the only place that calls it. The
// profile's bytes also travel as the "iccprofile" attachment, as the JPEG, PNG and TIFF
// loads carry theirs, so writers without the colour device still find them.
#pragma once

#include "sdk/glue/HostCalls.h"

#include <cstdint>
#include <string>
#include <vector>

namespace layerdeck {

inline constexpr const wchar_t* kProfileAttachment = L"iccprofile";

// A profile handle of the colour management device, released when the holder goes.
class PsdProfile {
public:
    PsdProfile() = default;
    ~PsdProfile() { reset(); }
    PsdProfile(const PsdProfile&) = delete;
    PsdProfile& operator=(const PsdProfile&) = delete;

    // Opens the bytes through the suite (operation 3), releasing any profile held before;
    // without the suite, or for bytes that are no profile, none is held.
    void open(const std::vector<uint8_t>& bytes);
    void reset();
    explicit operator bool() const { return m_handle != nullptr; }

    // The profile's description name (operation 19); empty when it has none.
    std::wstring name() const;
    // Attaches the profile to the object as its colour profile (operation 5): 0 or a code.
    int attachTo(PipeObj* object) const;

private:
    ProfileHandle* m_handle = nullptr;
};

// The profile bytes a save embeds: through the colour management device when it is there
// (the object's profile, embedded when EmbedICCProfile says so or, when it was not given,
// when the device embeds profiles of the colour model by default); without it, the
// object's "iccprofile" attachment when EmbedICCProfile is true. Empty for none.
std::vector<uint8_t> PsdProfileToEmbed(PipeObj* object, bool given, bool wanted, int colourModel);

// Gives the object a host-heap copy of the bytes as its "iccprofile" attachment.
void AttachProfileBytes(PipeObj* object, const std::vector<uint8_t>& bytes);

} // namespace layerdeck
