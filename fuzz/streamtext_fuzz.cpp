// Stream text in every coding (types 2 to 7): characters and lines come to an end, carry
// no value past U+10FFFF, and undecodable bytes raise the stream's exception.
#include "FuzzInput.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t flags = input.Byte();
    const size_t bytes = input.RestSize();
    Util::MemStream stream(input.Rest(), bytes);
    stream.SetStreamType(2 + flags % 6);
    Util::StreamBuffer buffer(&stream, 1 + (flags >> 3));
    try {
        size_t lines = 0;
        for (std::wstring line; buffer.ReadLine(line);) {
            fuzz::Check(++lines <= bytes + 1, "reading lines comes to an end");
            for (wchar_t c : line)
                fuzz::Check(static_cast<uint32_t>(c) <= 0x10FFFFu, "characters stay within Unicode");
        }
    } catch (const Util::BaseException&) {
        // undecodable bytes
    }
    return 0;
}
