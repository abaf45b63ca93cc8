/*
 * Keeps the one ordered table of file formats and finds the format that fits an id, a type, an
 * extension or a file's contents. Parallel arrays hold descriptors and ranks: built-ins first,
 * then device formats by rank, with a null slot ending the used part. Lookups by name first load
 * the devices that claim it, and the rest only when nothing matches; loading may insert formats
 * and shift slots. Detection loads everything and takes the highest probe score. Descriptors are
 * stored as pointers and must stay valid while registered.
 */
#include "pixmill/media/formats/FileFormatRegistry.h"

#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/formats/Alias.h"
#include "pixmill/media/formats/Bmp.h"
#include "pixmill/media/formats/LateDevices.h"
#include "pixmill/media/formats/Pcx.h"
#include "pixmill/media/formats/Pict.h"
#include "pixmill/media/formats/Ppm.h"
#include "pixmill/media/formats/Targa.h"
#include "pixmill/media/model/ParamSet.h"
#include "sdk/OxSDK_Errors.h"

#include <algorithm>
#include <array>
#include <climits>
#include <iterator>
#include <string_view>

namespace {

// The built-in formats in their fixed search order. A format joins by naming the
// function that hands out its descriptor (defined beside the format's code); a row
// without one is left out of the table.
struct BuiltInFormat {
    const wchar_t* id;
    FileFormatDescriptor* (*descriptor)();
};

constexpr BuiltInFormat kBuiltInFormats[] = {
    {L"Targa", TargaFormatDescriptor}, {L"BMP", BmpFormatDescriptor},     {L"PICT", PictFormatDescriptor},
    {L"PCX", PcxFormatDescriptor},     {L"Alias", AliasFormatDescriptor}, {L"PPM", PpmFormatDescriptor},
};

// A null on either side never matches, so formats without a name need no test at the callers.
bool SameName(const wchar_t* a, const wchar_t* b) { return a && b && CuCompareNoCase(a, b) == 0; }

// An extension-list item this long is taken as a broken list.
constexpr size_t kMaxExtensionItem = 512;

// Run by add on each new format that arrives while a pending device loads; null means no
// adjustment.
void (*g_lateFormatFixup)(FileFormatDescriptor&) = nullptr;

// Tells the recording host the names a device's format answers to.
void NoteFormatNames(const FileFormatDescriptor& format, bool taken)
{
    // The id is used without a test because add has already refused descriptors without one. Only
    // this name carries the taken mark.
    NoteDeviceName(std::wstring(L"f:") + format.id, taken);
    if (format.name)
        NoteDeviceName(std::wstring(L"f:") + format.name, false);
    std::wstring_view rest(format.extensions ? format.extensions : L"");
    while (!rest.empty()) {
        size_t comma = rest.find(L',');
        std::wstring_view item = rest.substr(0, comma);
        rest = comma == std::wstring_view::npos ? std::wstring_view() : rest.substr(comma + 1);
        if (!item.empty())
            NoteDeviceName(L"f:" + std::wstring(item), false);
    }
}

} // namespace

// ---------------------------------------------------------------------------------
// The table

FileFormatDescriptor* const* BuiltInFileFormats()
{
    static const auto table = [] {
        // One element more than the rows, all starting as null, so the list stays null-terminated
        // even when every row has a descriptor.
        std::array<FileFormatDescriptor*, std::size(kBuiltInFormats) + 1> list{};
        size_t used = 0;
        for (const BuiltInFormat& format : kBuiltInFormats) {
            if (format.descriptor)
                list[used++] = format.descriptor();
        }
        return list;
    }();
    return table.data();
}

FileFormatRegistry::FileFormatRegistry() { resetToBuiltIns(); }

FileFormatRegistry& FileFormatRegistry::instance()
{
    // The constructor runs add for the built-ins, so nothing on that path may call instance():
    // entering this initialisation again is undefined.
    static FileFormatRegistry registry;
    return registry;
}

int FileFormatRegistry::add(FileFormatDescriptor* descriptor)
{
    if (!descriptor || !descriptor->id)
        return -1;
    const int deviceRank = LoadingDeviceRank();
    // Without a device rank the format sorts behind all others.
    const int rank = deviceRank > 0 ? deviceRank : INT_MAX;
    size_t place = kMaxFormats; // the first slot of a later rank: where the format goes
    size_t used = 0;
    for (; used < kMaxFormats; ++used) {
        const size_t slot = used;
        FileFormatDescriptor*& entry = m_slots[slot];
        if (!entry) {
            // At the end of the used part: if no later rank was met, the format is appended here;
            // otherwise the place already found stays.
            if (place > slot)
                place = slot;
            break;
        }
        // A format with the same id is never added twice. The higher version wins, an equal one
        // changes nothing, and the caller gets 0 either way.
        if (SameName(entry->id, descriptor->id)) {
            NoteFormatNames(*descriptor, true);
            // Replacing in place keeps the search order.
            if (descriptor->version > entry->version)
                entry = descriptor;
            return 0;
        }
        // Notes only the first later rank and goes on, because the same id may still follow. With
        // ranks 0, 0, 5 a format of rank 3 goes to slot 2, and one of rank 5 goes behind its
        // equal.
        if (place == kMaxFormats && m_ranks[slot] > rank)
            place = slot;
    }
    if (place >= kMaxFormats || used >= kMaxFormats)
        return -1;
    // Copies from the back because source and target overlap by all but one slot. Ranks move in
    // step with the descriptors, or later insertions would compare the wrong ones.
    std::copy_backward(m_slots + place, m_slots + used, m_slots + used + 1);
    std::copy_backward(m_ranks + place, m_ranks + used, m_ranks + used + 1);
    m_slots[place] = descriptor;
    m_ranks[place] = rank;
    // The used part can reach kMaxFormats entries, so the array needs at least one slot beyond
    // that for the closing null.
    m_slots[used + 1] = nullptr;
    NoteFormatNames(*descriptor, false);
    if (g_lateFormatFixup && LoadingPendingDevice())
        g_lateFormatFixup(*descriptor);
    return 0;
}

// Closes the gap in both arrays, so every index behind the removed slot drops by one and indexes
// taken earlier no longer fit. The descriptor itself is not freed.
int FileFormatRegistry::remove(FileFormatDescriptor* descriptor)
{
    int slot = indexOf(descriptor);
    if (slot < 0)
        return -1;
    std::copy(m_slots + slot + 1, m_slots + kSlotCount, m_slots + slot);
    std::copy(m_ranks + slot + 1, m_ranks + kSlotCount, m_ranks + slot);
    m_slots[kSlotCount - 1] = nullptr;
    return 0;
}

size_t FileFormatRegistry::count() const
{
    LoadPendingDevices();
    size_t used = 0;
    while (m_slots[used])
        ++used;
    return used;
}

FileFormatDescriptor* FileFormatRegistry::at(size_t index) const
{
    // Only index 0 triggers loading, so a loop from 0 sees the full table and the slots do not
    // shift under it from this call later on.
    if (index == 0)
        LoadPendingDevices();
    return present(index);
}

FileFormatDescriptor* FileFormatRegistry::present(size_t index) const
{
    // Adding fills the used part without gaps and removing closes the gap, so every slot
    // after the first null is null as well.
    return index < kSlotCount ? m_slots[index] : nullptr;
}

int FileFormatRegistry::indexOfId(const wchar_t* id) const
{
    LoadDevicesForFormat(id);
    // The first pass searches after loading just the devices that claim the id. If that fails
    // while devices are pending, all are loaded and the second pass searches again.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t slot = 0; m_slots[slot]; ++slot) {
            if (SameName(m_slots[slot]->id, id))
                return static_cast<int>(slot);
        }
        if (!DevicesPending())
            break;
        LoadPendingDevices(); // a name no manifest row claims: any pending device may have it
    }
    return -1;
}

FileFormatDescriptor* FileFormatRegistry::findById(const wchar_t* id) const
{
    int slot = indexOfId(id);
    return slot < 0 ? nullptr : m_slots[slot];
}

int FileFormatRegistry::indexOf(const FileFormatDescriptor* descriptor) const
{
    if (!descriptor)
        return -1;
    // Compares addresses, not ids: a descriptor that lost to another version in add is not found,
    // and removing it gives -1.
    for (size_t slot = 0; m_slots[slot]; ++slot) {
        if (m_slots[slot] == descriptor)
            return static_cast<int>(slot);
    }
    return -1;
}

void FileFormatRegistry::resetToBuiltIns()
{
    clear();
    for (FileFormatDescriptor* const* format = BuiltInFileFormats(); *format; ++format)
        add(*format);
    // Outside a device load add gave these formats INT_MAX; left so, every device format would be
    // inserted before them. Unused slots get 0 too, which has no effect because add stops at the
    // first null slot.
    std::fill(std::begin(m_ranks), std::end(m_ranks), 0); // built in: before every device
}

void FileFormatRegistry::clear()
{
    std::fill(std::begin(m_slots), std::end(m_slots), nullptr);
    std::fill(std::begin(m_ranks), std::end(m_ranks), 0);
}

void SetLateFormatFixup(void (*fixup)(FileFormatDescriptor& format)) { g_lateFormatFixup = fixup; }

extern "C" int OxSDK_PipeAddFileFormat(FileFormatDescriptor* descriptor)
{
    return FileFormatRegistry::instance().add(descriptor);
}

extern "C" int OxSDK_PipeRemoveFileFormat(FileFormatDescriptor* descriptor)
{
    return FileFormatRegistry::instance().remove(descriptor);
}

// ---------------------------------------------------------------------------------
// Descriptor facts

bool FileFormatCanRead(const FileFormatDescriptor& format) { return format.read || format.readPath; }

bool FileFormatCanWrite(const FileFormatDescriptor& format) { return format.write || format.writePath; }

const wchar_t* FileFormatMimeOf(const FileFormatDescriptor& format)
{
    // The size field tells how much of the struct the descriptor's provider filled in; a shorter,
    // older one has no mimeType to read. The two functions below test size for the same reason.
    return format.size > FILE_FORMAT_DESCRIPTOR_MIME_MIN ? format.mimeType : nullptr;
}

FileFormatInfoFn FileFormatInfoOf(const FileFormatDescriptor& format)
{
    return format.size > FILE_FORMAT_DESCRIPTOR_INFO_MIN ? format.info : nullptr;
}

FileFormatInfoPathFn FileFormatInfoPathOf(const FileFormatDescriptor& format)
{
    return format.size > FILE_FORMAT_DESCRIPTOR_INFO_MIN ? format.infoPath : nullptr;
}

std::wstring FileFormatFirstExtension(const FileFormatDescriptor& format)
{
    if (!format.extensions)
        return std::wstring();
    std::wstring_view list(format.extensions);
    // Without a comma find gives npos and the whole text is returned; ".a,.b" gives ".a".
    return std::wstring(list.substr(0, list.find(L',')));
}

// ---------------------------------------------------------------------------------
// Lookups

bool ExtensionListContains(const wchar_t* text, const wchar_t* list)
{
    if (!text || !list)
        return false;
    std::wstring_view rest(list);
    while (!rest.empty()) {
        size_t comma = rest.find(L',');
        std::wstring_view item = rest.substr(0, comma);
        rest = comma == std::wstring_view::npos ? std::wstring_view() : rest.substr(comma + 1);
        if (item.empty())
            continue;
        // Ends the whole search, so items behind an overlong one are not compared.
        if (item.size() >= kMaxExtensionItem)
            return false;
        // Compares whole items without regard to case: ".tif" does not match ".tiff", and blanks
        // around an item count as part of it.
        if (SameName(std::wstring(item).c_str(), text))
            return true;
    }
    return false;
}

bool FileFormatMatchesType(const FileFormatDescriptor& format, const wchar_t* type)
{
    if (!type)
        return false;
    if (SameName(format.name, type))
        return true;
    // Types come without a dot and list items with one: "bmp" is looked up as ".bmp", while ".bmp"
    // would become "..bmp".
    std::wstring dotted = L"." + std::wstring(type);
    return ExtensionListContains(dotted.c_str(), format.extensions);
}

void FileFormatDemandType(const wchar_t* type)
{
    if (!DevicesPending() || !type || !*type)
        return;
    // Goes from cheap to costly: first the devices that claim the type, as a name and as an
    // extension, then a look at the table, and only without a match everything still pending.
    // Callers can then search with present.
    LoadDevicesForFormat(type);
    LoadDevicesForFormat((L"." + std::wstring(type)).c_str());
    const FileFormatRegistry& table = FileFormatRegistry::instance();
    for (size_t index = 0; FileFormatDescriptor* format = table.present(index); ++index) {
        if (FileFormatMatchesType(*format, type))
            return;
    }
    LoadPendingDevices();
}

void FileFormatDemandExtension(const wchar_t* extension)
{
    if (!DevicesPending() || !extension || !*extension)
        return;
    // The extension is passed on as given, so it has to bring its dot, unlike a type.
    LoadDevicesForFormat(extension);
    const FileFormatRegistry& table = FileFormatRegistry::instance();
    for (size_t index = 0; FileFormatDescriptor* format = table.present(index); ++index) {
        if (ExtensionListContains(extension, format->extensions))
            return;
    }
    LoadPendingDevices();
}

void FileFormatDefaultExtension(const wchar_t* type, std::wstring& out)
{
    FileFormatDemandType(type);
    const FileFormatRegistry& table = FileFormatRegistry::instance();
    for (size_t index = 0; FileFormatDescriptor* format = table.present(index); ++index) {
        if (FileFormatMatchesType(*format, type)) {
            // Appends to out, whereas the two lookups below replace it. Without a match out is
            // left as it was.
            out += FileFormatFirstExtension(*format);
            return;
        }
    }
}

void FileFormatMimeType(const wchar_t* type, std::wstring& out)
{
    FileFormatDemandType(type);
    const FileFormatRegistry& table = FileFormatRegistry::instance();
    for (size_t index = 0; FileFormatDescriptor* format = table.present(index); ++index) {
        const wchar_t* mime = FileFormatMimeOf(*format);
        // A matching format without a MIME type is passed over, so a later match can still supply
        // one.
        if (mime && FileFormatMatchesType(*format, type)) {
            out = mime;
            return;
        }
    }
}

void FileFormatNameForExtension(const wchar_t* extension, std::wstring& out)
{
    FileFormatDemandExtension(extension);
    const FileFormatRegistry& table = FileFormatRegistry::instance();
    for (size_t index = 0; FileFormatDescriptor* format = table.present(index); ++index) {
        if (ExtensionListContains(extension, format->extensions)) {
            out = format->name ? format->name : L"";
            return;
        }
    }
}

// ---------------------------------------------------------------------------------
// Probing

namespace {

// Probe scores start below every score a probe may store, so a probe that answers 0
// without storing one is never picked.
constexpr int kNoScore = -1;

int ProbeStream(PipeContext* context, const wchar_t* path, const FileFormatDescriptor& format, int* score)
{
    PiffHandle* file = nullptr;
    // A file that cannot be opened counts as not recognised, so detection simply goes on to the
    // next format.
    if (VirtualFileSystem::open(&file, path, L"rb") != kErrNone || !file)
        return kErrUnsupportedFeatures;
    int result = format.probe(context, file, score);
    VirtualFileSystem::close(file);
    return result;
}

int ProbeNative(PipeContext* context, const wchar_t* path, const FileFormatDescriptor& format, int* score)
{
    wchar_t* nativePath = nullptr;
    if (VirtualFileSystem::acquireNativeFile(&nativePath, path, L"r") != kErrNone || !nativePath)
        return kErrUnsupportedFeatures;
    int result = format.probePath(context, nativePath, score);
    // Gives the native path back with the same path and mode it was acquired with, whatever the
    // probe answered.
    VirtualFileSystem::releaseNativeFile(nativePath, path, L"r");
    return result;
}

} // namespace

int FileFormatProbeFile(PipeContext* context, const wchar_t* path, const FileFormatDescriptor& format, int* score)
{
    *score = kNoScore;
    // The stream probe takes precedence when a format has both kinds.
    if (format.probe)
        return ProbeStream(context, path, format, score);
    if (format.probePath)
        return ProbeNative(context, path, format, score);
    return kErrUnsupportedFeatures;
}

int FileFormatDetect(PipeContext* context, const wchar_t* path, int skipIndex)
{
    const FileFormatRegistry& table = FileFormatRegistry::instance();
    // Any format may claim the file: every pending device loads first, which may move
    // the slot left out.
    if (DevicesPending()) {
        // Remembers the descriptor instead of the index: if loading inserts a format at slot 6,
        // the one to skip moves from 6 to 7 and is found again by its address.
        const FileFormatDescriptor* skipped = skipIndex >= 0 ? table.present(static_cast<size_t>(skipIndex)) : nullptr;
        LoadPendingDevices();
        skipIndex = skipped ? table.indexOf(skipped) : -1;
    }
    int best = -1;
    int bestScore = kNoScore;
    for (size_t index = 0; FileFormatDescriptor* format = table.at(index); ++index) {
        if (static_cast<int>(index) == skipIndex || (format->flags & FileFormatNoRead))
            continue;
        int score = kNoScore;
        // Only a strictly higher score replaces the best, so the earlier format wins a tie: scores
        // 40, 70, 70 pick index 1.
        if (FileFormatProbeFile(context, path, *format, &score) != kErrNone || score <= bestScore)
            continue;
        best = static_cast<int>(index);
        bestScore = score;
        // No later probe is asked once a format is certain, so table order decides between several
        // that would be.
        if (bestScore >= FileFormatScoreCertain)
            break;
    }
    return best;
}
