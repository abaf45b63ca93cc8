// A script extension for the link tests: it checks the host table the way real
// extensions do and refuses a host whose table it does not know.
#include <cstdint>

#include "platform/jse/jse.h"

extern "C" {

__attribute__((visibility("default"))) int jseExtensionVer() { return 440; }

__attribute__((visibility("default"))) int jseLoadExtension(jseContext cx) {
  if (!cx) return 0;
  // The context's first word leads to a word that points at the host table.
  const uint32_t* table = **reinterpret_cast<const uint32_t* const* const*>(cx);
  return table[0] == 824 && table[1] >= 440 ? 1 : 0;
}

}  // extern "C"
