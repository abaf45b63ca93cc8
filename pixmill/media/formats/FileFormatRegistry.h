// The process-wide table of file-format descriptors and the lookups on it. The table
// holds pointers only: each descriptor belongs to the module that registered it. Its
// order is the order of every search, so the first match wins.
//
// No lock: formats are added and removed on the thread that starts or stops the engine,
// before requests run and after they end; in between the table is only read, except
// that the command-line runner's one script thread adds the formats of a device it loads
// late (DeviceLoader.h). A late device's formats go where a load of every device at
// start puts them (by the device's rank), so the search order does not depend on when a
// device came. A walk over the whole table (at from 0, count) loads every pending device
// first; a lookup by name loads the devices that claim the name, and every pending one
// when none does.
#pragma once

#include "sdk/OxSDK_FileFormat.h"

#include <cstddef>
#include <string>

class FileFormatRegistry {
public:
    // 255 usable slots; the last slot always stays null so the used part is null-ended.
    static constexpr size_t kSlotCount = 256;
    static constexpr size_t kMaxFormats = kSlotCount - 1;

    // The one table, holding the built-in formats (in their fixed order) on first use.
    static FileFormatRegistry& instance();

    // Same rules as OxSDK_PipeAddFileFormat / OxSDK_PipeRemoveFileFormat: 0 or -1.
    int add(FileFormatDescriptor* descriptor);
    int remove(FileFormatDescriptor* descriptor);

    size_t count() const;
    // The descriptor in a slot, null past the used part. at(0) begins a walk over the
    // table: every pending device loads first.
    FileFormatDescriptor* at(size_t index) const;
    // The same without loading anything: for walks that asked for their name first.
    FileFormatDescriptor* present(size_t index) const;
    // Slot of the format with this id (without case), or -1.
    int indexOfId(const wchar_t* id) const;
    FileFormatDescriptor* findById(const wchar_t* id) const;
    // Slot of this very descriptor, or -1.
    int indexOf(const FileFormatDescriptor* descriptor) const;

    // Empties the table and puts the built-in formats back, in their order. For tests and
    // for an engine restart in one process.
    void resetToBuiltIns();
    void clear();

private:
    FileFormatRegistry();

    FileFormatDescriptor* m_slots[kSlotCount] = {};
    // The rank of the device that added each slot's format (0: built in, INT_MAX: added
    // by no device).
    int m_ranks[kSlotCount] = {};
};

// Called on each format a pending device adds when it loads late, after the pipe start
// applied the start-up configuration that its formats missed; null for none.
void SetLateFormatFixup(void (*fixup)(FileFormatDescriptor& format));

// The lookups by name first load the pending devices that claim it, and every pending
// device when no format present answers to it: a format name or extension without its
// dot (FileFormatMatchesType), an extension with its dot (ExtensionListContains).
void FileFormatDemandType(const wchar_t* type);
void FileFormatDemandExtension(const wchar_t* extension);

// The built-in descriptors, in table order (Targa, BMP, PICT, PCX, Alias, PPM); a format
// whose code is not part of the build is left out. Null-ended. Each built-in format's
// source defines `FileFormatDescriptor* <Id>FormatDescriptor()` (BmpFormatDescriptor ...),
// answering its one static, writable descriptor; its row in FileFormatRegistry.cpp names
// that function.
FileFormatDescriptor* const* BuiltInFileFormats();

// ---- Descriptor facts ---------------------------------------------------------------

// read or readPath is set / write or writePath is set.
bool FileFormatCanRead(const FileFormatDescriptor& format);
bool FileFormatCanWrite(const FileFormatDescriptor& format);
// The MIME type, or null when the record is too short to carry one.
const wchar_t* FileFormatMimeOf(const FileFormatDescriptor& format);
// The info functions, null when the record is too short to carry them.
FileFormatInfoFn FileFormatInfoOf(const FileFormatDescriptor& format);
FileFormatInfoPathFn FileFormatInfoPathOf(const FileFormatDescriptor& format);
// The first item of the extension list (up to the first comma), e.g. ".pct".
std::wstring FileFormatFirstExtension(const FileFormatDescriptor& format);

// ---- Lookups --------------------------------------------------------------------------

// Splits the list at commas, skips empty items and compares each item with the whole
// text without case; blanks count. An item of 512 or more characters ends the search
// with false.
bool ExtensionListContains(const wchar_t* text, const wchar_t* list);
// The format's name equals type (without case) or its list contains "." + type.
bool FileFormatMatchesType(const FileFormatDescriptor& format, const wchar_t* type);

// These three ignore flags and leave out unchanged when nothing matches.
// Appends the default extension of the first format matching the type text.
void FileFormatDefaultExtension(const wchar_t* type, std::wstring& out);
// Assigns the MIME type of the first matching format that carries one.
void FileFormatMimeType(const wchar_t* type, std::wstring& out);
// Assigns the name of the first format whose list contains the extension (with its dot).
void FileFormatNameForExtension(const wchar_t* extension, std::wstring& out);

// ---- Probing --------------------------------------------------------------------------

// Probes the file at a virtual path with one format: through probe on a stream opened
// "rb", else through probePath on a native file acquired for "r". Answers the probe's
// code (0 with *score set when the file may be this format); a format without probe
// functions, or whose file does not open, answers 8 and is passed over.
int FileFormatProbeFile(PipeContext* context, const wchar_t* path, const FileFormatDescriptor& format, int* score);
// Detection: probes every readable format (no FileFormatNoRead) but the slot skipIndex
// (-1 for none) and answers the slot of the best one: the highest score, the earlier
// format on a tie, stopping at the first certain score. A probe that answers 0 but
// leaves its score below 0 is never picked. -1 when none claims the file.
int FileFormatDetect(PipeContext* context, const wchar_t* path, int skipIndex);
