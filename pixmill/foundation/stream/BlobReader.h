// Reads a serialised record that came from outside this process (a worker's response, a
// request handed to a worker, a batch's status file): little-endian integers and counted
// texts, with every count checked against the bytes left before anything is allocated.
// A record that is cut short or announces more than it holds is refused with
// Util::BaseException "<what> refused: <why>", never over-read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Util {

class Stream;

class BlobReader {
public:
    // what names the record in refusals ("Request blob").
    BlobReader(Stream& in, const wchar_t* what) : m_in(in), m_what(what) {}

    [[noreturn]] void Refuse(const wchar_t* why) const;
    // Bytes the stream still holds, or -1 when it cannot tell.
    int64_t BytesLeft();
    void ReadExact(void* buffer, size_t count);
    // An unsigned integer of size bytes (1 to 8), least significant byte first.
    uint64_t ReadLittleEndian(size_t size);
    // An 8-byte count of items, each taking at least unitBytes of what follows.
    uint64_t ReadCount(int64_t unitBytes);
    // A counted text in Stream::WriteString's form; each unit takes at least one byte.
    std::wstring ReadText();
    Stream& GetStream() { return m_in; }

private:
    Stream& m_in;
    const wchar_t* m_what;
};

// The writing side: value in size bytes, least significant first.
void WriteLittleEndian(Stream& out, uint64_t value, size_t size);

} // namespace Util
