// The "*.properties" text format: comment lines that label, type and explain the next
// value, "[root]" lines that switch the table key lines go to, an optional "%arch(...)"
// filter in front of a key line, and key lines that set ("="), append ("+=") or
// prepend ("-=") a value. Problems with one line are logged and never end a file.
#pragma once

#include "pixmill/foundation/props/PropertyTable.h"

#include <string>

namespace Util {
class StreamBuffer;
}

namespace Props {

// Applies every line of input to target (null: key lines are ignored until a root
// line names a table). root holds the roots that "[name]" lines switch to; a root
// entry named after the file's base name becomes the first target. Raises only what
// reading the stream raises.
void ParseStream(PropertyTable* target, Util::StreamBuffer* input, PropertyTable* root, const wchar_t* filePath,
                 bool isUserFile);

// One key line; comment is the block of comment lines before it (may be null).
void ApplyLine(PropertyTable* target, const std::wstring& line, const wchar_t* comment, const wchar_t* filePath,
               bool allowUpdate, bool isUserFile);

// The set operation of a key line.
void SetFromFile(PropertyTable* target, const wchar_t* key, const wchar_t* value, const wchar_t* comment,
                 bool allowUpdate, bool isUserFile);

// Fills label, type and help of a new value record from "LABEL:", "TYPE:" and "HELP:"
// lines of a comment block (each line ending in "\n").
void ParseComment(const wchar_t* comment, PropertyValue* record);

} // namespace Props
