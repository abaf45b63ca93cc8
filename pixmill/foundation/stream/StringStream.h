// A read-write memory stream of type 7 (UTF-16LE): the body of BufferedStringStream.
#pragma once

#include "pixmill/foundation/stream/MemStream.h"

namespace Util {

class StringStream : public MemStream {
public:
    StringStream() : MemStream(ModeReadWrite, TypeUTF16LE) {}
};

} // namespace Util
