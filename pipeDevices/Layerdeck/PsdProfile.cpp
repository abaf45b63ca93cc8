/*
 * Keeps one colour profile handle, picks the profile bytes that a save writes, and hands profile
 * bytes to objects. Suite functions are fetched at the point of use and tested for null, so a
 * missing colour device gives an empty result or no action instead of an error. PsdProfileToEmbed
 * and AttachProfileBytes share the attachment's layout, a 4-byte length in the machine's byte
 * order followed by the profile, so the two must change together.
 */
#include "pipeDevices/Layerdeck/PsdProfile.h"

#include <cstdint>
#include <cstring>

namespace layerdeck {

void PsdProfile::open(const std::vector<uint8_t>& bytes)
{
    reset();
    auto openFromMemory = oxsdk::SuiteFunction(&OxSDK_HuekeeperSuite::OpenProfileFromMemory);
    if (openFromMemory && !bytes.empty() && bytes.size() <= UINT32_MAX)
        m_handle = openFromMemory(bytes.data(), uint32_t(bytes.size()));
}

void PsdProfile::reset()
{
    ProfileHandle* handle = m_handle;
    // Cleared before the release, so the holder does not keep a handle it has given back and a
    // second reset does nothing.
    m_handle = nullptr;
    if (handle)
        oxsdk::CallVoid(&OxSDK_HuekeeperSuite::ReleaseProfile, handle);
}

std::wstring PsdProfile::name() const
{
    auto getName = oxsdk::SuiteFunction(&OxSDK_HuekeeperSuite::GetProfileName);
    wchar_t* name = nullptr;
    if (!m_handle || !getName || getName(m_handle, &name, nullptr) != 0 || !name)
        return {};
    std::wstring text = name;
    // The text is copied first because the name's buffer belongs to the host heap and ends here.
    oxsdk::FreeHostMemory(name);
    return text;
}

int PsdProfile::attachTo(PipeObj* object) const
{
    auto setEmbedded = oxsdk::SuiteFunction(&OxSDK_HuekeeperSuite::SetEmbeddedProfile);
    // With no profile or no suite there is nothing to attach, which counts as success so that a
    // read can go on.
    if (!m_handle || !setEmbedded)
        return kErrNone;
    return setEmbedded(object, m_handle);
}

std::vector<uint8_t> PsdProfileToEmbed(PipeObj* object, bool given, bool wanted, int colourModel)
{
    std::vector<uint8_t> bytes;
    auto peek = oxsdk::SuiteFunction(&OxSDK_HuekeeperSuite::PeekEmbeddedProfile);
    auto size = oxsdk::SuiteFunction(&OxSDK_HuekeeperSuite::GetProfileSize);
    auto data = oxsdk::SuiteFunction(&OxSDK_HuekeeperSuite::GetProfileData);
    if (peek && size && data) {
        auto should = oxsdk::SuiteFunction(&OxSDK_HuekeeperSuite::ShouldEmbedProfile);
        // When the option was not given, wanted is ignored and the device's default for the colour
        // model decides.
        const bool embed = given ? wanted : should && should(colourModel) != 0;
        ProfileHandle* profile = embed ? peek(object) : nullptr;
        const uint32_t length = profile ? size(profile) : 0;
        if (length) {
            bytes.resize(length);
            if (data(profile, bytes.data(), length) != 0)
                bytes.clear();
        }
        return bytes;
    }
    if (!wanted)
        return bytes;
    const auto* block = static_cast<const uint8_t*>(oxsdk::CallForValue(
        &OxSDK_PipeObjSuite::GetAttachment, nullptr, static_cast<const PipeObj*>(object), kProfileAttachment));
    if (!block)
        return bytes;
    uint32_t length = 0;
    std::memcpy(&length, block, 4);
    bytes.assign(block + 4, block + 4 + length);
    return bytes;
}

void AttachProfileBytes(PipeObj* object, const std::vector<uint8_t>& bytes)
{
    auto free = oxsdk::SuiteFunction(&OxSDK_UtilSuite::Free);
    // The upper bound leaves room for the length word: size + 4 still fits 32 bits.
    if (!free || bytes.empty() || bytes.size() > UINT32_MAX - 4)
        return;
    auto* block = static_cast<uint8_t*>(oxsdk::CallForValue(&OxSDK_UtilSuite::Malloc, nullptr, bytes.size() + 4));
    if (!block)
        return;
    const uint32_t size = uint32_t(bytes.size());
    std::memcpy(block, &size, 4);
    std::memcpy(block + 4, bytes.data(), bytes.size());
    // On success the object keeps the block, with free handed over to release it; on failure it is
    // still ours to free.
    if (oxsdk::CallForCode(&OxSDK_PipeObjSuite::SetAttachment, object, kProfileAttachment, static_cast<void*>(block),
                           AttachmentCopyFunction(nullptr), free) != kErrNone)
        free(block);
}

} // namespace layerdeck
