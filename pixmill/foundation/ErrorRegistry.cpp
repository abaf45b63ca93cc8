/*
 * Maps error codes to texts. The upper 16 bits of a code are its class and the lower 16 its
 * number; class 0 is the built-in table, and higher classes index a shared list of registered
 * tables. Adding a table returns its class as a base code with number 0, to which the owner's
 * numbers are added. Classes can also be reserved ahead and handed out later, in a given order, to
 * tables as they are added.
 */
#include "pixmill/foundation/ErrorRegistry.h"

#include <cstddef>
#include <cwchar>
#include <vector>

namespace {

// Rows are searched one by one, so gaps are harmless: 40 has no row and gets the fallback text.
// The end is marked by the null text, not by code 0, which is a real entry.
const ErrorTableEntry kEngineErrors[] = {
    {0, L"No Error"},
    {1, L"Insufficient Memory"},
    {2, L"File Not Found"},
    {3, L"Can't Open File"},
    {4, L"File Too Short"},
    {5, L"Disk Full"},
    {6, L"File Mangled or Reader Failed"},
    {7, L"File Type Wrong"},
    {8, L"Format contains unsupported features"},
    {9, L"Filename not specified"},
    {10, L"No format found for file"},
    {11, L"Frames Different Size"},
    {12, L"Color Map Too Big"},
    {13, L"Parameter Bad"},
    {14, L"Parameter Missing"},
    {15, L"Wrong Raster Type"},
    {16, L"Object Not Found"},
    {17, L"Command Not Found"},
    {18, L"File is not PIFF"},
    {19, L"PIFF hunk not found"},
    {20, L"File function not supported"},
    {21, L"No media for function"},
    {22, L"Objects are different types"},
    {23, L"Objects are different dimensions"},
    {24, L"Objects have different palettes"},
    {25, L"Objects have different contents"},
    {26, L"Object already 'got' by someone"},
    {27, L"Selection doesn't match object"},
    {28, L"No such gun in this raster"},
    {29, L"Interface not available"},
    {30, L"A newer interface is already present"},
    {31, L"Cannot use tubes"},
    {32, L"Cannot be used in tubes"},
    {33, L"Tube not found"},
    {34, L"Parameters clash"},
    {35, L"File Already Exists"},
    {36, L"Parameter exceeds maximum size"},
    {37, L"A name string was too long"},
    {38, L"Too many parameters defined for this command"},
    {39, L"Format unsupported - adjustment layer found"},
    {41, L"No appropriate file system was found"},
    {42, L"You cannot use '..' in file paths"},
    {43, L"Object was the wrong type"},
    {44, L"Segment out of bounds"},
    {45, L"String not ascii"},
    {46, L"Bad cast"},
    {47, L"Parameter name is missing"},
    {48, L"unknown exception"},
    {49, L"Structure size for parameter smaller than expected"},
    {50, L"An attempt was made to write to or change a read-only filesystem"},
    {51, L"A reference was made to an undefined filesystem"},
    {52, L"The attempted operation does not allow mixing RGB and CMYK image colorspaces"},
    {53, L"The attempted operation is not supported on CMYK images"},
    {54, L"The Color Management Plugin is not installed"},
    {55, L"An attempt was made to set a value or attribute with no open node"},
    {56, L"An XML document node found with no name"},
    {57, L"The XML node or attribute name is not legal."},
    {58, L"The requested XML node does not exist."},
    {59, L"The XML document could not be parsed."},
    {60, L"The XML document format is invalid."},
    {61, L"Type/ext matched multiple formats (ambiguous)"},
    {62, L"Attempt to rename across file systems"},
    {63, L"Failed to acquire lock. Retry"},
    {64, L"Lock file timeout"},
    {65, L"Cannot connect to service (service not available?)"},
    {66, L"Unknown compression method used/requested"},
    {67, L"Delete failed (object busy?)"},
    {68, L"Paramenter bad or missing in properties file - check logs for details"},
    {69, L"Other error - check logs for details"},
    {70, L"Raster larger than the pixel limit (global.MaxRasterPixels)"},
    {71, L"Raster memory limit reached (local.MaxRasterMemory)"},
    {72, L"Time limit reached"},
    {0, nullptr},
};

// Slot i is class i + 1; a removed table leaves a null slot so later classes keep their numbers.
// Devices register and remove tables on the thread that loads them, before requests run.
// Never destroyed: devices unloaded from static destructors at exit still remove their tables.
std::vector<const ErrorTableEntry*>& registry()
{
    static auto& tables = *new std::vector<const ErrorTableEntry*>();
    return tables;
}

const wchar_t* lookup(const ErrorTableEntry* table, unsigned number)
{
    // A table must end in a row with null text, or the search runs past it. Only the low 16 bits
    // of a row's code count, so rows may carry class bits.
    for (const ErrorTableEntry* row = table; row->text; ++row) {
        if ((row->code & 0xFFFF) == number)
            return row->text;
    }
    return nullptr;
}

} // namespace

const wchar_t* CuGetErrorText(ErrorCode code)
{
    // For example, 0x20005 is number 5 of class 2, found in slot 1.
    unsigned number = code & 0xFFFF;
    unsigned errorClass = code >> 16;
    const wchar_t* text = nullptr;
    if (errorClass == 0) {
        text = lookup(kEngineErrors, number);
    } else {
        const auto& tables = registry();
        if (errorClass <= tables.size() && tables[errorClass - 1])
            text = lookup(tables[errorClass - 1], number);
    }
    if (text)
        return text;
    // One buffer per thread: the returned text lasts until the next unknown code is looked up on
    // the same thread.
    thread_local wchar_t fallback[128];
    // Both parts print in hexadecimal: 0x5000A without a table reads "Class: 5 Code:a".
    swprintf(fallback, 128, L"Unknown error - Class: %x Code:%x", errorClass, number);
    return fallback;
}

namespace {

// Stands in a class kept for a device that loads later (no rows).
const ErrorTableEntry kReservedTable[] = {{0, nullptr}};

// Base codes still waiting for a table, taken from the front.
std::vector<ErrorCode>& reservedToFill()
{
    static auto& classes = *new std::vector<ErrorCode>();
    return classes;
}

} // namespace

// The placeholder makes the slot non-null, so neither another reservation nor an ordinary addition
// takes it as free, while a text lookup finds no rows in it.
ErrorCode ReserveErrorClass()
{
    auto& tables = registry();
    for (size_t i = 0; i < tables.size(); ++i) {
        if (!tables[i]) {
            tables[i] = kReservedTable;
            return static_cast<ErrorCode>(i + 1) << 16;
        }
    }
    tables.push_back(kReservedTable);
    // The size after the push is the new class number: the first table ever gets 0x10000.
    return static_cast<ErrorCode>(tables.size()) << 16;
}

// Replaces whatever was still waiting. The order matters, as each added table takes the first
// entry that is still open.
void FillReservedErrorClasses(const std::vector<ErrorCode>& classes) { reservedToFill() = classes; }

ErrorCode OxSDK_PipeAddErrorTable(const ErrorTableEntry* table)
{
    auto& tables = registry();
    auto& reserved = reservedToFill();
    // Entries whose slot no longer holds the placeholder are dropped, and the next one is tried.
    while (!reserved.empty()) {
        const size_t slot = (reserved.front() >> 16) - 1;
        // Copied before the erase, which removes the element it comes from.
        const ErrorCode base = reserved.front();
        reserved.erase(reserved.begin());
        if (slot < tables.size() && tables[slot] == kReservedTable) {
            tables[slot] = table;
            return base;
        }
    }
    // The scan covers the whole list before a free slot is used, so a table already present keeps
    // its class. With slots {A, null, B}, adding B answers 0x30000, and adding C fills the gap and
    // answers 0x20000.
    std::ptrdiff_t firstFree = -1;
    for (size_t i = 0; i < tables.size(); ++i) {
        if (tables[i] == table)
            return static_cast<ErrorCode>(i + 1) << 16;
        if (!tables[i] && firstFree < 0)
            firstFree = static_cast<std::ptrdiff_t>(i);
    }
    if (firstFree >= 0) {
        tables[firstFree] = table;
        return static_cast<ErrorCode>(firstFree + 1) << 16;
    }
    tables.push_back(table);
    return static_cast<ErrorCode>(tables.size()) << 16;
}

// Tables are told apart by address. The list keeps the pointer, so a table must stay in memory
// until it is removed here. An unknown table changes nothing, and the answer is 0 either way.
ErrorCode OxSDK_PipeRemoveErrorTable(const ErrorTableEntry* table)
{
    for (auto& slot : registry()) {
        if (slot == table) {
            slot = nullptr;
            break;
        }
    }
    return 0;
}
