// The built-in script libraries: one row per library of the engine, in any order (runs
// add them in name order). A library's add function is declared beside its object.
#include "pixmill/script/ScriptLibrary.h"

#include "pixmill/script/objects/File.h"
#include "pixmill/script/objects/Global.h"
#include "pixmill/script/objects/LogFile.h"

namespace {

constexpr uint32_t kDescriptorSize = sizeof(ScriptLibraryDescriptor);

// clang-format off
const ScriptLibraryDescriptor kBuiltinLibraries[] = {
    {kDescriptorSize, 1, 0, L"Global", AddGlobalLibrary},
    {kDescriptorSize, 1, 0, L"File", AddFileLibrary},
    {kDescriptorSize, 1, 0, L"LogFile", AddLogFileLibrary},
    {0, 0, 0, nullptr, nullptr},
};
// clang-format on

} // namespace

const ScriptLibraryDescriptor* BuiltinScriptLibraries() { return kBuiltinLibraries; }
