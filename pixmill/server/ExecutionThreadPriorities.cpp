/*
 * Turns the thread settings into a list of priorities and keeps it for the life of the process. A
 * configured comma list is parsed item by item until a processor mark ends it; without one the
 * list comes from a thread count. The worker count is derived from the kept list, so later setting
 * changes alter neither.
 */
#include "pixmill/server/ExecutionThreadPriorities.h"

#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/PropertyAccessors.h"

#include <sched.h>

#include <algorithm>
#include <cwchar>
#include <string>

namespace {

int ActiveProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
}

// One item of the comma list: appends a number, or answers false at a "[n]" that ends
// the list on this machine. Anything else is passed over.
bool TakeItem(const std::wstring& item, std::vector<int>& list)
{
    // With 2 processors "[4]" answers false, which ends the list there.
    if (item.size() > 2 && item.front() == L'[' && item.back() == L']') {
        const long needed = std::wcstol(item.c_str() + 1, nullptr, 0);
        return ActiveProcessors() >= needed;
    }
    wchar_t* end = nullptr;
    const long value = std::wcstol(item.c_str(), &end, 0);
    // The whole item must be a number: "9" is clamped to 7, "3x" is dropped.
    if (end != item.c_str() && *end == L'\0')
        list.push_back(static_cast<int>(std::clamp<long>(value, 0, 7)));
    return true;
}

std::vector<int> FromText(std::wstring text)
{
    std::vector<int> list;
    const bool noAutomaticEntry = !text.empty() && text.front() == L'+';
    if (noAutomaticEntry)
        text.erase(0, 1);
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(L',', start);
        if (comma == std::wstring::npos)
            comma = text.size();
        if (comma > start && !TakeItem(text.substr(start, comma - start), list))
            break;
        start = comma + 1;
    }
    // On 2 processors "2,[4],5" stops at the mark with {2} and becomes {2, 0}; "+2,[4],5" stays
    // {2}.
    if (!noAutomaticEntry && std::find(list.begin(), list.end(), 0) == list.end())
        list.push_back(0);
    return list;
}

} // namespace

std::vector<int> BuildExecutionThreadPriorities()
{
    const std::wstring text = Props::GetString(nullptr, L"local.ExecutionThreadPriorities");
    if (CuCompareNoCase(text.c_str(), L"none") == 0) {
        Log::Severe(L"ExecutionThreadPriorities set to none!");
        return {};
    }
    if (!text.empty())
        return FromText(text);
    const std::wstring count = Props::GetString(nullptr, L"local.MaxExecutionThreads");
    const long threads = count.empty() ? 1 : std::wcstol(count.c_str(), nullptr, 0);
    // A count of 3 gives {0, 1, 1, 1}; a negative count adds nothing.
    std::vector<int> list{0};
    list.insert(list.end(), static_cast<size_t>(std::max(threads, 0L)), 1);
    return list;
}

const std::vector<int>& GetExecutionThreadPriorities()
{
    static const std::vector<int> list = BuildExecutionThreadPriorities();
    return list;
}

// The cast precedes the subtraction, so the empty list of "none" gives -1, raised to 0, not a
// wrapped size.
int GetWorkerProcessCount() { return std::max(static_cast<int>(GetExecutionThreadPriorities().size()) - 1, 0); }
