// Item arrays, field layouts and the value reader over an open virtual file.
#include "pixmill/foundation/vfs/StructuredIO.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>

namespace VirtualFileSystem {

namespace {

// Reverses each item of size bytes in place.
void ReverseItems(uint8_t* bytes, size_t size, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        std::reverse(bytes + i * size, bytes + (i + 1) * size);
}

// 3-byte items read packed become 4-byte elements; the last item goes first so the
// expansion never overwrites bytes not yet moved.
void ExpandTriples(uint8_t* bytes, size_t count, bool swap, uint8_t fill)
{
    for (size_t i = count; i-- > 0;) {
        // All three bytes are copied out first because element and source overlap. With swap, 01
        // 02 03 becomes 03 02 01 and then fill.
        uint8_t b0 = bytes[3 * i], b1 = bytes[3 * i + 1], b2 = bytes[3 * i + 2];
        uint8_t* element = bytes + 4 * i;
        element[0] = swap ? b2 : b0;
        element[1] = b1;
        element[2] = swap ? b0 : b2;
        element[3] = fill;
    }
}

// Items of 3 bytes lie in 4-byte elements in memory but are packed in the file: item 2 is taken
// from byte 8 and the fourth byte of each element is not written. Each item is copied before it is
// reversed, so the caller's buffer stays as it was.
size_t WriteOneAtATime(const uint8_t* bytes, int32_t itemSize, size_t count, PiffHandle* handle, bool swap)
{
    size_t stride = itemSize == 3 ? 4 : static_cast<size_t>(itemSize);
    uint8_t item[4];
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(item, bytes + i * stride, static_cast<size_t>(itemSize));
        if (swap)
            std::reverse(item, item + itemSize);
        // Items before index i are written completely, so i is the count to report.
        if (handle->kind->write(item, static_cast<size_t>(itemSize), 1, handle) != 1)
            return i;
    }
    return count;
}

// A width may be given as a digit, a letter or the raw value 1, 2 or 4. Other characters repeat
// the previous width, which is 0 until a first width has been seen.
int32_t WidthOf(wchar_t c, int32_t previous)
{
    switch (c) {
    case L'1':
    case L'b':
    case 1:
        return 1;
    case L'2':
    case L'w':
    case 2:
        return 2;
    case L'4':
    case L'd':
    case 4:
        return 4;
    default:
        return previous;
    }
}

} // namespace

// For 3-byte items the buffer must hold 4 * count bytes, since they are expanded in place after
// the read.
size_t readItems(void* buffer, int32_t itemSize, size_t count, PiffHandle* handle, bool swap, uint8_t fill)
{
    if (!buffer || !handle || itemSize < 1 || itemSize > 4 || count == 0)
        return 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t wanted = static_cast<size_t>(itemSize) * count;
    size_t got = 0;
    // The pushed-back byte comes first and counts towards the total, so a single 1-byte item can
    // be served without touching the file.
    if (handle->pushedBack >= 0) {
        bytes[got++] = static_cast<uint8_t>(handle->pushedBack);
        handle->pushedBack = -1;
    }
    if (got < wanted)
        got += handle->kind->read(bytes + got, 1, wanted - got, handle);
    // Only whole items are reported: 7 bytes read as 2-byte items give 3, and the odd byte has
    // been consumed all the same.
    size_t items = got / static_cast<size_t>(itemSize);
    if (itemSize == 3)
        ExpandTriples(bytes, items, swap, fill);
    else if (swap && itemSize > 1)
        ReverseItems(bytes, static_cast<size_t>(itemSize), items);
    return items;
}

size_t writeItems(const void* buffer, int32_t itemSize, size_t count, PiffHandle* handle, bool swap)
{
    if (!buffer || !handle || itemSize < 1 || itemSize > 4 || count == 0)
        return 0;
    handle->pushedBack = -1;
    // The buffer goes out in one call only where memory and file hold the same bytes; swapped or
    // 3-byte items have to be rearranged one by one.
    if (itemSize == 1 || (!swap && itemSize != 3))
        return handle->kind->write(buffer, static_cast<size_t>(itemSize), count, handle);
    return WriteOneAtATime(static_cast<const uint8_t*>(buffer), itemSize, count, handle, swap);
}

size_t write(const void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    if (!buffer || !handle)
        return 0;
    // 3-byte items need the packing from 4-byte elements; other sizes pass straight through,
    // without the limit of 4 that writeItems sets.
    if (itemSize == 3)
        return WriteOneAtATime(static_cast<const uint8_t*>(buffer), 3, count, handle, false);
    return handle->kind->write(buffer, itemSize, count, handle);
}

std::vector<LayoutField> layoutFields(const wchar_t* layout, size_t* recordSize)
{
    std::vector<LayoutField> fields;
    size_t offset = 0;
    int32_t width = 0;
    for (const wchar_t* c = layout ? layout : L""; *c; ++c) {
        width = WidthOf(*c, width);
        if (width == 0)
            continue; // nothing to repeat yet
        // Rounds the offset up to a multiple of the width, so each field is aligned to its own
        // size. For "124" the fields land at 0, 2 and 4 and the record size is 8; for "14" the
        // second field moves from 1 to 4.
        offset = (offset + width - 1) / width * width;
        fields.push_back({offset, width});
        offset += static_cast<size_t>(width);
    }
    if (recordSize)
        *recordSize = offset;
    return fields;
}

ErrorCode readStruct(void* record, const wchar_t* layout, PiffHandle* handle, bool swap)
{
    auto* bytes = static_cast<uint8_t*>(record);
    // Offsets apply to memory only, while the file holds the fields without gaps: "14" reads 5
    // bytes and fills offsets 0 and 4 to 7. Fields read before a failure keep their new values.
    for (const LayoutField& field : layoutFields(layout)) {
        if (readItems(bytes + field.offset, field.width, 1, handle, swap, 0) != 1)
            return kErrFileTooShort;
    }
    return kErrNone;
}

ErrorCode writeStruct(const void* record, const wchar_t* layout, PiffHandle* handle, bool swap)
{
    const auto* bytes = static_cast<const uint8_t*>(record);
    // Alignment gaps in the record are skipped, so the output is what readStruct expects for the
    // same layout and swap.
    for (const LayoutField& field : layoutFields(layout)) {
        if (writeItems(bytes + field.offset, field.width, 1, handle, swap) != 1)
            return kErrDiskFull;
    }
    return kErrNone;
}

namespace {

ErrorCode ReadString(char* out, PiffHandle* handle)
{
    for (;;) {
        uint8_t byte = 0;
        if (readItems(&byte, 1, 1, handle, false, 0) != 1)
            return kErrOther;
        *out++ = static_cast<char>(byte);
        if (byte == 0)
            return kErrNone;
    }
}

ErrorCode ReadOneValue(char kind, void* target, PiffHandle* handle)
{
    // Only the lowest bit of byteOrder decides the swap, and it matters for 2-byte and 4-byte
    // values alone.
    bool swap = (handle->byteOrder & 1) != 0;
    switch (kind) {
    case '1':
    case 'b':
        return readItems(target, 1, 1, handle, false, 0) == 1 ? kErrNone : kErrOther;
    case '2':
    case 'w':
        return readItems(target, 2, 1, handle, swap, 0) == 1 ? kErrNone : kErrFileTooShort;
    case '4':
    case 'd':
        return readItems(target, 4, 1, handle, swap, 0) == 1 ? kErrNone : kErrFileTooShort;
    case 's':
        return ReadString(static_cast<char*>(target), handle);
    default:
        return kErrNone;
    }
}

} // namespace

ErrorCode readValues(PiffHandle* handle, const char* format, ...)
{
    if (!handle || !format)
        return kErrParameterBad;
    va_list args;
    va_start(args, format);
    ErrorCode code = kErrNone;
    for (const char* c = format; *c && code == kErrNone; ++c) {
        // Every format character takes one pointer, even one that ReadOneValue does not know and
        // reads nothing for, so the arguments must match the format's length. Reading stops at the
        // first failure, and targets filled before it keep their values.
        void* target = va_arg(args, void*);
        // Upper and lower case mean the same. The cast to unsigned char is needed because tolower
        // is undefined for negative values other than EOF.
        char kind = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        code = ReadOneValue(kind, target, handle);
    }
    va_end(args);
    return code;
}

} // namespace VirtualFileSystem
