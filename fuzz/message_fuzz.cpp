// Feeds arbitrary bytes to the message reader (with a folder for received files, so
// the file path checks run) and to the entry persistence reader.
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/net/MessageEntry.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Makes the folder on the first call and returns the same one for later inputs; the path is empty
// when mkdtemp fails.
const std::wstring& ReceiveFolder()
{
    static const std::wstring folder = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/message_fuzz-XXXXXX";
        // mkdtemp overwrites the X's in place, so the pattern must be a writable string.
        return mkdtemp(pattern.data()) ? CuWidePath(pattern.c_str()) : std::wstring();
    }();
    return folder;
}

void Fill(Util::MemStream& stream, const uint8_t* data, size_t size)
{
    if (size > 0)
        stream.Write(data, size);
    // Writing leaves the position at the end, so without this rewind a reader would find nothing.
    stream.Seek(0, Util::SeekBegin);
}

void ReadMessages(const uint8_t* data, size_t size)
{
    Util::MemStream stream(Util::MemStream::ModeReadWrite, Util::TypeText);
    Fill(stream, data, size);
    Util::StreamBuffer buffer(&stream);
    Util::MessageLimits limits;
    limits.maxLineLength = 4096;
    limits.maxBlockSize = 1 << 20;
    limits.maxEntries = 1000;
    try {
        // Constructing the sink does the reading. The sinks share one buffer, so each message
        // starts where the last one stopped, and the first refusal ends the loop.
        for (int i = 0; i < 4; ++i)
            Util::MessageSink sink(&buffer, ReceiveFolder().c_str(), limits);
    } catch (const Util::BaseException&) {
    }
}

// Only the engine's exception counts as a refusal here; another type would escape and end the run.
void RestoreEntry(const uint8_t* data, size_t size)
{
    Util::MemStream stream(Util::MemStream::ModeReadWrite, Util::TypeBinary);
    Fill(stream, data, size);
    Util::StreamBuffer buffer(&stream);
    try {
        Util::MessageEntry entry;
        entry.Restore(buffer, 1 << 20);
        (void)entry.GetText();
    } catch (const Util::BaseException&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Each reader fills its own stream, so the first leaves the whole input for the second.
    ReadMessages(data, size);
    RestoreEntry(data, size);
    return 0;
}
