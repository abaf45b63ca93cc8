// Selection lists ("0-2,Back*"): every index picked lies among the children, whatever the
// numbers, steps and wildcards; a wildcard that is no pattern raises the pattern's error,
// as the commands that take selections expect.
#include "FuzzInput.h"

#include "pixmill/foundation/CuPRegex.h"
#include "pixmill/media/model/SelectionList.h"

#include <string>
#include <vector>

namespace {

const std::vector<std::wstring> kNames = {L"Back", L"Front", L"Backdrop", L"*", L"", L"layer 5", L"[x]"};

const wchar_t* NameOf(int64_t index, void*)
{
    return index >= 0 && static_cast<size_t>(index) < kNames.size() ? kNames[index].c_str() : nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    // Counts stay small enough that a list of wide ranges cannot exhaust memory.
    static const int64_t kCounts[] = {0, 1, 3, 7, 1000};
    const int64_t count = kCounts[input.Byte() % 5];
    const uint8_t flags = input.Byte();
    uint32_t options = flags & 1 ? uint32_t{kSelectionCountFromOne} : 0u;
    const bool named = count <= 7 && (flags & 2);
    const std::wstring text = input.Text(false);

    try {
        std::vector<int32_t> picked =
            ParseSelectionList(text, count, named ? NameOf : nullptr, nullptr, flags & 4 ? nullptr : &options);
        for (int32_t index : picked)
            fuzz::Check(index >= 0 && index < count, "a picked index lies among the children");
    } catch (const CuPRegex::exception&) {
        // a wildcard that is no pattern
    }
    int64_t first = FirstSelectedIndex(count, text);
    fuzz::Check(first == -1 || (first >= 0 && first < count), "the first index lies among the children");
    return 0;
}
