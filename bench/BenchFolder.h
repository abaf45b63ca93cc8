// The folder a benchmark measures on: its own variable names the disk (default $TMPDIR
// or /tmp), so a run can compare disks without touching the tests' temp root.
#pragma once

#include "pixmill/foundation/tests/support/TempFolder.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace BenchSupport {

// The shared temp folder is made under TMPDIR, so TMPDIR names the chosen disk while it
// is made and is put back after, leaving the tools the benchmark runs as they were.
inline TestSupport::TempFolder TempFolderUnder(const char* variable, const std::string& prefix)
{
    const char* chosen = std::getenv(variable);
    if (!chosen || !*chosen)
        return TestSupport::TempFolder(prefix);
    struct RestoreTmpDir {
        std::optional<std::string> saved;
        ~RestoreTmpDir()
        {
            if (saved)
                setenv("TMPDIR", saved->c_str(), 1);
            else
                unsetenv("TMPDIR");
        }
    };
    const char* previous = std::getenv("TMPDIR");
    RestoreTmpDir restore{previous ? std::optional<std::string>(previous) : std::nullopt};
    setenv("TMPDIR", chosen, 1);
    return TestSupport::TempFolder(prefix);
}

} // namespace BenchSupport
