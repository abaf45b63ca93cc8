// jse_start_cache PATH: writes the engine's start cache to PATH (the build puts it beside
// the programs and the engine library). Exits 0 when written, 1 otherwise.
#include "platform/jse/jse.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: jse_start_cache PATH\n");
    return 1;
  }
  if (!jseWriteStartCache(argv[1])) {
    std::fprintf(stderr, "jse_start_cache: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
