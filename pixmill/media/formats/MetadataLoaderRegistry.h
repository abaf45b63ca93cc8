// The process-wide registry of metadata loaders: for each metadata kind ("XMP", "Exif"
// ...) the loader records of that kind by file-format name. Kinds and format names
// compare without regard to case. Devices fill it while they load and empty it while they
// unload, on the thread that starts or stops the engine; requests only read it, so it
// takes no lock.
#pragma once

#include "pixmill/foundation/TextUtil.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_MetadataLoader.h"

#include <cstddef>
#include <map>
#include <string>
#include <utility>

// The loaders of one kind, by format name.
using MetadataFormatMap = std::map<std::wstring, MetadataLoaderRecord*, CuNoCaseLess>;
// Kinds that have at least one loader.
using MetadataKindMap = std::map<std::wstring, MetadataFormatMap, CuNoCaseLess>;

// The registry itself; the functions below are its whole interface for other code.
MetadataKindMap& MetadataLoaderKinds();

// Files the record under its format name in kindMap, unless a record of equal or higher
// version is already filed there.
void MetadataLoaderInsert(MetadataFormatMap& kindMap, MetadataLoaderRecord* record);

// The kind's format map, created empty when the kind is new; second is true when created.
std::pair<MetadataFormatMap*, bool> MetadataKindEntry(const wchar_t* kind);

// Files the record under its kind and format name. 13 for a null record, kind or format
// name; 49 for a record smaller than this interface's record, whose later fields would
// be read past its end.
ErrorCode MetadataLoaderRegister(MetadataLoaderRecord* record);

// Removes every entry of the record's kind that holds this very record and the kind when
// it is left empty. A kind that is not registered changes nothing. 13 for a null record.
ErrorCode MetadataLoaderUnregister(MetadataLoaderRecord* record);

// The record for the pair, or null (also for a null or empty format name).
MetadataLoaderRecord* MetadataLoaderFind(const wchar_t* kind, const wchar_t* formatName);

bool MetadataLoaderExists(const wchar_t* kind);

// Kinds in the registry's order (case-insensitive name order); null past the end.
size_t MetadataLoaderKindCount();
const wchar_t* MetadataLoaderKindAt(size_t index);
