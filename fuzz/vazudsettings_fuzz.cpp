// The Vazud extension's settings: the connection-string split and the account key decoder,
// on any text.
#include "FuzzInput.h"
#include "linkobjects/Vazud/ConnectionString.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const bool decode = input.Flag();
    const std::wstring text = input.Text(false);
    if (decode) {
        std::vector<uint8_t> key;
        const int code = vazud::DecodeAccountKey(text, key);
        fuzz::Check(code == 0 || code == vazud::kKeyBadCharacter || code == vazud::kKeyTooLong, "a known code");
        fuzz::Check(code != 0 || key.size() <= vazud::kKeyLimit, "a decoded key keeps to the limit");
        return 0;
    }
    for (const vazud::Setting& setting : vazud::SplitConnectionString(text)) {
        fuzz::Check(!setting.first.empty() && !setting.second.empty(), "keys and values are never empty");
        for (const std::wstring* part : {&setting.first, &setting.second})
            fuzz::Check(part->find_first_of(L";=") == std::wstring::npos, "no delimiter inside a token");
    }
    return 0;
}
