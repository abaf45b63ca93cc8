/*
 * Collects named entries and sends them in one go through MessageSource's static line writers, so
 * the line format and the escaping live in one place.
 */
#include "pixmill/foundation/net/Message.h"

#include "pixmill/foundation/net/MessageSource.h"

namespace Util {

Message::Message(const wchar_t* name) : m_name(name ? name : L"") {}

void Message::SetParam(const wchar_t* name, const wchar_t* value)
{
    std::wstring key = name ? name : L"";
    m_entries.insert_or_assign(key, MessageEntry(key.c_str(), value, false));
}

void Message::Write(StreamBuffer& out) const
{
    MessageSource::WriteHeader(out, m_name.c_str(), m_major, m_minor);
    for (const auto& [name, entry] : m_entries) {
        if (entry.IsText()) {
            MessageSource::WriteTextLine(out, name.c_str(), entry.GetText().c_str());
        } else {
            // The bytes follow their line without a separator; the count alone tells a reader
            // where they end.
            MessageSource::WriteBlockLine(out, name.c_str(), static_cast<uint64_t>(entry.GetSize()));
            out.WriteBytes(entry.GetData(), static_cast<size_t>(entry.GetSize()));
        }
    }
    MessageSource::WriteEndLine(out);
    out.Flush();
}

} // namespace Util
