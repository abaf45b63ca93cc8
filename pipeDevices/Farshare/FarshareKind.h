// The file-system kind "Farshare" ("farshare"): a copy of the engine's VirtualNative
// record whose path operations turn URLs into cache entries (RemoteFile.h); reads,
// writes and seeks on an open handle stay VirtualNative's, since an open remote file is
// its open cache file.
#pragma once

namespace farshare {

// At load: registers the kind when the engine has VirtualNative, and makes the
// "_FarshareCache_" mount on the Cache kind.
void RegisterKind();
// At unload.
void RemoveKind();

} // namespace farshare
