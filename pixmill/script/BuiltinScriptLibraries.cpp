// The built-in script libraries: one row per library of the engine, in any order (runs
// add them in name order). A library's add function is declared beside its object.
#include "pixmill/script/ScriptLibrary.h"

#include "pixmill/script/MediaObject.h"
#include "pixmill/script/MediaPipeCmds.h"
#include "pixmill/script/objects/Crypto.h"
#include "pixmill/script/objects/File.h"
#include "pixmill/script/objects/FilePathObject.h"
#include "pixmill/script/objects/Global.h"
#include "pixmill/script/objects/HttpRequest.h"
#include "pixmill/script/objects/HttpResponse.h"
#include "pixmill/script/objects/LogFile.h"
#include "pixmill/script/objects/Metadata.h"
#include "pixmill/script/objects/MutexLibrary.h"
#include "pixmill/script/objects/System.h"

namespace {

constexpr uint32_t kDescriptorSize = sizeof(ScriptLibraryDescriptor);

// clang-format off
const ScriptLibraryDescriptor kBuiltinLibraries[] = {
    {kDescriptorSize, 1, 0, L"Global", AddGlobalLibrary},
    kFileSpecLibrary,
    kSystemLibrary,
    kMutexLibrary,
    kCryptoLibrary,
    {kDescriptorSize, 1, 0, L"Metadata", AddMetadataLibrary},
    {kDescriptorSize, 1, 0, L"Media", AddMediaLibrary},
    {kDescriptorSize, 1, 0, L"MediaPipeCmds", AddMediaPipeCmdsLibrary},
    {kDescriptorSize, 1, 0, L"File", AddFileLibrary},
    {kDescriptorSize, 1, 0, L"LogFile", AddLogFileLibrary},
    {kDescriptorSize, 1, 0, L"HttpRequest", AddHttpRequestLibrary},
    {kDescriptorSize, 1, 0, L"HttpResponse", AddHttpResponseLibrary},
    {0, 0, 0, nullptr, nullptr},
};
// clang-format on

} // namespace

const ScriptLibraryDescriptor* BuiltinScriptLibraries() { return kBuiltinLibraries; }
