// The confinement an outside program runs under: a Landlock ruleset made in the parent and
// applied by the child between fork and exec, and a network namespace of its own where the
// kernel lets this process make one. A document is hostile input, so the program reads
// only the system's shared read-only files, its own installation and what its caller
// names, writes only where its caller says, and connects to no TCP port.
#pragma once

#include <string>
#include <vector>

namespace Util::confinement {

// The Landlock ABI version this kernel offers; 0 when it offers none (or it is disabled).
int LandlockAbi();

// What one program may touch, as native paths (folders with everything under them, or
// single files). Paths that do not exist are left out.
struct Grants {
    std::vector<std::string> execute; // read and run
    std::vector<std::string> read;
    std::vector<std::string> write; // read, write, create, rename and remove under
};

// The system's shared read-only data every program here needs: its libraries, fonts,
// locales, the loader's cache, and the few devices and kernel files they read.
Grants SystemGrants();

// A ruleset descriptor (close-on-exec) handling every file and TCP right the kernel knows
// and granting those of the grants; -1 with *error set when the kernel refuses one.
int MakeRuleset(const Grants& grants, std::string* error);

// In the child before it restricts itself: read access to its own folder in /proc (the
// parent cannot name it). Only system calls, as a child of a threaded process must.
bool GrantOwnProcFolder(int ruleset);

} // namespace Util::confinement
