// The other side of the request blob round trip: reads the blob file named first,
// writes the record's picture to the second file and the record written again as a
// blob to the third. Exit 1 when the blob is refused (the message on standard error).
#include "RequestDump.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/stream/MemStream.h"

#include <fstream>
#include <iterator>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        Util::MemStream blob(bytes.data(), bytes.size());
        std::unique_ptr<Request> request = ReadRequestBlob(blob);
        std::ofstream(argv[2], std::ios::binary) << requesttest::DumpRequest(*request);
        Util::MemStream again;
        WriteRequestBlob(again, *request);
        std::ofstream(argv[3], std::ios::binary)
            .write(reinterpret_cast<const char*>(again.GetData()), static_cast<std::streamsize>(again.GetSize()));
        return 0;
    } catch (const Util::BaseException& e) {
        std::fprintf(stderr, "%s\n", CuWideToUtf8String(e.GetMessageText()).c_str());
        return 1;
    }
}
