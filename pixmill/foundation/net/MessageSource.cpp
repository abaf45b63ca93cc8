/*
 * Writes a message to a stream piece by piece, without collecting it first. The constructor sends
 * the header, the Add methods send one parameter per call, and End sends the end line and flushes.
 * m_state keeps the order: BeginResponseData with a count above 0 blocks further parameters and
 * End until WriteParamData has delivered exactly that many bytes. The static line writers carry no
 * state and also serve Message.
 */
#include "pixmill/foundation/net/MessageSource.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextUtil.h"

#include <string>

namespace Util {

namespace {

// The backslash is escaped as well, so a text holding a backslash followed by n does not come back
// as a line feed.
std::wstring Escaped(const wchar_t* value)
{
    return CuReplaceChars(value ? value : L"", {{L'\n', L"\\n"}, {L'\r', L"\\r"}, {L'\\', L"\\\\"}});
}

} // namespace

void MessageSource::WriteHeader(StreamBuffer& out, const wchar_t* name, int32_t major, int32_t minor)
{
    out.Printf(L"OMSG%d.%d %ls %d.%d\n", kProtocolMajor, kProtocolMinor, name ? name : L"", major, minor);
}

// Text lines always end with a bare LF, also on streams that write CR LF elsewhere.
void MessageSource::WriteTextLine(StreamBuffer& out, const wchar_t* name, const wchar_t* value)
{
    // The name goes out unescaped, so it must not hold a colon or a line end: MessageSink splits
    // at the first colon.
    out.PutString(name);
    out.PutChar(L':');
    out.PutString(Escaped(value));
    out.PutChar(L'\n');
}

void MessageSource::WriteBlockLine(StreamBuffer& out, const wchar_t* name, uint64_t count)
{
    out.PutString(name);
    out.Printf(L"@%llu\n", static_cast<unsigned long long>(count));
}

void MessageSource::WriteEndLine(StreamBuffer& out) { out.PutString(L":\n"); }

MessageSource::MessageSource(StreamBuffer* out, const wchar_t* name) : m_out(out), m_name(name ? name : L"")
{
    // The stream must outlive this object, as the destructor may still write to it.
    WriteHeader(*m_out, m_name.c_str(), m_major, m_minor);
}

MessageSource::~MessageSource()
{
    // An exception must not leave a destructor; when data is still owed, End raises and no end
    // line is written.
    try {
        End();
    } catch (...) {
    }
}

void MessageSource::CheckCanAdd() const
{
    if (m_state == StateDataPending)
        throw MessageException(L"Illegal attempt to add param before all file param data written.");
    if (m_state == StateEnded)
        throw MessageException(L"Illegal attempt to add param to an ended message.");
}

void MessageSource::AddParam(const wchar_t* name, int32_t value)
{
    CheckCanAdd();
    WriteTextLine(*m_out, name, std::to_wstring(value).c_str());
}

void MessageSource::AddIntListParam(const wchar_t* name, const std::vector<int32_t>& values)
{
    CheckCanAdd();
    std::wstring text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            text += L',';
        text += std::to_wstring(values[i]);
    }
    WriteTextLine(*m_out, name, text.c_str());
}

void MessageSource::AddTextParam(const wchar_t* name, const wchar_t* value)
{
    CheckCanAdd();
    WriteTextLine(*m_out, name, value);
}

void MessageSource::AddBlobParam(const wchar_t* name, const void* bytes, size_t count)
{
    CheckCanAdd();
    WriteBlockLine(*m_out, name, count);
    m_out->WriteBytes(bytes, count);
}

void MessageSource::AddFileParam(const wchar_t* name, const wchar_t* fileName, const void* bytes, size_t count)
{
    CheckCanAdd();
    m_out->PutString(name);
    m_out->Printf(L"@%llu@", static_cast<unsigned long long>(count));
    m_out->PutString(fileName);
    m_out->PutChar(L'\n');
    m_out->WriteBytes(bytes, count);
}

void MessageSource::BeginResponseData(uint64_t count)
{
    CheckCanAdd();
    WriteBlockLine(*m_out, L"ResponseData", count);
    m_pending = count;
    if (count != 0)
        m_state = StateDataPending;
}

void MessageSource::WriteParamData(const void* bytes, size_t count)
{
    if (m_state != StateDataPending)
        throw MessageException(L"Param write not expected.");
    if (count > m_pending)
        throw MessageException(L"Too many bytes written to param.");
    m_out->WriteBytes(bytes, count);
    // After BeginResponseData with 10, pieces of 4 and 6 bring this to 6 and then 0, and
    // parameters may follow again.
    m_pending -= count;
    if (m_pending == 0)
        m_state = StateOpen;
}

void MessageSource::End()
{
    // Makes End repeatable: after an explicit call the destructor adds no second end line.
    if (m_state == StateEnded)
        return;
    if (m_state == StateDataPending)
        throw MessageException(L"Message ended before all param data written.");
    WriteEndLine(*m_out);
    m_out->Flush();
    m_state = StateEnded;
}

} // namespace Util
