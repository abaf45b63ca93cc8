// The suite "MetadataLoader": the registry of metadata loaders that devices add. Every
// slot meets the plug-in through the edge helpers: a thrown integer is the result,
// anything else 48, and slots without a code answer their neutral value.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/devicehost/DeviceLoader.h"
#include "pixmill/media/formats/MetadataLoaderRegistry.h"

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;

int LoaderRegister(MetadataLoaderRecord* record)
{
    NoteDeviceEffect(L"a metadata loader");
    return GuardErrorCode([&] { return static_cast<int>(MetadataLoaderRegister(record)); });
}

int LoaderUnregister(MetadataLoaderRecord* record)
{
    return GuardErrorCode([&] { return static_cast<int>(MetadataLoaderUnregister(record)); });
}

MetadataLoaderRecord* LoaderFind(const wchar_t* kind, const wchar_t* formatName)
{
    return GuardValue<MetadataLoaderRecord*>(nullptr, [&] { return MetadataLoaderFind(kind, formatName); });
}

int LoaderKindCount()
{
    return GuardValue(0, [&] { return static_cast<int>(MetadataLoaderKindCount()); });
}

const wchar_t* LoaderKindAt(unsigned index)
{
    return GuardValue<const wchar_t*>(nullptr, [&] { return MetadataLoaderKindAt(index); });
}

int LoaderHasKind(const wchar_t* kind)
{
    return GuardValue(0, [&] { return kind && MetadataLoaderExists(kind) ? 1 : 0; });
}

// clang-format off
const OxSDK_MetadataLoaderSuite kMetadataLoaderSuite = {
    {3, {0, 0, 0}, L"MetadataLoader"},
    LoaderRegister, LoaderUnregister, LoaderFind, LoaderKindCount, LoaderKindAt, LoaderHasKind,
};
// clang-format on

} // namespace

const OxSDK_MetadataLoaderSuite& MetadataLoaderSuite() { return kMetadataLoaderSuite; }
