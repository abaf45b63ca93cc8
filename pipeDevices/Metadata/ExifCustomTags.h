// The rows of the tag table with forms of their own: Copyright's photographer and editor
// parts, the GPS version digits, the components configuration bytes, the user comment
// with its character code and the Windows text tags in UTF-16.
#pragma once

#include "pipeDevices/Metadata/ExifTags.h"

namespace exif {

void CopyrightToXml(XmlDocument* doc, const uint8_t* value, uint16_t type, uint32_t count, bool bigEndian);
void CopyrightFromXml(XmlDocument* doc, uint16_t type, const ExifTagInfo& row, TiffDirWriter& writer);
void GpsVersionToXml(XmlDocument* doc, const uint8_t* value, uint16_t type, uint32_t count, bool bigEndian);
void GpsVersionFromXml(XmlDocument* doc, uint16_t type, const ExifTagInfo& row, TiffDirWriter& writer);
void ComponentsToXml(XmlDocument* doc, const uint8_t* value, uint16_t type, uint32_t count, bool bigEndian);
void UserCommentToXml(XmlDocument* doc, const uint8_t* value, uint16_t type, uint32_t count, bool bigEndian);
void UserCommentFromXml(XmlDocument* doc, uint16_t type, const ExifTagInfo& row, TiffDirWriter& writer);
void WindowsTextToXml(XmlDocument* doc, const uint8_t* value, uint16_t type, uint32_t count, bool bigEndian);
void WindowsTextFromXml(XmlDocument* doc, uint16_t type, const ExifTagInfo& row, TiffDirWriter& writer);

} // namespace exif
