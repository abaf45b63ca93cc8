/*
 * Turns the bytes of an ACT table or a RIFF palette into an ImagePal of 1 to 256 three-byte
 * entries. LoadPaletteFile opens a name, wraps the handle in a byte source and picks the layout by
 * the name's ending; ReadPaletteFile also accepts a source over memory. The parsers see only
 * readAt with absolute positions, so they can look at a file's tail before its table. They throw
 * error codes, which the guard in ReadPaletteFile turns into a return value, and the caller
 * receives a palette only after the whole parse has succeeded.
 */
#include "pixmill/imageops/PaletteFile.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/formats/FormatSupport.h"
#include "pixmill/media/model/ImagePal.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>
#include <memory>

namespace {

constexpr int kMostEntries = 256;
constexpr uint64_t kActTableBytes = 768;

using OwnedPalette = std::unique_ptr<ImagePal, ImagePalDelete>;

uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t LittleEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t LittleEndian32(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

OwnedPalette NewPalette(int count)
{
    // Any creation failure is reported as lack of memory, so callers must pass a count they have
    // already checked.
    ImagePal* made = nullptr;
    if (ImagePalCreate(&made, count) != kErrNone)
        throw kErrInsufficientMemory;
    return OwnedPalette(made);
}

// An ACT table: 768 bytes of triplets, then optionally the count (big-endian) and a
// transparency index, which must say "none".
OwnedPalette ReadAct(PaletteByteSource& source)
{
    uint8_t tail[4] = {};
    size_t got = source.readAt(kActTableBytes, tail, sizeof tail);
    int count = kMostEntries;
    if (got >= 2) {
        // The bytes 00 10 FF FF give 16 entries, while a count of 01 2C (300) is cut to 256. A
        // tail of two or three bytes is refused because the transparency index is incomplete.
        count = std::min<int>(BigEndian16(tail), kMostEntries);
        if (got < 4 || BigEndian16(tail + 2) != 0xFFFF || count == 0)
            throw kErrFileTypeWrong;
    } else {
        // One stray byte after the table also fails here. Reading byte 767 proves the table is
        // complete, as a short file gives the same empty tail.
        uint8_t probe = 0;
        // Nothing past the table: the file must be the table exactly.
        if (got != 0 || source.readAt(kActTableBytes - 1, &probe, 1) != 1)
            throw kErrFileTypeWrong;
    }
    uint8_t table[kActTableBytes];
    // Only the used triplets are read: 16 entries take 48 bytes.
    const size_t wanted = static_cast<size_t>(count) * 3;
    if (source.readAt(0, table, wanted) != wanted)
        throw kErrFileTypeWrong;
    OwnedPalette palette = NewPalette(count);
    std::memcpy(palette->entries, table, wanted);
    return palette;
}

// The "data" chunk: version, count and count entries of R, G, B, flags.
OwnedPalette ReadRiffData(PaletteByteSource& source, uint64_t at, uint32_t chunkBytes)
{
    uint8_t head[4];
    if (source.readAt(at, head, sizeof head) != sizeof head)
        throw kErrFileTooShort;
    // The count sits behind the two version bytes, which are not checked.
    const uint32_t declared = LittleEndian16(head + 2);
    if (declared == 0)
        throw kErrFileTypeWrong;
    // The test uses the declared count, not the capped one: 300 entries need a chunk of 1204 bytes
    // although only 256 are kept.
    if (chunkBytes < 4 * uint64_t{declared} + 4)
        throw kErrFileMangled;
    // Indexes of a Pal-8 raster reach 255: the entries past that are left unread.
    const int count = static_cast<int>(std::min<uint32_t>(declared, kMostEntries));
    uint8_t entries[4 * kMostEntries];
    const size_t wanted = 4 * static_cast<size_t>(count);
    if (source.readAt(at + 4, entries, wanted) != wanted)
        throw kErrFileTooShort;
    OwnedPalette palette = NewPalette(count);
    // Source entries are four bytes apart and palette entries three, so the flags byte is dropped.
    for (int i = 0; i < count; ++i)
        std::memcpy(palette->entries + 3 * i, entries + 4 * i, 3);
    return palette;
}

OwnedPalette ReadRiff(PaletteByteSource& source)
{
    uint8_t header[12];
    if (source.readAt(0, header, sizeof header) != sizeof header)
        throw kErrFileTooShort;
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "PAL ", 4) != 0)
        throw kErrFileTypeWrong;
    // The size field counts what follows it, hence the 8 bytes added for the tag and the field
    // itself.
    const uint64_t end = 8 + uint64_t{LittleEndian32(header + 4)};
    // Every pass moves at least 8 bytes on, so the walk ends at the form's end or at the
    // first short read.
    for (uint64_t at = 12; at + 8 <= end;) {
        uint8_t chunk[8];
        if (source.readAt(at, chunk, sizeof chunk) != sizeof chunk)
            throw kErrFileTooShort;
        const uint32_t bytes = LittleEndian32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0)
            return ReadRiffData(source, at + 8, bytes);
        // The position is 64 bits wide, so a chunk size near 4 GB moves it past the end instead of
        // wrapping back.
        at += 8 + uint64_t{bytes};
    }
    // A form without entries is no palette.
    throw kErrFileTypeWrong;
}

struct HandleClose {
    void operator()(PiffHandle* handle) const { VirtualFileSystem::close(handle); }
};

} // namespace

size_t PaletteFileSource::readAt(uint64_t position, void* buffer, size_t count)
{
    // FormatSeek takes a signed position, so larger values are refused before the cast. A failed
    // seek looks like the end of the file to the parsers.
    if (position > static_cast<uint64_t>(INT64_MAX) || FormatSeek(m_file, static_cast<int64_t>(position)) != kErrNone)
        return 0;
    return count == 0 ? 0 : VirtualFileSystem::readItems(buffer, 1, count, m_file, false, 0);
}

size_t PaletteMemorySource::readAt(uint64_t position, void* buffer, size_t count)
{
    // Testing the position first keeps the subtraction below from wrapping. With 10 bytes, a read
    // of 4 at position 8 returns 2.
    if (position >= m_bytes.size())
        return 0;
    const size_t got = std::min<size_t>(count, m_bytes.size() - static_cast<size_t>(position));
    std::memcpy(buffer, m_bytes.data() + position, got);
    return got;
}

ErrorCode ReadPaletteFile(ImagePal** out, PaletteByteSource& source, bool act)
{
    if (!out)
        return kErrParameterBad;
    // The old palette goes before parsing starts, so a failed read does not bring it back.
    ImagePalFree(out);
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        OwnedPalette palette = act ? ReadAct(source) : ReadRiff(source);
        *out = palette.release();
        return kErrNone;
    });
}

bool IsActPaletteName(const wchar_t* name)
{
    // A null name counts as empty and gives false; the bare name ".act" matches.
    const size_t length = name ? std::wcslen(name) : 0;
    return length >= 4 && CuCompareNoCase(name + length - 4, L".act") == 0;
}

ErrorCode LoadPaletteFile(ImagePal** out, const wchar_t* name)
{
    PiffHandle* raw = nullptr;
    ErrorCode opened = kErrNone;
    try {
        opened = VirtualFileSystem::open(&raw, name, L"rb");
    } catch (const Util::BaseException&) {
        // The only refusal qualifying a path raises: a ".." above its mount's root.
        opened = kErrDotDotInPath;
    }
    // Ownership is taken before the result is examined, so a handle set alongside an error is
    // closed too.
    std::unique_ptr<PiffHandle, HandleClose> file(raw);
    if (opened != kErrNone)
        return opened;
    if (!file)
        return kErrCantOpenFile;
    // The source only borrows the handle, which must stay open until the read returns.
    PaletteFileSource source(file.get());
    return ReadPaletteFile(out, source, IsActPaletteName(name));
}
