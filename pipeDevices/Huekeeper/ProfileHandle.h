// Counted profile handles: every handle the device hands out is its own record sharing
// one open profile with its copies; the last release closes the profile. The device keeps
// the set of live records, so an address a script names ("Gamutbook,0x...") is believed
// only when it is one of them. Also the code tables of a profile header's colour space and
// class.
#pragma once

#include "platform/icc/Icc.h"
#include "sdk/OxSDK_HuekeeperSuite.h"

#include <cstdint>
#include <memory>

// The record behind the suite's opaque handle.
struct ProfileHandle {
    // Shared by the copies; its count is the handle's use count.
    std::shared_ptr<icc::Profile> profile;
};

namespace huekeeper {

// A new live handle over the profile: a fresh count of 1 for a profile just opened, one
// more for a profile other handles share.
ProfileHandle* NewProfileHandle(std::shared_ptr<icc::Profile> profile);

// Forgets the record; the profile closes with the last record that shares it.
void ReleaseProfileHandle(ProfileHandle* handle);

// Forgets every live record (the device unloads: the set's memory goes with it).
void ForgetLiveHandles();

// A new copy of the live handle at that address; null when no live handle is there.
ProfileHandle* RetainLiveProfile(uintptr_t address);

// Codes of a header's data or connection space and of its class (0 for any other).
int ColorSpaceCode(uint32_t signature);
int ProfileClassCode(uint32_t signature);

} // namespace huekeeper

// Suite slot 12: a new copy of the handle; null for null.
ProfileHandle* OxSDK_HuekeeperRetainProfile(ProfileHandle* handle);
// Suite slot 4: releases the handle; null is ignored.
void OxSDK_HuekeeperReleaseProfile(ProfileHandle* handle);
