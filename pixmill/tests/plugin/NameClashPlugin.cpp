// A plug-in that owns a helper named and typed exactly like an engine internal (the
// PackBits size function). Built hidden like every device; a second build makes the
// helper visible, as a plug-in built elsewhere without that default would, so only the
// engine's own hiding keeps the helper from being replaced.
#ifdef NAME_CLASH_HELPER_VISIBLE
#define NAME_CLASH_HELPER __attribute__((visibility("default"), noinline))
#else
#define NAME_CLASH_HELPER __attribute__((noinline))
#endif

// An answer the engine's function never gives.
NAME_CLASH_HELPER int PackbitsMaxSize(int n);
NAME_CLASH_HELPER int PackbitsMaxSize(int n) { return -n; }

extern "C" __attribute__((visibility("default"))) int NameClashProbe(int n) { return PackbitsMaxSize(n); }
