// UTF-8 decoding: the counted and terminated forms agree, read nothing past the bytes
// they are given, and never produce a value past U+10FFFF from a valid text.
#include "FuzzInput.h"

#include "pixmill/foundation/MallocHolder.h"
#include "pixmill/foundation/TextConvert.h"

#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const size_t capacity = 1 + input.Byte() % 40;
    const size_t length = input.RestSize();
    // An exactly sized block without a terminator for the counted forms.
    auto exact = std::make_unique<char[]>(length + (length == 0));
    std::memcpy(exact.get(), input.Rest(), length);
    std::string_view view(exact.get(), length);

    std::wstring counted;
    const bool valid = CuUtf8TryToWide(view, counted);
    if (valid) {
        for (wchar_t c : counted)
            fuzz::Check(static_cast<uint32_t>(c) <= 0x10FFFFu, "decoded values stay within Unicode");
    } else {
        fuzz::Check(counted.empty(), "a refused text leaves nothing behind");
    }
    fuzz::Check(CuUtf8ToWideString(view) == (valid ? counted : std::wstring()), "both counted forms agree");
    std::u16string units;
    CuUnitUtf8ToUtf16(view, units);
    if (length > 0) {
        std::wstring assigned;
        CuAssignUtf8(assigned, exact.get(), length);
    }
    fuzz::Check(CuUtf16FromBytes(exact.get(), length, length % 2).size() == length / 2, "two bytes a unit");
    for (int n = 1; n <= 3 && static_cast<size_t>(n) <= length; ++n)
        CuUtf8DecodeChar(reinterpret_cast<const unsigned char*>(exact.get()), n);

    // The terminated forms agree with the counted one up to the first NUL.
    const std::string terminated(view);
    const std::string prefix(terminated.c_str());
    std::wstring beforeNul;
    const bool prefixValid = CuUtf8TryToWide(prefix, beforeNul);
    fuzz::Check(CuUtf8Length(terminated.c_str()) == (prefixValid ? static_cast<int64_t>(beforeNul.size()) : -1),
                "the length agrees with decoding");
    MallocHolder<wchar_t> copy = CuUtf8ToWideAlloc(terminated.c_str());
    fuzz::Check(static_cast<bool>(copy), "a terminated copy");
    fuzz::Check(std::wstring(copy.get()) == (prefixValid ? std::wstring(beforeNul.c_str()) : std::wstring()),
                "the terminated copy agrees with decoding");
    auto destination = std::make_unique<wchar_t[]>(capacity);
    CuUtf8ToWide(destination.get(), terminated.c_str(), capacity);
    std::wstring assigned;
    CuAssignUtf8(assigned, terminated.c_str(), 0);
    fuzz::Check(assigned == (prefixValid ? beforeNul : std::wstring()), "assigning agrees with decoding");
    return 0;
}
