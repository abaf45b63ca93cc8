// The "load" and "save" pipe commands: moving pipe objects between files and the engine
// through the file-format registry. The Pipe suite's load and save slots and the
// script library's file information run the same functions.
#pragma once

#include "pixmill/foundation/TextUtil.h"
#include "sdk/OxSDK_FileFormat.h"
#include "sdk/OxSDK_Lists.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>
#include <set>
#include <string>

class Raster;

// Declare callbacks of the two commands: the command's own table, then the parameters of
// the formats that "Type" names.
int DeclareLoadParams(uint16_t subIndex, PipeContext* context);
int DeclareSaveParams(uint16_t subIndex, PipeContext* context);
// Calls the declare function of every format (whatever its flags) that the non-empty
// "Type" names, by name or by extension; results are ignored.
void FileFormatDeclareParams(PipeContext* context, bool reading);
// The names of every parameter any registered format declares for reading or writing: a
// load or save without a type passes them on to the format it picks.
std::set<std::wstring, CuNoCaseLess> FileFormatParameterNames();

// What the load's format choice applies to each chosen format.
typedef int (*LoadOperation)(PipeContext* context, const wchar_t* name, int formatIndex, void* extra);

int ExecuteLoad(uint16_t subIndex, PipeContext* context);
// Chooses formats for the file "Name" (by "Type", by extension, then by detection when
// "Detect" is set) and applies the operation to them until one succeeds.
int LoadIntoContext(PipeContext* context, LoadOperation operation, void* extra);
// Reads the file with one format (extra unused).
int LoadWithFormat(PipeContext* context, const wchar_t* name, int formatIndex, void* extra);
// Fills the dictionary (extra, a StringDict*) with one format's facts about the file and
// its "Type"; 8 when the format has no info functions, so the next one is tried.
int FileInfoWithFormat(PipeContext* context, const wchar_t* name, int formatIndex, void* extra);
// After a load: runs the metadata loaders registered under the format's name when
// "LoadMetadata" is set and attaches their XML texts to the target by kind. Failures are
// stored in the context as -1 and never fail the load.
void LoadFormatMetadata(const FileFormatDescriptor* format, const wchar_t* name, PipeContext* context);

int ExecuteSave(uint16_t subIndex, PipeContext* context);
// A copy of the context whose target, when it is Media, is collapsed by the collapse
// command for a format with these flags. Null when memory is short; a failing collapse
// leaves its code and message in the copy's error. The caller frees the copy's target and
// the copy.
PipeContext* CollapseForSave(PipeContext* context, Raster* firstRaster, uint16_t formatFlags);
