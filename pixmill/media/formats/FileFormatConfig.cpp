/*
 * Applies a comma-separated text of signed items to the read and write flags of the formats in the
 * shared FileFormatRegistry, and lists that table as text. An item is split into sign, id and
 * letters, turned into NoRead and NoWrite bits, and carried out by one walk that covers a single
 * format or all of them; an unknown id is broadcast. Start-up with "enableall" leaves pending
 * devices unloaded and registers a function for their later formats, while the listings load those
 * devices first.
 */
#include "pixmill/media/formats/FileFormatConfig.h"

#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/media/formats/FileFormatRegistry.h"
#include "pixmill/media/formats/LateDevices.h"
#include "pixmill/media/model/ParamSet.h"
#include "sdk/glue/NotificationRegistry.h"

#include <cwchar>
#include <string_view>

namespace {

constexpr uint64_t kUnknownFormatEvent = NotificationCode("osdk", "effs");

bool SameText(const wchar_t* a, const wchar_t* b) { return a && b && CuCompareNoCase(a, b) == 0; }

bool IsAll(const wchar_t* id) { return !id || SameText(id, L"all"); }

// Calls change on the format with this id, or on every format for null or "all".
template <class Change>
bool ForFormats(const wchar_t* id, Change change)
{
    FileFormatRegistry& table = FileFormatRegistry::instance();
    bool all = IsAll(id);
    if (all)
        LoadPendingDevices();
    else
        table.indexOfId(id); // loads the device that has it
    // Walks with present, which loads nothing, so the loading above must come first. A single id
    // ends the walk at its first match.
    for (size_t i = 0; FileFormatDescriptor* format = table.present(i); ++i) {
        if (!all && !SameText(format->id, id))
            continue;
        change(*format);
        if (!all)
            return true;
    }
    // Reached without a match or after treating all formats; "all" therefore succeeds even on an
    // empty table.
    return all;
}

void BroadcastUnknown(const std::wstring& name, const std::wstring& selection)
{
    // The texts live until every listener has returned.
    std::wstring data1 = name, data2 = selection;
    NotificationEvent event{kUnknownFormatEvent, data1.data(), data2.data()};
    NotificationRegistry::Engine().Broadcast(event, true);
}

void ApplyItem(std::wstring item)
{
    // An item such as "-BMP_w" becomes sign '-', name "BMP" and letters "w", and sets only the
    // NoWrite bit. Plain "BMP" counts as "+BMP_rw".
    wchar_t sign = L'+';
    if (!item.empty() && (item[0] == L'+' || item[0] == L'-')) {
        sign = item[0];
        item.erase(0, 1);
    }
    size_t underscore = item.find(L'_');
    std::wstring name = item.substr(0, underscore);
    std::wstring letters = underscore == std::wstring::npos ? L"rw" : item.substr(underscore + 1);
    bool reading = letters.find(L'r') != std::wstring::npos;
    bool writing = letters.find(L'w') != std::wstring::npos;
    // Must come before the bits are built, since no letters would give 0 and change nothing. The
    // name goes to findById as it is, so "all" is not expanded here, and an unknown name is passed
    // over without a broadcast.
    if (sign == L'-' && underscore != std::wstring::npos && !reading && !writing) {
        FileFormatRegistry& table = FileFormatRegistry::instance();
        if (FileFormatDescriptor* format = table.findById(name.c_str()))
            table.remove(format);
        return;
    }
    // Items like "+" or "_r" name nothing; without this test they would be looked up and broadcast
    // as an unknown format.
    if (name.empty())
        return;
    // The flags are negative: "r" selects NoRead, which enabling clears and disabling sets.
    uint16_t bits = static_cast<uint16_t>((reading ? FileFormatNoRead : 0) | (writing ? FileFormatNoWrite : 0));
    bool found = sign == L'+' ? FileFormatEnable(name.c_str(), bits) : FileFormatDisable(name.c_str(), bits);
    if (!found)
        BroadcastUnknown(name, std::wstring(1, sign) + letters);
}

const wchar_t* Modes(uint16_t flags)
{
    bool read = !(flags & FileFormatNoRead), write = !(flags & FileFormatNoWrite);
    return read && write ? L"read,write" : read ? L"read" : write ? L"write" : L"";
}

} // namespace

namespace {

void EnableFormat(FileFormatDescriptor& format, uint16_t bits)
{
    // Both checks below run whatever bits were passed, so enabling only writing still marks a
    // format without read functions as NoRead.
    format.flags = static_cast<uint16_t>(format.flags & ~bits);
    if (!FileFormatCanRead(format))
        format.flags |= FileFormatNoRead;
    if (!FileFormatCanWrite(format))
        format.flags |= FileFormatNoWrite;
}

// What the start-up "enableall" does to a format a pending device adds later.
void EnableLateFormat(FileFormatDescriptor& format) { EnableFormat(format, FileFormatNoRead | FileFormatNoWrite); }

} // namespace

bool FileFormatEnable(const wchar_t* id, uint16_t bits)
{
    return ForFormats(id, [bits](FileFormatDescriptor& format) { EnableFormat(format, bits); });
}

bool FileFormatDisable(const wchar_t* id, uint16_t bits)
{
    return ForFormats(id, [bits](FileFormatDescriptor& format) { format.flags |= bits; });
}

void ApplyFileFormatConfig(const wchar_t* config)
{
    if (!config)
        return;
    // Items work from left to right on the same flags, so "-all,+BMP" switches everything off and
    // then BMP on again. Empty items, as in "a,,b", are skipped.
    std::wstring_view rest(config);
    while (!rest.empty()) {
        size_t comma = rest.find(L',');
        std::wstring_view item = rest.substr(0, comma);
        if (!item.empty())
            ApplyItem(std::wstring(item));
        if (comma == std::wstring_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
}

void ApplyFileFormatStartupConfig(const wchar_t* config)
{
    if (!config || !*config)
        return;
    if (SameText(config, kFileFormatEnableAll)) {
        // The formats of devices still pending get the same when they come.
        FileFormatRegistry& table = FileFormatRegistry::instance();
        // Uses present because at(0) would load the pending devices, which start-up leaves for
        // later.
        for (size_t i = 0; FileFormatDescriptor* format = table.present(i); ++i)
            EnableLateFormat(*format);
        SetLateFormatFixup(EnableLateFormat);
        return;
    }
    ApplyFileFormatConfig(config);
}

void ApplyConfiguredFileFormats()
{
    Props::PropertyTable* root = Props::GlobalRoot();
    const wchar_t* config = root ? Props::GetString(root, kFileFormatConfigKey) : nullptr;
    // The start-up defaults that would carry the value may not be installed yet.
    ApplyFileFormatStartupConfig(config && *config ? config : kFileFormatEnableAll);
}

void ListActiveFileFormats(std::wstring& out)
{
    out += L"\nActive FileFormat Systems\n";
    FileFormatRegistry& table = FileFormatRegistry::instance();
    // Starting with at(0) loads the pending devices, so their formats are listed too.
    for (size_t i = 0; FileFormatDescriptor* format = table.at(i); ++i) {
        wchar_t line[600];
        std::swprintf(line, 600, L" %ls (V%d)\n", format->id ? format->id : L"", static_cast<int>(format->version));
        out += line;
    }
}

void ListFileFormatsXml(std::wstring& out)
{
    out += L"\n<fileformats>\n";
    FileFormatRegistry& table = FileFormatRegistry::instance();
    for (size_t i = 0; FileFormatDescriptor* format = table.at(i); ++i) {
        out += L"\t<fileformat>\n\t\t<name>";
        out += format->id ? format->id : L"";
        out += L"</name>\n\t\t<version>" + std::to_wstring(format->version) + L"</version>\n\t\t<extensions>";
        out += format->extensions ? format->extensions : L"";
        out += L"</extensions>\n\t\t<modes>";
        out += Modes(format->flags);
        out += L"</modes>\n\t</fileformat>\n";
    }
    out += L"</fileformats>\n";
}

void ListReadableExtensions(std::wstring& out)
{
    out.clear();
    FileFormatRegistry& table = FileFormatRegistry::instance();
    for (size_t i = 0; FileFormatDescriptor* format = table.at(i); ++i) {
        // Goes by the flag, so a format whose reading was disabled by configuration drops out of
        // the list.
        if (format->flags & FileFormatNoRead)
            continue;
        if (!out.empty())
            out += L",";
        out += format->extensions ? format->extensions : L"";
    }
}
