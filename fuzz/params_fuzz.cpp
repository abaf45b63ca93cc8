// Parameter texts ("Name=a.bmp Width=10") and integer lists ("1-3,7"): every text is
// parsed or refused with 13 (a list that expands past its cap fails with 1, the allocation
// error), and a parsed set writes itself back.
#include "FuzzInput.h"

#include "pixmill/foundation/HostHeap.h"
#include "pixmill/media/model/ParamSet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const bool asList = input.Flag();
    const std::wstring text = input.Text();

    if (asList) {
        IntListPtr list;
        int code = ParseIntList(text.c_str(), list);
        fuzz::Check(code == 0 ? list != nullptr && list->count >= 0 : (code == 13 || code == 1) && list == nullptr,
                    "an integer list is parsed, refused with 13 or too long with 1");
        return 0;
    }

    ParamSet* raw = nullptr;
    fuzz::Check(ParamSetNew(&raw) == 0, "a new set");
    ParamSetPtr set(raw);
    int code = ParamSetParseText(text.c_str(), set.get());
    fuzz::Check(code == 0 || code == 13, "a parameter text is parsed or refused with 13");
    if (wchar_t* written = set->toText())
        HostHeapFree(written);

    ParamSet* fromText = nullptr;
    fuzz::Check(ParamSetFromText(&fromText, text.c_str()) == 0, "a set from any text");
    ParamSetFree(fromText);
    return 0;
}
