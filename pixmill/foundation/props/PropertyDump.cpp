/*
 * Writes a property tree as text, one line per entry, to a stream or into a string. WalkTable
 * drives the walk and passes finished lines to a sink, so DumpTable and DumpText differ only in
 * where a line goes. Dump, and DumpText without a table, start from the global root.
 */
#include "pixmill/foundation/props/PropertyDump.h"

#include "pixmill/foundation/props/PropertiesDictionary.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/props/SecretKeys.h"
#include "pixmill/foundation/stream/BufferedFile.h"

#include <functional>
#include <memory>
#include <vector>

namespace Props {
namespace {

using LineSink = std::function<void(const std::wstring& line)>;

// The secret test sees the entry's own name, the last segment of its dotted key.
std::wstring EntryLine(const std::wstring& name, const PropertyEntry& entry, int depth)
{
    // depth must not be negative: the cast would turn it into an enormous count of tabs.
    std::wstring line(static_cast<size_t>(depth), L'\t');
    line += name;
    if (const PropertyValue* record = entry.Record()) {
        line += L'=';
        // A record without a value still gets its '=', which tells it from a table's ':'.
        if (record->value)
            line += ShownValue(name.c_str(), record->value->c_str());
    } else {
        line += L':';
    }
    return line + L'\n';
}

void WalkTable(const PropertyTable* table, int depth, const LineSink& sink)
{
    WalkTree(table, depth, [&sink](const std::wstring& name, const PropertyEntry& entry, int level) {
        sink(EntryLine(name, entry, level));
        return entry.SubTable();
    });
}

std::shared_ptr<PropertyTable> GlobalRootRef()
{
    std::shared_ptr<PropertiesDictionary> store = GetGlobalDictionary();
    return store ? store->RootRef() : nullptr;
}

} // namespace

void DumpTable(const PropertyTable* table, Util::StreamBuffer* out, int depth)
{
    WalkTable(table, depth, [out](const std::wstring& line) {
        out->PutString(line);
        out->Flush();
    });
}

void Dump(Util::StreamBuffer* out)
{
    if (std::shared_ptr<PropertyTable> root = GlobalRootRef())
        DumpTable(root.get(), out, 0);
}

std::wstring DumpText(const PropertyTable* table)
{
    // Keeps the global root alive while the walk below uses the bare pointer.
    std::shared_ptr<PropertyTable> held;
    if (!table) {
        held = GlobalRootRef();
        table = held.get();
    }
    std::wstring text;
    if (table)
        WalkTable(table, 0, [&text](const std::wstring& line) { text += line; });
    return text;
}

void PrintPropertiesList()
{
    Util::BufferedFile console(L"stdout", L"w", Util::TypeBinary);
    Dump(&console);
    console.Flush();
}

} // namespace Props
