/*
 * Keeps a two-level map, from kind to format name to record, in one function-local static.
 * Registration creates the kind's inner map on demand and settles clashes by version;
 * unregistration removes by record address and drops a kind it leaves empty, which keeps the
 * existence, count and index queries in step. The maps hold bare pointers, so a record must
 * outlive its entry.
 */
#include "pixmill/media/formats/MetadataLoaderRegistry.h"

#include "pixmill/foundation/TextUtil.h"

#include <cwchar>
#include <iterator>

MetadataKindMap& MetadataLoaderKinds()
{
    static MetadataKindMap kinds;
    return kinds;
}

void MetadataLoaderInsert(MetadataFormatMap& kindMap, MetadataLoaderRecord* record)
{
    // An existing entry is left alone here, so on a tie the record filed first stays: version 2
    // replaces version 1, but a second version 2 does not replace the first.
    auto [it, inserted] = kindMap.try_emplace(record->formatName, record);
    if (!inserted && it->second->version < record->version)
        it->second = record;
}

std::pair<MetadataFormatMap*, bool> MetadataKindEntry(const wchar_t* kind)
{
    auto [it, created] = MetadataLoaderKinds().try_emplace(kind);
    return {&it->second, created};
}

ErrorCode MetadataLoaderRegister(MetadataLoaderRecord* record)
{
    if (!record)
        return kErrParameterBad;
    if (record->size < sizeof(MetadataLoaderRecord))
        return kErrStructureTooSmall;
    if (!record->kind || !record->formatName)
        return kErrParameterBad;
    // The result is success even when the record already filed keeps its place.
    MetadataLoaderInsert(*MetadataKindEntry(record->kind).first, record);
    return kErrNone;
}

ErrorCode MetadataLoaderUnregister(MetadataLoaderRecord* record)
{
    if (!record)
        return kErrParameterBad;
    if (!record->kind)
        return kErrNone;
    auto& kinds = MetadataLoaderKinds();
    auto kind = kinds.find(record->kind);
    if (kind == kinds.end())
        return kErrNone;
    // Matching by address means a record that lost its place to a newer version removes nothing
    // and leaves the newer one filed.
    std::erase_if(kind->second, [record](const auto& entry) { return entry.second == record; });
    if (kind->second.empty())
        kinds.erase(kind);
    return kErrNone;
}

MetadataLoaderRecord* MetadataLoaderFind(const wchar_t* kind, const wchar_t* formatName)
{
    if (!kind || !formatName || !*formatName)
        return nullptr;
    const auto& kinds = MetadataLoaderKinds();
    auto entry = kinds.find(kind);
    if (entry == kinds.end())
        return nullptr;
    auto loader = entry->second.find(formatName);
    return loader == entry->second.end() ? nullptr : loader->second;
}

bool MetadataLoaderExists(const wchar_t* kind) { return kind && MetadataLoaderKinds().contains(kind); }

size_t MetadataLoaderKindCount() { return MetadataLoaderKinds().size(); }

const wchar_t* MetadataLoaderKindAt(size_t index)
{
    const auto& kinds = MetadataLoaderKinds();
    if (index >= kinds.size())
        return nullptr;
    // Map iterators step one at a time, so the cost grows with index. The returned text belongs to
    // the map's key and ends when that kind is erased.
    return std::next(kinds.begin(), static_cast<std::ptrdiff_t>(index))->first.c_str();
}
