// Ghostscript's version, asked of `gs -v` once per process while `local.ghostscript.version`
// is empty. The question runs beside the engine's start (it takes a good part of a second),
// and the first rendering collects the answer.
#pragma once

#include <string>

namespace shadeview {

// Starts `gs -v` unless the version is known; failures are logged and leave it unknown.
void StartVersionQuery(const std::wstring& program);
// Waits for a started query (at most 30 s) and stores the version it printed; nothing when
// none runs. Safe from several threads.
void CollectVersion();
// Ends a query still running (its child is killed and reaped).
void DropVersionQuery();

} // namespace shadeview
