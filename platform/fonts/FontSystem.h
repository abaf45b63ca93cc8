// Inside the fonts library only: the process's font configuration behind one lock, and
// the metrics files attached to private outline files.
#pragma once

#include <fontconfig/fontconfig.h>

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

std::string Utf8(const std::wstring& text);
std::wstring Wide(const char* utf8);

} // namespace fonts::detail
