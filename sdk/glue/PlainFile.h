// Reading back what a confined program wrote. Its output and private folders are its to
// fill, and it may leave a link there to a file it could not read itself (the host, which
// runs unconfined, would read it on its behalf), a pipe whose reading never ends, or a
// folder. So the host opens what it reads there without following links: the folder
// first, each name below it relative to the one before, and the file must be a regular
// file of that folder alone (one name).
#pragma once

#include <cstddef>
#include <string>

namespace oxsdk {

// Opens relative (a name, or names joined by '/') below folder for reading. The folder
// itself is the host's own and is followed. A descriptor (close-on-exec), or -1 with
// errno ENOENT when nothing is there and another errno when what is there is no plain
// file (ELOOP for a link, EINVAL for any other kind or a second name).
int OpenPlainFile(const std::string& folder, const std::string& relative);
// The same for a path: its folder is what comes before the last '/'.
int OpenPlainFile(const std::string& path);

// Whether path names a plain file, for a file the engine loads by name afterwards: the
// program that wrote it has ended, so nothing swaps the name between. errno as above.
bool IsPlainFile(const std::string& path);

// As IsPlainFile, and a log line naming the program when something is there but is no
// plain file: its output is then not read. errno as IsPlainFile leaves it.
bool IsPlainOutput(const std::string& path, const wchar_t* program);

// At most most bytes of the plain file at path into *bytes; false when it is none (errno
// as above) or cannot be read.
bool ReadPlainFile(const std::string& path, size_t most, std::string* bytes);

} // namespace oxsdk
