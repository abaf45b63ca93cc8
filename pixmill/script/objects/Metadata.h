// The Metadata script library: a script reads the Exif, IPTC and XMP metadata of an image
// file as XML text through the metadata loaders, and writes a copy of the file with new
// metadata through the "metadata" suite of the metadata device.
//
//   var m = new Metadata("photo.jpg");
//   var xmp = m.load("XMP");
//   m.save(name: "copy.jpg", xmp: xmp);
#pragma once

#include "platform/jse/jse.h"

#include <string>

struct ScriptContext;

// The record behind a Metadata object.
struct MetadataObjectData {
    std::wstring filePath;      // as the script passed it, for messages
    std::wstring fileType;      // the file-format name
    std::wstring qualifiedPath; // filePath with the default specifier "read": every access uses it
};

// The library's add function: hands the Metadata class table to the run's link.
int AddMetadataLibrary(jseContext link, ScriptContext* context);
