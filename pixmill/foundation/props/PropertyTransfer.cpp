/*
 * Writes the property tree as one run of bytes and builds a tree back from such a run. A table's
 * head, with its entry count, goes before its entries, and a sub-table's content directly follows
 * its own entry, so the reader needs just a stack of remaining counts and no end marks.
 * SerializeTo and LoadFromStream wrap the two directions around the global store and turn the
 * exceptions they catch into logged return codes.
 */
#include "pixmill/foundation/props/PropertyTransfer.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/PropertiesDictionary.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "sdk/OxSDK_Errors.h"

#include <cstdint>
#include <vector>

namespace Props {
namespace {

// The fewest bytes an entry can take: a name count, kind, mark and an empty value.
constexpr uint64_t kSmallestEntry = 8 + 4 + 1 + 8;

// Lowest byte first: 0x0102 in 4 bytes goes out as 02 01 00 00. The buffer limits bytes to 8.
void WriteNumber(Util::Stream* out, uint64_t value, size_t bytes)
{
    uint8_t buffer[8];
    for (size_t i = 0; i < bytes; ++i)
        buffer[i] = static_cast<uint8_t>(value >> (8 * i));
    out->Write(buffer, bytes);
}

void WriteTableHead(Util::Stream* out, const PropertyTable* table)
{
    WriteNumber(out, table->readOnly, 1);
    WriteNumber(out, table->entries.size(), 8);
}

// Reads what the stream holds and knows how much is left, so no count is trusted
// beyond the bytes that are really there.
class BlobReader {
public:
    explicit BlobReader(Util::Stream* in) : m_in(in)
    {
        const int64_t size = in->GetSize();
        const int64_t at = in->Tell();
        m_bounded = size >= 0 && at >= 0 && at <= size;
        m_left = m_bounded ? static_cast<uint64_t>(size - at) : 0;
    }

    uint64_t Number(size_t bytes)
    {
        uint8_t buffer[8];
        Exactly(buffer, bytes);
        uint64_t value = 0;
        for (size_t i = bytes; i-- > 0;)
            value = value << 8 | buffer[i];
        return value;
    }

    // An announced count of items of at least `smallest` bytes each.
    uint64_t Count(uint64_t smallest)
    {
        const uint64_t count = Number(8);
        // Dividing avoids the overflow that count times smallest could cause. With 100 bytes left
        // and entries of at least 21, a count of 4 passes and 5 is refused.
        if (m_bounded && count > m_left / smallest)
            throw kErrFileTooShort;
        return count;
    }

    // A counted text, its count checked first (each unit takes a byte at least); the
    // stream's own reader then takes it from the count on.
    std::wstring Text()
    {
        const int64_t before = m_in->Tell();
        if (m_bounded && before >= 0) {
            Count(1);
            m_in->Seek(before, Util::SeekBegin);
            // The rewind gives the count's 8 bytes back, or they would be charged twice. From 50
            // left, Count goes to 42, this line back to 50, and a text taking 11 bytes with its
            // count leaves 39.
            m_left += 8;
        }
        std::wstring text = m_in->ReadString();
        const int64_t after = m_in->Tell();
        if (m_bounded && before >= 0 && after >= before)
            m_left -= static_cast<uint64_t>(after - before);
        return text;
    }

private:
    void Exactly(uint8_t* buffer, size_t bytes)
    {
        if (m_bounded && bytes > m_left)
            throw kErrFileTooShort;
        size_t got = 0;
        // Read may deliver less than asked, so the loop goes on until all bytes are there; zero is
        // taken as the end of the stream.
        while (got < bytes) {
            const size_t n = m_in->Read(buffer + got, bytes - got);
            if (n == 0)
                throw kErrFileTooShort;
            got += n;
        }
        if (m_bounded)
            m_left -= bytes;
    }

    Util::Stream* m_in;
    bool m_bounded = false;
    uint64_t m_left = 0;
};

std::shared_ptr<PropertyTable> ReadTableHead(BlobReader& reader, uint64_t& count)
{
    auto table = std::make_shared<PropertyTable>();
    table->readOnly = static_cast<uint8_t>(reader.Number(1));
    count = reader.Count(kSmallestEntry);
    return table;
}

} // namespace

void SerializeTable(const PropertyTable* table, Util::Stream* out)
{
    // A table entry without its table travels as an empty table.
    static const PropertyTable kEmpty;
    // The walk reports entries only, so the root's head is written here, while the visitor writes
    // the head of each sub-table.
    WriteTableHead(out, table);
    WalkTree(table, 0, [out](const std::wstring& name, const PropertyEntry& entry, int) -> const PropertyTable* {
        if (entry.kind != kEntryValue && entry.kind != kEntryTable)
            throw Util::BaseException(L"Unknown table entry type (%d)", static_cast<int>(entry.kind));
        out->WriteString(name);
        WriteNumber(out, entry.kind, 4);
        WriteNumber(out, 0, 1);
        if (entry.kind == kEntryValue) {
            const PropertyValue* record = entry.Record();
            // An absent value and an empty one become the same bytes; the receiver gets an empty
            // text for both.
            out->WriteString(record && record->value ? *record->value : std::wstring());
            return nullptr;
        }
        const PropertyTable* child = entry.SubTable() ? entry.SubTable() : &kEmpty;
        WriteTableHead(out, child);
        return child;
    });
}

std::shared_ptr<PropertyTable> ReadTable(Util::Stream* in)
{
    struct Frame {
        PropertyTable* table;
        uint64_t left;
    };
    BlobReader reader(in);
    uint64_t count = 0;
    std::shared_ptr<PropertyTable> root = ReadTableHead(reader, count);
    std::vector<Frame> stack{{root.get(), count}};
    while (!stack.empty()) {
        if (stack.back().left == 0) {
            stack.pop_back();
            continue;
        }
        // Counted down and read out before any push, which may move the frames in the vector.
        --stack.back().left;
        PropertyTable* parent = stack.back().table;
        std::wstring name = reader.Text();
        const uint32_t kind = static_cast<uint32_t>(reader.Number(4));
        reader.Number(1); // the mark: a received entry is never user-modified
        if (kind == kEntryValue) {
            auto record = std::make_shared<PropertyValue>();
            record->value = reader.Text();
            // For a repeated name the later entry wins. The stack holds no pointer to a table
            // replaced this way, since a child's frame is popped before its parent's next entry is
            // read.
            parent->entries.insert_or_assign(std::move(name), PropertyEntry::MakeValue(std::move(record)));
        } else if (kind == kEntryTable) {
            // While the root's entries are read the stack holds one frame, so its size is the
            // child's depth: 64 levels below the root pass, the 65th is refused.
            if (stack.size() > kMaxTransferDepth)
                throw kErrFileMangled;
            std::shared_ptr<PropertyTable> child = ReadTableHead(reader, count);
            // The frame only borrows the table; the parent's entry owns it.
            PropertyTable* childView = child.get();
            parent->entries.insert_or_assign(std::move(name), PropertyEntry::MakeTable(std::move(child)));
            stack.push_back({childView, count});
        } else {
            throw Util::BaseException(L"Unknown table entry type (%d)", static_cast<int>(kind));
        }
    }
    return root;
}

int SerializeTo(Util::Stream* out)
{
    std::shared_ptr<PropertiesDictionary> store = GetGlobalDictionary();
    // Holding the root by shared reference keeps the tree alive through the write even if the
    // global store is replaced meanwhile.
    std::shared_ptr<PropertyTable> root = store ? store->RootRef() : nullptr;
    if (!root)
        return -1;
    try {
        SerializeTable(root.get(), out);
        return 0;
    } catch (ErrorCode code) {
        Log::Severe(L"Failed to serialize properties (%ld)", static_cast<long>(code));
        return code;
    } catch (const Util::BaseException& e) {
        Log::Severe(L"%ls", e.GetMessageText());
        return -1;
    }
}

int LoadFromStream(Util::MemStream* in)
{
    if (GetGlobalDictionary())
        return 0;
    try {
        auto store = std::make_shared<PropertiesDictionary>(nullptr, nullptr, nullptr);
        std::shared_ptr<PropertyTable> root;
        try {
            root = ReadTable(in);
        } catch (ErrorCode code) {
            // Codes from ReadTable become an exception here and so end as -1; the outer handler
            // for codes serves the other steps.
            throw Util::BaseException(L"Failed to create root dictionary (%ld)", static_cast<long>(code));
        }
        store->InstallRoot(std::move(root));
        // Published last, once the tree is complete, so a failed read leaves no half-built global
        // store behind.
        SetGlobalDictionary(std::move(store));
        return 0;
    } catch (const Util::BaseException& e) {
        Log::Severe(L"%ls", e.GetMessageText());
        return -1;
    } catch (ErrorCode code) {
        Log::Severe(L"Serialized dictionary does not have correct structure (%ld)", static_cast<long>(code));
        return code;
    }
}

} // namespace Props
