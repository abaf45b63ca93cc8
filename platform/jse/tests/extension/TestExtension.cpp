// A script extension for the link tests: it reaches the engine only through the host
// table behind the link, the way every real extension must, and adds one function.
#include "sdk/OxSDK_ScriptHost.h"

namespace {

// probeSum(a, b): a + b, read and made through the table; a missing b is an error.
jseVariable ProbeSum(jseContext cx, unsigned argc, jseVariable* argv) {
  const ScriptHostTable* host = jseHostTableOf(cx);
  if (argc < 2) {
    host->jseLibErrorPrintf(cx, L"probeSum needs %d numbers", 2);
    return nullptr;
  }
  jseVariable result = host->jseCreateVariable(cx, jseTypeNumber);
  host->jsePutNumber(cx, result, host->jseGetNumber(cx, argv[0]) + host->jseGetNumber(cx, argv[1]));
  return result;
}

const jseFunctionDescription kTable[] = {
    {L"probeSum", {ProbeSum}, 0, 2, 7, 0x62},
    {nullptr, {nullptr}, 0, 0, 0, 0},
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int jseExtensionVer() { return 440; }

__attribute__((visibility("default"))) int jseLoadExtension(jseContext cx) {
  const ScriptHostTable* host = jseHostTableOf(cx);
  if (!host || host->size != jseHostTableSize || host->version < jseHostTableVersion) return 0;
  return host->jseAddLibrary(cx, nullptr, kTable, nullptr, nullptr, nullptr);
}

}  // extern "C"
