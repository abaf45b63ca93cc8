// Where the engine keeps its files on Linux when no property names a folder: data
// (media, scripts, results, logs, caches) under one per-user data root, temporary
// files in a private folder under $TMPDIR, fonts and colour profiles in the system's
// shared folders. Nothing else is written by default.
#pragma once

#include <string>

namespace Props {

// $XDG_DATA_HOME/velumi when that variable holds an absolute path, else
// $HOME/.local/share/velumi (HOME from the password database when unset). Only the
// text: nothing is created.
std::wstring DataRoot();
// A folder below the data root.
std::wstring DataFolder(const wchar_t* name);

// $TMPDIR (else /tmp) joined with "velumi-<uid>". Only the text.
std::wstring PrivateTempFolder();

// Creates the folder with mode 0700 when it is missing; an existing one must be a real
// folder (not a link) owned by this user, else Util::BaseException
// "Temporary folder %ls is not a folder of this user" is raised. Its parents must exist.
void EnsurePrivateFolder(const std::wstring& folder);

// This machine's name: gethostname, else "localhost".
std::wstring HostName();

inline constexpr const wchar_t* kSystemFontsFolder = L"/usr/share/fonts";
inline constexpr const wchar_t* kSystemColorProfilesFolder = L"/usr/share/color/icc";

} // namespace Props
