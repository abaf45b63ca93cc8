// The faces the process can open: the system's scalable fonts and the font files the
// process added for itself. A private font lives in the process's font configuration
// only and dies with the process.
#pragma once

#include <functional>
#include <string>

namespace fonts {

// Calls back once per full face name of a scalable installed font (the family and style
// when a font has no full name), each name once without regard to case, in the order of
// that comparison.
void ListFaces(const std::function<void(const std::wstring&)>& callback);

// Adds a font file for this process. A metrics file may be named beside an outline file
// ("x.pfm|x.pfb"): the outline file is added and the metrics file attached when the
// font is opened; a metrics file alone has no outlines and is not added. A file the
// system configuration already lists is not added again. False when nothing was added.
bool AddPrivateFont(const std::string& resource);

// Lets the font configuration go (the library that uses fonts is unloaded); the next use
// starts it again.
void Shutdown();

} // namespace fonts
