// Ghostscript's version, asked of `gs -v` at most once per load while
// `local.ghostscript.version` is empty. Only a rendering needs it, so the question waits for
// the first one: runners and workers that read no PostScript or PDF never start gs for it.
// The answer is kept in temp:/ghostscript-version beside the program file's path, size,
// change time and identity, so later processes of the installation take it from there and
// only a changed or another program is asked again.
#pragma once

namespace shadeview {

// Unless the version is known or was asked for since the load, takes the kept answer for
// this program file or runs `gs -v` (the program of
// `paths.ghostscript.execpath`), waits for it at most 30 s and stores the version it printed;
// failures are logged and leave it unknown. Safe from several threads: one asks while the
// others wait for its answer.
void CollectVersion();
// Forgets the question (the device's unload), so the next load asks again when the version
// is still unknown.
void DropVersionQuery();

} // namespace shadeview
