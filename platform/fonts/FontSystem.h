// Inside the fonts library only: the process's font configuration behind one lock, and
// the metrics files attached to private outline files.
#pragma once

#include <fontconfig/fontconfig.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace fonts::detail {

// fontconfig's configuration is changed by private fonts while other threads match
// faces; every use of it holds this lock.
std::mutex& ConfigLock();
// The current configuration, initialised on first use; null when fontconfig fails.
// Called with ConfigLock held.
FcConfig* Config();
// The metrics file to attach when the outline file is opened; empty when none. Called
// with ConfigLock held.
std::string AttachedMetrics(const std::string& outlineFile);

// Counts the changes of the configuration (private fonts added, the configuration let
// go), so that what was found in it before can be told apart. Called with ConfigLock held.
uint64_t& ConfigGeneration();

std::string Utf8(const std::wstring& text);
std::wstring Wide(const char* utf8);

} // namespace fonts::detail
