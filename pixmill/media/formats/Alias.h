// The built-in Alias format: run-length pixel files of 8-bit grey or 24-bit colour.
#pragma once

#include "sdk/OxSDK_FileFormat.h"

// The format's one descriptor (id and name "Alias").
FileFormatDescriptor* AliasFormatDescriptor();

int AliasRead(PipeContext* context, PiffHandle* file);
// Writes the first raster of the target as grey or RGB; reads "rtype".
int AliasWrite(PipeContext* context, PiffHandle* file);
// Claims a file whose first row's packets add up to its width exactly (score 1).
int AliasProbe(PipeContext* context, PiffHandle* file, int* score);
int AliasInfo(PipeContext* context, PiffHandle* file, StringDict* out);
// Saving only: "RType".
int AliasDeclare(PipeContext* context, bool reading);
