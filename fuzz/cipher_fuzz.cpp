// Feeds arbitrary files to the enciphered-file reader, and checks that enciphering
// then deciphering under a key taken from the input gives the input back.
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/stream/EncrCipher.h"
#include "pixmill/foundation/stream/EncrScriptFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string& ScratchFile()
{
    static const std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/cipher_fuzz-XXXXXX";
        int fd = mkstemp(pattern.data());
        if (fd >= 0)
            close(fd);
        return pattern;
    }();
    return path;
}

void ReadFile(const uint8_t* data, size_t size)
{
    // Scripts open only under a configured key: the shipped one, which the seeds use.
    static const bool keyed = setenv("VELUMI_SCRIPT_CIPHER_KEY", "Velumi+Ductus script key 2026", 0) == 0;
    (void)keyed;
    FILE* out = std::fopen(ScratchFile().c_str(), "wb");
    if (!out)
        return;
    std::fwrite(data, 1, size, out);
    std::fclose(out);
    try {
        Util::EncrScriptFile file(CuWidePath(ScratchFile().c_str()));
        char chunk[4096];
        while (file.Read(chunk, sizeof chunk) > 0) {}
    } catch (const Util::BaseException&) {
    }
}

void RoundTrip(const uint8_t* data, size_t size)
{
    size_t keyLength = size > 0 ? data[0] % 32 : 0;
    if (keyLength + 1 > size)
        return;
    const uint8_t* key = data + 1;
    std::vector<uint8_t> body(data + 1 + keyLength, data + size);
    std::vector<uint8_t> copy = body;
    Util::EncrCipher::Encipher(key, keyLength, copy.data(), copy.size());
    Util::EncrCipher::Decipher(key, keyLength, copy.data(), copy.size());
    if (copy != body)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ReadFile(data, size);
    RoundTrip(data, size);
    return 0;
}
