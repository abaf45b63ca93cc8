// Finding, opening, querying, comparing, attaching and writing profiles, and the suite
// slots behind them. A profile is read whole through the Piff suite by its virtual path (so
// the engine's file-system rules apply) and opened from memory; its handle keeps the bytes,
// which the size and data slots and WriteProfileToFile hand back unchanged. The operations
// throw Failure; the slots log or store its message.
#pragma once

#include "pipeDevices/Huekeeper/ProfileHandle.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>
#include <span>
#include <string>

namespace huekeeper {

// Profile files larger than this are refused with the open message.
inline constexpr size_t kMaxProfileBytes = size_t{64} << 20;

// ---- Opening --------------------------------------------------------------------------

// The profile in the virtual file, count 1.
ProfileHandle* OpenProfileFile(const std::wstring& virtualPath);
// A profile over a copy of the bytes, count 1.
ProfileHandle* OpenProfileMemory(std::span<const uint8_t> bytes);

// "rgb" and "cmyk" (any case) become the configured default profiles; a name without a
// mount is looked for in color:. The virtual path of an existing file.
std::wstring ResolveProfileName(const std::wstring& name);

// The profile a command parameter names: empty gives the default of the colour model (1
// "rgb", other nonzero "cmyk", 0 required), "Gamutbook,0x<hex>" a copy of that live
// handle, anything else a profile file.
ProfileHandle* ProfileFromParameter(PipeContext* context, const wchar_t* parameter, int colourModel);
// The same for the parameter's text.
ProfileHandle* ProfileFromText(std::wstring text, const wchar_t* parameter, int colourModel);

// ---- Queries ----------------------------------------------------------------------------

int ProfileColorSpace(const ProfileHandle* handle);
int ProfileConnectionSpace(const ProfileHandle* handle);
int ProfileClass(const ProfileHandle* handle);
std::wstring ProfileDescription(const ProfileHandle* handle);
// The same profile, or equal headers and descriptions.
bool ProfilesEqual(const ProfileHandle* a, const ProfileHandle* b);

// ---- Tags and copies ----------------------------------------------------------------------

// "abcd" from the signature's bytes, most significant first.
std::wstring TagSignatureText(uint32_t signature);
// The whole tag; throws "failed to access tag" when the profile has none.
std::span<const uint8_t> ReadTag(const ProfileHandle* handle, uint32_t signature);
bool HasTag(const ProfileHandle* handle, uint32_t signature);
// A new profile over the handle's bytes, count 1, that WriteTag may change.
ProfileHandle* CopyProfileToMemory(const ProfileHandle* handle);
// Replaces the tag's data; the handle must be the only one over its profile.
void WriteTag(ProfileHandle* handle, uint32_t signature, std::span<const uint8_t> data);

// The profile's bytes into the virtual file.
void WriteProfileToFile(const ProfileHandle* handle, const std::wstring& virtualPath);

} // namespace huekeeper

// ---- Suite slots (no exception leaves them) ---------------------------------------------

uint32_t OxSDK_HuekeeperGetProfileSize(ProfileHandle* handle);
int OxSDK_HuekeeperGetProfileData(ProfileHandle* handle, uint8_t* buffer, uint32_t size);
ProfileHandle* OxSDK_HuekeeperOpenProfileFromMemory(const void* data, uint32_t size);
int OxSDK_HuekeeperSetEmbeddedProfile(PipeObj* object, ProfileHandle* handle);
ProfileHandle* OxSDK_HuekeeperGetEmbeddedProfile(PipeObj* object);
ProfileHandle* OxSDK_HuekeeperOpenProfile(const wchar_t* name, wchar_t** outError);
int OxSDK_HuekeeperGetColorSpace(ProfileHandle* handle);
ProfileHandle* OxSDK_HuekeeperPeekEmbeddedProfile(PipeObj* object);
int OxSDK_HuekeeperGetClass(ProfileHandle* handle);
int OxSDK_HuekeeperGetConnectionSpace(ProfileHandle* handle);
int OxSDK_HuekeeperGetProfileName(ProfileHandle* handle, wchar_t** outName, wchar_t** outError);
