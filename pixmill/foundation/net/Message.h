// A whole message held in memory and written at once, entries in name order.
#pragma once

#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/net/MessageEntry.h"
#include "pixmill/foundation/stream/StreamBuffer.h"

#include <map>
#include <string>

namespace Util {

// Entry names order by their UTF-16 code units, case-sensitive.
using MessageEntryMap = std::map<std::wstring, MessageEntry, StringDictLess>;

class Message {
public:
    explicit Message(const wchar_t* name);
    virtual ~Message() = default;

    // A text entry, replacing one of the same name.
    void SetParam(const wchar_t* name, const wchar_t* value);
    // Header, every entry (texts as text lines, anything else as a block), end line,
    // then a flush.
    void Write(StreamBuffer& out) const;

    const std::wstring& GetName() const { return m_name; }
    const MessageEntryMap& GetEntries() const { return m_entries; }

private:
    std::wstring m_name;
    int32_t m_major = 1;
    int32_t m_minor = 0;
    MessageEntryMap m_entries;
};

} // namespace Util
