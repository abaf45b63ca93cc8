// Files written under a temporary name beside their target and renamed onto it once
// complete. The writer holds a kernel lock on the file as long as it has it open, and the
// kernel drops the lock when the writer dies: so a sweep tells the partial file of a
// writer that was killed from one that is being written right now, by another process
// too. The name is "." + the target's name + ".partial-" + six characters: hidden, and
// never the name of a cache file (those begin with a digit).
#pragma once

#include <string>
#include <vector>

namespace oxsdk {

// A new partial file beside target, open for reading and writing and locked; its path in
// *path. -1 with errno set when none can be made.
int CreatePartialFile(const std::string& target, std::string* path);

bool IsPartialFileName(const std::string& name);

// The partial file name in the open folder, removed when no living writer holds it.
bool RemoveAbandonedPartialFile(int folder, const std::string& name);

// Every partial file in folder and the folders below it (depth levels of them) that no
// living writer holds, removed; the paths removed.
std::vector<std::string> RemoveAbandonedPartialFiles(const std::string& folder, int depth);

} // namespace oxsdk
