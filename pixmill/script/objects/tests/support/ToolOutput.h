// What the system's own tools say, for checking the script objects against them.
#pragma once

#include <string>

namespace objecttest {

// Standard output of a shell command, its trailing line ends removed; the command must
// succeed (a failure is a test failure).
std::string ShellOutput(const std::string& command);

// The bytes of a file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

} // namespace objecttest
