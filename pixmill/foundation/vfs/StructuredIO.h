// Structured reads and writes on an open virtual file: arrays of 1- to 4-byte items in
// either byte order, records described by field-layout strings, and a small reader of
// single values. The layouts are shared with every format plug-in.
//
// A 3-byte item lives in memory as a 4-byte element: its three bytes in little-endian
// order, then a fill byte. With swap set the file holds big-endian values.
//
// Field-layout strings: one character per field; "1", "b" or code 1 is one byte, "2",
// "w" or code 2 two bytes, "4", "d" or code 4 four bytes, any other character repeats
// the previous width. In the record each field starts at the next multiple of its
// width (the natural layout of the matching C struct); in the file fields follow each
// other without padding.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_FileSys.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VirtualFileSystem {

// Number of whole items read; a pushed-back byte of the handle comes first.
size_t readItems(void* buffer, int32_t itemSize, size_t count, PiffHandle* handle, bool swap, uint8_t fill);
// Number of whole items written; any pushed-back byte is dropped first.
size_t writeItems(const void* buffer, int32_t itemSize, size_t count, PiffHandle* handle, bool swap);
// The little-endian writer (size 3 takes the first three bytes of each 4-byte element).
size_t write(const void* buffer, size_t itemSize, size_t count, PiffHandle* handle);

// 0, or 4 at the first field not read whole.
ErrorCode readStruct(void* record, const wchar_t* layout, PiffHandle* handle, bool swap);
// 0, or 5 at the first field not written whole.
ErrorCode writeStruct(const void* record, const wchar_t* layout, PiffHandle* handle, bool swap);

// One field of a layout: its offset in the record and its width.
struct LayoutField {
    size_t offset;
    int32_t width;
};
// The fields of a layout and, in recordSize, the record's size (end of the last field).
std::vector<LayoutField> layoutFields(const wchar_t* layout, size_t* recordSize = nullptr);

// Format characters (8-bit, compared lower-cased): "1"/"b" a byte, "2"/"w" a 2-byte
// value, "4"/"d" a 4-byte value, "s" a NUL-terminated byte string; every other
// character consumes its pointer and reads nothing. 2- and 4-byte values swap when bit
// 0 of the handle's byte-order word is set. 0, 4 for a short value, 69 for a byte or
// string that cannot be read.
ErrorCode readValues(PiffHandle* handle, const char* format, ...);

} // namespace VirtualFileSystem
