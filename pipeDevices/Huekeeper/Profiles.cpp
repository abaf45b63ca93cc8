/*
 * Opens, queries, copies and writes colour profiles, and offers this to the host as suite slots. A
 * name, a path or an object text ends in a handle from NewProfileHandle or RetainLiveProfile,
 * which the caller has to release. The functions in the namespace report trouble by throwing
 * Failure; the slots that call them catch it and answer a neutral value, with the text logged or
 * put into an out-text. An open profile is not edited in place: WriteTag puts a changed one into
 * the handle.
 */
#include "pipeDevices/Huekeeper/Profiles.h"

#include "pipeDevices/Huekeeper/HuekeeperFailure.h"
#include "pipeDevices/Huekeeper/ProfileDescription.h"
#include "sdk/glue/HostCalls.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

namespace huekeeper {

namespace {

constexpr const wchar_t* kAttachmentName = L"colorprofile";
constexpr const wchar_t* kObjectPrefix = L"Gamutbook,0x";

const icc::Profile& ProfileOf(const ProfileHandle* handle,
                              const wchar_t* message = L"Huekeeper: cannot access profile header. Error is %ld")
{
    // A message passed in must take exactly one long, as the code is formatted into it.
    if (!handle || !handle->profile)
        throw Failure(message, static_cast<long>(EINVAL));
    return *handle->profile;
}

std::unique_ptr<icc::Profile> OpenBytes(std::span<const uint8_t> bytes)
{
    // Cleared first, so that a code left by an earlier call cannot show up in the message for this
    // one.
    icc::SetLastError(0);
    return icc::Profile::FromBytes(bytes.data(), bytes.size());
}

// The whole file through the Piff suite; a failure gives the code for the message.
std::vector<uint8_t> ReadWholeFile(const std::wstring& virtualPath, long* code)
{
    oxsdk::PiffFileHolder file;
    *code = oxsdk::OpenVirtualFile(&file, virtualPath.c_str(), L"r");
    if (*code != 0)
        return {};
    const int64_t length = oxsdk::CallForValue(&OxSDK_PiffSuite::GetLength, int64_t{-1}, file.get());
    // Both bounds are checked before the cast and the allocation: a negative length becomes EIO,
    // one above kMaxProfileBytes becomes EFBIG.
    if (length < 0 || static_cast<uint64_t>(length) > kMaxProfileBytes) {
        *code = length < 0 ? EIO : EFBIG;
        return {};
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    const size_t got = bytes.empty() ? 0
                                     : oxsdk::CallForValue(&OxSDK_PiffSuite::Read, size_t{0}, bytes.data(), size_t{1},
                                                           bytes.size(), file.get());
    if (got != bytes.size()) {
        *code = EIO;
        return {};
    }
    return bytes;
}

bool EqualsIgnoringCase(const std::wstring& text, const wchar_t* word) { return wcscasecmp(text.c_str(), word) == 0; }

std::wstring DefaultProfile(const wchar_t* key, const wchar_t* missingMessage)
{
    const wchar_t* value = oxsdk::GetPropertyString(key);
    if (!value || !*value)
        throw Failure(L"%ls", missingMessage);
    return value;
}

std::wstring ParameterText(PipeContext* context, const wchar_t* parameter)
{
    // A missing context or parameter reads as an empty text, which ProfileFromText then replaces
    // by a default or refuses.
    if (!context)
        return {};
    const wchar_t* text = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetText, static_cast<const wchar_t*>(nullptr),
                                              context->params, parameter);
    return text ? text : L"";
}

// The hexadecimal digits after the prefix, all of them; false for anything else or a value
// that does not fit an address.
bool ParseAddress(const wchar_t* digits, uintptr_t* address)
{
    uintptr_t value = 0;
    for (const wchar_t* p = digits; *p; ++p) {
        const wchar_t c = *p;
        unsigned digit;
        if (c >= L'0' && c <= L'9')
            digit = c - L'0';
        else if (c >= L'a' && c <= L'f')
            digit = c - L'a' + 10;
        else if (c >= L'A' && c <= L'F')
            digit = c - L'A' + 10;
        else
            return false;
        // Tested before the shift, which would otherwise drop the top digit. With 64-bit addresses
        // a 17th digit is refused, leading zeros not counted. The digits "1aF" give 1, then 26,
        // then 431.
        if (value > (UINTPTR_MAX >> 4))
            return false;
        value = value << 4 | digit;
    }
    *address = value;
    // No digits at all are accepted too, with address 0, which ProfileObject reports as an empty
    // object.
    return true;
}

ProfileHandle* ProfileObject(const std::wstring& text, const wchar_t* parameter)
{
    uintptr_t address = 0;
    if (!ParseAddress(text.c_str() + wcslen(kObjectPrefix), &address))
        throw Failure(L"Huekeeper: Invalid profile object %ls", parameter);
    if (address == 0)
        throw Failure(L"Huekeeper: Empty profile object %ls.", parameter);
    // The result is a new handle, so it stays valid when the script's own handle is released, and
    // it must be released just like one from a file.
    ProfileHandle* copy = RetainLiveProfile(address);
    if (!copy)
        throw Failure(L"Huekeeper: Invalid profile object %ls", parameter);
    return copy;
}

// A Util-heap copy of a message for an out-text.
void StoreText(wchar_t** out, const std::wstring& text)
{
    if (out)
        *out = oxsdk::HostStrDup(text.c_str());
}

// Passed to SetAttachment together with FreeAttachment. A copy is a handle record of its own, so
// freeing it leaves the other records intact.
void* CopyAttachment(void* item) { return OxSDK_HuekeeperRetainProfile(static_cast<ProfileHandle*>(item)); }

void FreeAttachment(void* item) { OxSDK_HuekeeperReleaseProfile(static_cast<ProfileHandle*>(item)); }

ProfileHandle* AttachmentOf(PipeObj* object)
{
    if (!object)
        return nullptr;
    return static_cast<ProfileHandle*>(
        oxsdk::CallForValue(&OxSDK_PipeObjSuite::GetAttachment, static_cast<void*>(nullptr), object, kAttachmentName));
}

int HeaderCode(ProfileHandle* handle, int (*query)(const ProfileHandle*))
{
    // 0 is also the code of an unknown space or class, so the answer alone does not tell a failure
    // from an unlisted signature.
    return LoggedSlot(0, [&] { return query(handle); });
}

} // namespace

// ---- Opening --------------------------------------------------------------------------

ProfileHandle* OpenProfileFile(const std::wstring& virtualPath)
{
    long code = 0;
    const std::vector<uint8_t> bytes = ReadWholeFile(virtualPath, &code);
    // The file's own code wins; icc::LastError is used only when the bytes were read but did not
    // open as a profile.
    std::unique_ptr<icc::Profile> profile = code == 0 ? OpenBytes(bytes) : nullptr;
    if (!profile)
        throw Failure(L"Huekeeper: could not open profile at %ls. Error is %ld", virtualPath.c_str(),
                      code != 0 ? code : icc::LastError());
    return NewProfileHandle(std::move(profile));
}

ProfileHandle* OpenProfileMemory(std::span<const uint8_t> bytes)
{
    std::unique_ptr<icc::Profile> profile = OpenBytes(bytes);
    if (!profile)
        throw Failure(L"Huekeeper: failed to construct embedded profile. Error is %ld", icc::LastError());
    return NewProfileHandle(std::move(profile));
}

std::wstring ResolveProfileName(const std::wstring& name)
{
    std::wstring resolved = name;
    // The property's value is used as a path and not looked up again, so a property that holds
    // "rgb" names a file called that.
    if (EqualsIgnoringCase(name, L"cmyk"))
        resolved = DefaultProfile(L"global.Huewarden.DefaultCMYKProfile",
                                  L"Huekeeper: No default CMYK profile specified in global.properties");
    else if (EqualsIgnoringCase(name, L"rgb"))
        resolved = DefaultProfile(L"global.Huewarden.DefaultRGBProfile",
                                  L"Huekeeper: No default RGB profile specified in global.properties");
    oxsdk::HostMemory qualified(oxsdk::CallForValue(&OxSDK_FileSysSuite::QualifyPath, static_cast<wchar_t*>(nullptr),
                                                    resolved.c_str(), L"color", false));
    // A path that climbs out of its mount exists nowhere.
    if (!qualified || oxsdk::CallForValue(&OxSDK_PiffSuite::Exists, 0, qualified.as<const wchar_t>()) == 0)
        throw Failure(L"Huekeeper: Profile %ls not found", resolved.c_str());
    return qualified.as<const wchar_t>();
}

ProfileHandle* ProfileFromParameter(PipeContext* context, const wchar_t* parameter, int colourModel)
{
    return ProfileFromText(ParameterText(context, parameter), parameter, colourModel);
}

ProfileHandle* ProfileFromText(std::wstring text, const wchar_t* parameter, int colourModel)
{
    // An empty text takes its default from the colour model: 0 has none and throws, 1 gives rgb,
    // any other value gives cmyk.
    if (text.empty()) {
        if (colourModel == 0)
            throw Failure(L"Huekeeper: Required parameter %ls not specified", parameter);
        text = colourModel == 1 ? L"rgb" : L"cmyk";
    }
    // The match is case-sensitive, so "gamutbook,0x1f" is looked up as a file name. Either way the
    // caller gets a handle of its own.
    if (text.compare(0, wcslen(kObjectPrefix), kObjectPrefix) == 0)
        return ProfileObject(text, parameter);
    return OpenProfileFile(ResolveProfileName(text));
}

// ---- Queries ----------------------------------------------------------------------------

int ProfileColorSpace(const ProfileHandle* handle)
{
    return ColorSpaceCode(ProfileOf(handle, L"Huekeeper: canot access profile header. Error is %ld").colorSpace());
}

int ProfileConnectionSpace(const ProfileHandle* handle) { return ColorSpaceCode(ProfileOf(handle).connectionSpace()); }

int ProfileClass(const ProfileHandle* handle) { return ProfileClassCode(ProfileOf(handle).deviceClass()); }

std::wstring ProfileDescription(const ProfileHandle* handle)
{
    // ReadTag throws when the tag is missing, whereas a tag that is there but holds no readable
    // text gives an empty name.
    return DescriptionOfTag(ReadTag(handle, icc::Signature("desc")));
}

bool ProfilesEqual(const ProfileHandle* a, const ProfileHandle* b)
{
    const icc::Profile& first = ProfileOf(a);
    const icc::Profile& second = ProfileOf(b);
    // Handles retained from one another share one profile object, so this answers without
    // comparing any bytes.
    if (&first == &second)
        return true;
    // Header and description decide alone; no other tag takes part.
    if (std::memcmp(first.header(), second.header(), icc::kHeaderSize) != 0)
        return false;
    // A profile without a readable description compares by its empty one.
    return DescriptionOfTag(first.tag(icc::Signature("desc"))) == DescriptionOfTag(second.tag(icc::Signature("desc")));
}

// ---- Tags and copies ----------------------------------------------------------------------

std::wstring TagSignatureText(uint32_t signature)
{
    std::wstring text;
    // Goes from the top byte down: 0x64657363 gives "desc".
    for (int shift = 24; shift >= 0; shift -= 8)
        text += static_cast<wchar_t>((signature >> shift) & 0xFF);
    return text;
}

std::span<const uint8_t> ReadTag(const ProfileHandle* handle, uint32_t signature)
{
    const std::span<const uint8_t> tag = ProfileOf(handle).tag(signature);
    // A tag that is present but empty counts as missing. What is returned otherwise is a view, not
    // a copy of the bytes.
    if (tag.empty())
        throw Failure(L"Huekeeper: failed to access tag '%ls'. Error is %ld", TagSignatureText(signature).c_str(),
                      icc::kErrorTagNotFound);
    return tag;
}

bool HasTag(const ProfileHandle* handle, uint32_t signature) { return ProfileOf(handle).hasTag(signature); }

// The bytes are opened anew, so the result has its own profile object, unlike a retained handle,
// which shares one.
ProfileHandle* CopyProfileToMemory(const ProfileHandle* handle) { return OpenProfileMemory(ProfileOf(handle).bytes()); }

void WriteTag(ProfileHandle* handle, uint32_t signature, std::span<const uint8_t> data)
{
    icc::SetLastError(0);
    // The changed profile is complete before the handle is touched, so a failure leaves the handle
    // as it was, and data may even be a view into the old profile.
    std::unique_ptr<icc::Profile> changed = ProfileOf(handle).withTag(signature, data);
    if (!changed)
        throw Failure(L"Huekeeper: failed to set data for tag '%ls'. Error is %ld", TagSignatureText(signature).c_str(),
                      icc::LastError());
    // Only this handle moves to the changed profile; copies retained earlier keep the old one,
    // which closes with the last of them.
    handle->profile = std::move(changed);
}

void WriteProfileToFile(const ProfileHandle* handle, const std::wstring& virtualPath)
{
    const std::vector<uint8_t>& bytes = ProfileOf(handle).bytes();
    oxsdk::PiffFileHolder file;
    if (oxsdk::OpenVirtualFile(&file, virtualPath.c_str(), L"w") != 0)
        throw Failure(L"Huekeeper: Could not open file %ls for writing", virtualPath.c_str());
    // The whole profile is written as one item, so success is a result of 1 and not the byte
    // count.
    if (oxsdk::CallForValue(&OxSDK_PiffSuite::Write, size_t{0}, bytes.data(), bytes.size(), size_t{1}, file.get()) != 1)
        throw Failure(L"Huekeeper: Could not write to file %ls", virtualPath.c_str());
    // The close commits the file; one that fails has written nothing.
    if (oxsdk::CallForCode(&OxSDK_PiffSuite::Close, file.release()) != 0)
        throw Failure(L"Huekeeper: Could not write to file %ls", virtualPath.c_str());
}

} // namespace huekeeper

// ---- Suite slots ------------------------------------------------------------------------------

using namespace huekeeper;

uint32_t OxSDK_HuekeeperGetProfileSize(ProfileHandle* handle)
{
    return LoggedSlot(uint32_t{0}, [&] {
        if (!handle || !handle->profile)
            throw Failure(L"Huekeeper failed to access profile contents. Error is %ld", static_cast<long>(EINVAL));
        return static_cast<uint32_t>(handle->profile->bytes().size());
    });
}

int OxSDK_HuekeeperGetProfileData(ProfileHandle* handle, uint8_t* buffer, uint32_t size)
{
    return LoggedSlot(-1, [&] {
        if (!handle || !handle->profile)
            throw Failure(L"Huekeeper failed to access profile contents. Error is %ld", static_cast<long>(EINVAL));
        const std::vector<uint8_t>& bytes = handle->profile->bytes();
        // Without a buffer the call only asks for the size.
        if (!buffer)
            return 0;
        // A larger buffer is fine and is filled only as far as the profile reaches; a smaller one
        // is left untouched.
        if (size < bytes.size())
            throw Failure(L"Huekeeper failed to access profile contents. Error is %ld", static_cast<long>(ERANGE));
        std::memcpy(buffer, bytes.data(), bytes.size());
        return 0;
    });
}

ProfileHandle* OxSDK_HuekeeperOpenProfileFromMemory(const void* data, uint32_t size)
{
    return LoggedSlot<ProfileHandle*>(nullptr, [&] {
        // With null data the size is taken as 0, so the span never claims bytes behind a null
        // pointer.
        return OpenProfileMemory({static_cast<const uint8_t*>(data), data ? size : 0});
    });
}

int OxSDK_HuekeeperSetEmbeddedProfile(PipeObj* object, ProfileHandle* handle)
{
    if (!object || !handle)
        return static_cast<int>(kErrNoMedia);
    ProfileHandle* copy = OxSDK_HuekeeperRetainProfile(handle);
    // The object gets a handle of its own, so the caller keeps the one passed in and still has to
    // release it. The name must stay equal to kAttachmentName, by which AttachmentOf looks it up.
    const int code = oxsdk::CallForCode(&OxSDK_PipeObjSuite::SetAttachment, object, L"colorprofile",
                                        static_cast<void*>(copy), CopyAttachment, FreeAttachment);
    // A copy that was refused still belongs to this function; without the release its live record
    // would stay behind.
    if (code != 0)
        OxSDK_HuekeeperReleaseProfile(copy);
    return code;
}

ProfileHandle* OxSDK_HuekeeperGetEmbeddedProfile(PipeObj* object)
{
    // The caller owns this copy and must release it. OxSDK_HuekeeperPeekEmbeddedProfile instead
    // lends the attachment's own handle, which the caller must not release.
    return OxSDK_HuekeeperRetainProfile(AttachmentOf(object));
}

ProfileHandle* OxSDK_HuekeeperPeekEmbeddedProfile(PipeObj* object) { return AttachmentOf(object); }

ProfileHandle* OxSDK_HuekeeperOpenProfile(const wchar_t* name, wchar_t** outError)
{
    try {
        return OpenProfileFile(ResolveProfileName(name ? name : L""));
    } catch (...) {
        const std::wstring text = FailureText(std::current_exception());
        // A caller without an out-text leaves the message to the debug log, not to the error level
        // that LoggedSlot uses.
        if (outError)
            StoreText(outError, text);
        else
            oxsdk::LogDebugf(L"%ls", text.c_str());
    }
    return nullptr;
}

int OxSDK_HuekeeperGetColorSpace(ProfileHandle* handle) { return HeaderCode(handle, ProfileColorSpace); }

int OxSDK_HuekeeperGetClass(ProfileHandle* handle) { return HeaderCode(handle, ProfileClass); }

int OxSDK_HuekeeperGetConnectionSpace(ProfileHandle* handle) { return HeaderCode(handle, ProfileConnectionSpace); }

int OxSDK_HuekeeperGetProfileName(ProfileHandle* handle, wchar_t** outName, wchar_t** outError)
{
    try {
        // Read before outName is checked, so a failure fills outError even when no name is wanted;
        // a null outName alone gives -1 and no text.
        const std::wstring name = ProfileDescription(handle);
        if (!outName)
            return -1;
        *outName = oxsdk::HostStrDup(name.c_str());
        return 0;
    } catch (...) {
        StoreText(outError, FailureText(std::current_exception()));
    }
    return -1;
}
