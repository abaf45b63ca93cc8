/*
 * Turns a variadic description of command-line arguments into a linked list of descriptors, then
 * parses an argv against that list and stores values through the caller's pointers. Building reads
 * each format, its targets and its doc text in order, and a mistake in one item drops the whole
 * list. Parsing resets the list, hands flags, positionals and surplus words to their items, and
 * last checks for required positionals still waiting. A sublist is parsed by a nested call on the
 * words gathered for it. Errors are printed to stderr where they are found, then returned as a
 * status or a null list.
 */
#include "pixmill/foundation/CuArgList.h"

#include "pixmill/foundation/CuExpr.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/TextUtil.h"

#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <memory>

namespace {

// Counts from 0 to 31 each need a bit in the 32-bit countMask, so a format can hold at most 31
// conversions.
constexpr int kMaxCodes = 31;
constexpr size_t kDocRoom = 256;
constexpr size_t kMaxListParams = 999;
constexpr size_t kUsageColumn = 24;
// scanf conversions whose target is one fixed-size object; others (n, p, s, [ ...) are
// refused when the list is built.
constexpr std::wstring_view kScanCodes = L"iouxXceEgGaA";

// One handler for the process, not per list: a build that names a bare-dash handler replaces the
// last one, and freeing a list leaves it set.
std::atomic<CuArgSubroutine> g_bareDashHandler{nullptr};

void PrintError(const wchar_t* format, ...)
{
    std::wstring text;
    va_list args;
    va_start(args, format);
    WStringFormatV(text, format, args);
    va_end(args);
    CuWriteConsole(stderr, text);
}

// Wide text is aligned to wchar_t and so has an even address; a set low bit shows that the entry
// cannot be a string to read.
bool IsMarkerOrOdd(void* entry) { return (reinterpret_cast<uintptr_t>(entry) & 1) != 0; }

std::wstring Quoted(const std::wstring* text) { return text ? L"\"" + *text + L"\"" : L"\"\""; }

// ---- building ------------------------------------------------------------------------

struct ListDeleter {
    void operator()(CuArgDescriptor* list) const { CuArgListFree(list); }
};
using ListHolder = std::unique_ptr<CuArgDescriptor, ListDeleter>;

bool IsKnownCode(wchar_t code)
{
    return std::wstring_view(L"dDfFsS").find(code) != std::wstring_view::npos ||
           kScanCodes.find(code) != std::wstring_view::npos;
}

// Splits the format into flag, codes and acceptable counts; false after printing why.
bool ParseFormat(CuArgDescriptor& item, const std::wstring& original)
{
    const std::wstring& format = item.format;
    size_t pos = 0;
    if (!format.empty() && format[0] == L'-') {
        pos = format.find_first_of(L" %[");
        if (pos == std::wstring::npos)
            pos = format.size();
        item.flag = format.substr(0, pos);
    }
    // Bit n is set when n values are acceptable. For "-size %d[%d]" the bracket sets bit 1 and the
    // end of the format sets bit 2, so the mask is 6: one or two values, but not none.
    uint32_t mask = 0;
    bool closed = false;
    for (; pos < format.size(); ++pos) {
        const wchar_t c = format[pos];
        if (closed && c != L']' && c != L' ') {
            PrintError(L"bad format (%ls), nothing allowed after ']'s\n", original.c_str());
            return false;
        }
        if (c == L' ')
            continue;
        if (c == L']') {
            closed = true;
        } else if (c == L'[') {
            // The guard keeps the shift below 32 while an overlong format is still being read;
            // such a format is refused after the loop.
            if (item.codes.size() < 32)
                mask |= 1u << item.codes.size();
        } else if (c == L'%' && pos + 1 < format.size() && IsKnownCode(format[pos + 1])) {
            item.codes += format[++pos];
        } else {
            PrintError(L"arg: bad format string (%ls)\n", original.c_str());
            return false;
        }
    }
    if (item.codes.size() > kMaxCodes) {
        PrintError(L"out of bits in parammask! too many params to %ls\n", original.c_str());
        return false;
    }
    mask |= 1u << item.codes.size();
    item.countMask = static_cast<int32_t>(mask);
    item.count = static_cast<int16_t>(item.codes.size());
    return true;
}

// One printf conversion of a documentation text, taking its value from args.
void FormatDocConversion(std::wstring& out, const std::wstring& flags, wchar_t conversion, bool longValue,
                         va_list& args)
{
    switch (conversion) {
    case L'd':
    case L'o':
    case L'x':
    case L'X':
        if (longValue)
            WStringAppendFormat(out, (flags + L'l' + conversion).c_str(), va_arg(args, long));
        else
            WStringAppendFormat(out, (flags + conversion).c_str(), va_arg(args, int));
        break;
    case L'c':
        WStringAppendFormat(out, (flags + L"lc").c_str(), static_cast<wint_t>(va_arg(args, int)));
        break;
    case L'D':
    case L'O':
        WStringAppendFormat(out, (flags + L'l' + wchar_t(conversion == L'D' ? L'd' : L'o')).c_str(),
                            va_arg(args, long));
        break;
    case L'e':
    case L'f':
    case L'g':
        WStringAppendFormat(out, (flags + conversion).c_str(), va_arg(args, double));
        break;
    case L's':
        if (longValue) {
            const wchar_t* text = va_arg(args, const wchar_t*);
            WStringAppendFormat(out, (flags + L"ls").c_str(), text ? text : L"(null)");
        } else {
            const char* text = va_arg(args, const char*);
            const std::wstring wide = CuUtf8ToWideString(text ? text : "(null)");
            WStringAppendFormat(out, (flags + L"ls").c_str(), wide.c_str());
        }
        break;
    }
}

// Expands the documentation text's own conversions from the entries that follow it.
std::wstring ExpandDoc(const wchar_t* doc, va_list& args)
{
    std::wstring out;
    for (const wchar_t* p = doc; *p; ++p) {
        if (*p != L'%') {
            out += *p;
            continue;
        }
        if (p[1] == L'%') {
            out += L'%';
            ++p;
            continue;
        }
        std::wstring flags = L"%";
        bool longValue = false;
        const wchar_t* q = p + 1;
        for (; *q == L'-' || *q == L'.' || (*q >= L'1' && *q <= L'9') || *q == L'h' || *q == L'l'; ++q) {
            if (*q == L'l')
                longValue = true;
            else if (*q != L'h')
                flags += *q;
        }
        if (*q == 0) {
            PrintError(L"arg: premature end of string in (%ls)\n", doc);
            break;
        }
        if (std::wstring_view(L"DOXcdefgosx").find(*q) == std::wstring_view::npos) {
            // One entry is consumed even for an unknown code, so the conversions after it still
            // read their own values.
            PrintError(L"arg: unknown format code %%%lc in %ls\n", static_cast<wint_t>(*q), doc);
            (void)va_arg(args, void*);
        } else {
            FormatDocConversion(out, flags, *q, longValue, args);
        }
        p = q;
    }
    if (out.size() > kDocRoom - 1)
        out.resize(kDocRoom - 1);
    return out;
}

void SetKind(CuArgDescriptor& item, int16_t kind) { item.kind = kind; }

// Reads the item's value targets or marker and its documentation text; false after
// printing why.
bool ReadEntries(CuArgDescriptor& item, const std::wstring& original, va_list& args)
{
    // Each marker is followed by one pointer, whose meaning depends on the row: an int32_t to set,
    // a function to call or a list to parse.
    static constexpr struct {
        void* const* marker;
        int16_t kind;
        const wchar_t* name;
    } kMarkers[] = {
        {&kCuArgFlag, kCuArgBoolean, L"FLAG"},
        {&kCuArgSubr, kCuArgSubroutine, L"SUBR"},
        {&kCuArgSublist, kCuArgSublistKind, L"SUBLIST"},
    };
    for (;;) {
        void* entry = va_arg(args, void*);
        if (!entry)
            break;
        bool isMarker = false;
        for (const auto& marker : kMarkers) {
            if (entry != *marker.marker)
                continue;
            isMarker = true;
            // The kind is already set when the format has conversions or another marker came
            // first, so an item cannot mix values with a marker or carry two markers.
            if (item.kind != 0) {
                PrintError(L"arg: %ls doesn't belong in %ls paramlist\n", marker.name, original.c_str());
                return false;
            }
            SetKind(item, marker.kind);
            void* target = va_arg(args, void*);
            if (marker.kind == kCuArgBoolean)
                item.values.push_back(target);
            else if (marker.kind == kCuArgSubroutine)
                item.subroutine = reinterpret_cast<CuArgSubroutine>(target);
            else
                item.sublist = static_cast<CuArgDescriptor*>(target);
        }
        if (isMarker || entry == kCuArgBareDash)
            continue;
        // The first count entries are value targets and the next is the doc text. With "%d %d" two
        // pointers are taken and the third entry is read as text, so the number of targets must
        // match the format exactly.
        if (item.kind != kCuArgBoolean && item.values.size() < static_cast<size_t>(item.count)) {
            item.values.push_back(entry);
            continue;
        }
        if (IsMarkerOrOdd(entry))
            break;
        item.doc = ExpandDoc(static_cast<const wchar_t*>(entry), args);
        return true;
    }
    const std::wstring quoted = Quoted(&original);
    PrintError(L"bad arg call: missing %ls after %ls%ls%ls\n", L"doc string", L"", quoted.c_str(), L"");
    return false;
}

// One item from its format on; null after printing why.
CuArgDescriptor* BuildItem(const wchar_t* formatText, va_list& args)
{
    auto item = std::make_unique<CuArgDescriptor>();
    const std::wstring original = formatText;
    // Names are themselves separated by ':', so the format ends at the first one.
    const size_t colon = original.find(L':');
    // For "-size %d %d:width:height" the format is "-size %d %d" and the names are "width:height";
    // without a colon substr takes the whole text.
    item->format = original.substr(0, colon);
    if (colon != std::wstring::npos)
        item->names = original.substr(colon + 1);
    if (!ParseFormat(*item, original))
        return nullptr;
    if (item->count > 0)
        item->kind = item->flag.empty() ? kCuArgPositional : kCuArgWithParams;
    if (!ReadEntries(*item, original, args))
        return nullptr;
    if (item->kind == kCuArgSublistKind && item->flag.empty()) {
        PrintError(L"arg: sublist must be given a flag name\n");
        return nullptr;
    }
    // Such a flag would be handed surplus values without consuming any: refused.
    if (item->kind == kCuArgBoolean && item->flag.empty()) {
        PrintError(L"arg: FLAG must be given a flag name (%ls)\n", original.c_str());
        return nullptr;
    }
    if (item->kind == 0)
        item->kind = kCuArgDocOnly;
    if (item->kind == kCuArgSubroutine)
        item->format += L" ...";
    return item.release();
}

} // namespace

CuArgDescriptor* CuArgListBuild(int32_t ignored, ...)
{
    va_list args;
    va_start(args, ignored);
    CuArgDescriptor* list = CuArgListBuildV(args);
    va_end(args);
    return list;
}

// Returns the head of a list the caller frees with CuArgListFree. Null comes back after an error,
// which has been printed, and also when the first entry is already the terminator.
CuArgDescriptor* CuArgListBuildV(va_list source)
{
    va_list args;
    // The helpers advance the position through a va_list reference. A local copy is a real va_list
    // even where a parameter of that type decays to a pointer, and it leaves the caller's position
    // alone.
    va_copy(args, source);
    ListHolder list;
    CuArgDescriptor* last = nullptr;
    for (;;) {
        void* entry = va_arg(args, void*);
        if (!entry)
            break;
        if (entry == kCuArgBareDash) {
            // The declarations before it stay in the list.
            g_bareDashHandler.store(reinterpret_cast<CuArgSubroutine>(va_arg(args, void*)));
            continue;
        }
        if (IsMarkerOrOdd(entry)) {
            const std::wstring previous = last ? Quoted(&last->doc) : Quoted(nullptr);
            PrintError(L"bad arg call: missing %ls after %ls%ls%ls\n", L"format string", L"", previous.c_str(), L"");
            list.reset();
            break;
        }
        CuArgDescriptor* item = BuildItem(static_cast<const wchar_t*>(entry), args);
        if (!item) {
            list.reset();
            break;
        }
        if (last)
            last->next = item;
        else
            list.reset(item);
        last = item;
    }
    va_end(args);
    return list.release();
}

// Walks the next chain in a loop, so a long list costs no stack, and reads next before the item is
// destroyed at the end of the pass. A sublist is not followed; null is accepted.
void CuArgListFree(CuArgDescriptor* list)
{
    while (list) {
        std::unique_ptr<CuArgDescriptor> item(list);
        list = item->next;
    }
}

// ---- parsing -------------------------------------------------------------------------

namespace {

// Tells a value from a flag. "-5", "-.5", "-(2+3)" and "--" are values, and so is an empty
// argument; "-", "-x", "-{" and "-}" are not.
bool IsValueArgument(const wchar_t* arg)
{
    if (arg[0] != L'-')
        return true;
    const wchar_t next = arg[1];
    return (next >= L'0' && next <= L'9') || next == L'(' || next == L'+' || next == L'-' || next == L'.';
}

bool IsGroupOpen(const wchar_t* arg) { return std::wcscmp(arg, L"-{") == 0; }
bool IsGroupClose(const wchar_t* arg) { return std::wcscmp(arg, L"-}") == 0; }

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix)
{
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= text.size() || CuFoldAscii(text[i]) != CuFoldAscii(prefix[i]))
            return false;
    }
    return true;
}

// The test is a range over the kind values, so their numeric order matters: a kind placed between
// these two becomes selectable by flag.
bool IsMatchable(const CuArgDescriptor& item)
{
    return !item.flag.empty() && item.kind >= kCuArgBoolean && item.kind <= kCuArgSublistKind;
}

// Clears what the last parse left, so one list can be parsed again. FLAG targets become 0 even
// when the flag is not given, while the other targets keep the caller's values as defaults.
void ResetList(CuArgDescriptor* list)
{
    for (CuArgDescriptor* item = list; item; item = item->next) {
        item->seen = 0;
        if (item->kind == kCuArgBoolean && !item->values.empty() && item->values[0])
            *static_cast<int32_t*>(item->values[0]) = 0;
        if (item->kind == kCuArgSublistKind)
            ResetList(item->sublist);
    }
}

// Every item of the list and its sublists, in order.
template <class Visit>
bool VisitItems(CuArgDescriptor* list, Visit&& visit)
{
    // A visitor that returns true ends the walk at every level. The same visitor goes down into
    // sublists, so what it gathers spans them all.
    for (CuArgDescriptor* item = list; item; item = item->next) {
        if (visit(*item))
            return true;
        if (item->kind == kCuArgSublistKind && VisitItems(item->sublist, visit))
            return true;
    }
    return false;
}

// Puts the names in place of the conversions, in order: "-size %d %d" with "width:height" reads
// "-size width height". Conversions left over when the names run out keep their percent form.
std::wstring UsageName(const CuArgDescriptor& item)
{
    if (!item.names)
        return item.format;
    std::vector<std::wstring> names;
    for (size_t start = 0;;) {
        const size_t colon = item.names->find(L':', start);
        names.push_back(item.names->substr(start, colon - start));
        if (colon == std::wstring::npos)
            break;
        start = colon + 1;
    }
    std::wstring out;
    size_t next = 0;
    for (size_t i = 0; i < item.format.size(); ++i) {
        if (item.format[i] == L'%' && i + 1 < item.format.size() && next < names.size()) {
            out += names[next++];
            ++i;
        } else {
            out += item.format[i];
        }
    }
    return out;
}

// One parse of one argv against one list. Run goes from argument to argument, Next picks the item,
// Apply gathers and delivers its values, and the count that comes back moves Run on. The argv and
// the list are borrowed and must outlive the object.
class Parser {
public:
    Parser(int32_t argc, wchar_t** argv, CuArgDescriptor* list) : m_argc(argc), m_argv(argv), m_list(list)
    {
        m_cursor = list;
    }

    // Starts at 1 because argv[0] is the program, or the sublist's flag in a nested parse. Stops
    // at the first negative result; targets stored before it keep their new values.
    int32_t Run()
    {
        ResetList(m_list);
        for (int32_t i = 1; i < m_argc;) {
            const int32_t used = Next(i);
            if (used < 0)
                return used;
            i += used;
        }
        return CheckRequired();
    }

private:
    // Handles the argument at i; the number of arguments used, or a negative result.
    int32_t Next(int32_t i)
    {
        const wchar_t* arg = m_argv[i];
        if (IsValueArgument(arg)) {
            // Unfilled positionals come first, then a SUBR without a flag. Either one takes at
            // least the argument at i, so Run moves forward.
            CuArgDescriptor* item = TakePositional();
            if (!item)
                item = SurplusTaker();
            if (!item) {
                PrintError(L"extra arg: %ls\n", arg);
                return kCuArgBadArgument;
            }
            return Apply(*item, i, i);
        }
        CuArgDescriptor* item = nullptr;
        const int32_t found = FindFlag(i, item);
        if (found < 0)
            return found;
        // The flag itself is not part of what Apply counts. For "-size 3 4" Apply uses 2 and Run
        // moves on by 3.
        const int32_t used = Apply(*item, i + 1, i);
        return used < 0 ? used : used + 1;
    }

    // Each positional item is handed out once, in list order, because the cursor moves past it.
    // Only this list is searched, not its sublists.
    CuArgDescriptor* TakePositional()
    {
        for (; m_cursor; m_cursor = m_cursor->next) {
            if (m_cursor->kind == kCuArgPositional) {
                CuArgDescriptor* item = m_cursor;
                m_cursor = m_cursor->next;
                return item;
            }
        }
        return nullptr;
    }

    // Building refuses a FLAG or SUBLIST without a flag, so what passes this filter is a SUBR with
    // no flag. The first one found takes the surplus, even inside a sublist.
    CuArgDescriptor* SurplusTaker()
    {
        CuArgDescriptor* found = nullptr;
        VisitItems(m_list, [&found](CuArgDescriptor& item) {
            if (!item.flag.empty() || item.kind == kCuArgPositional || item.kind == kCuArgDocOnly)
                return false;
            found = &item;
            return true;
        });
        return found;
    }

    // Ignores case and accepts a shortened flag when one item fits: with "-size" and "-speed",
    // "-si" finds the first and "-s" is ambiguous. An exact match wins, so a flag "-s" stays
    // usable beside "-size". Sublist items take part too.
    int32_t FindFlag(int32_t index, CuArgDescriptor*& out)
    {
        const wchar_t* arg = m_argv[index];
        CuArgDescriptor* exact = nullptr;
        std::vector<CuArgDescriptor*> prefixed;
        VisitItems(m_list, [&](CuArgDescriptor& item) {
            if (!IsMatchable(item))
                return false;
            if (CuCompareNoCase(item.flag.c_str(), arg) == 0) {
                exact = &item;
                return true;
            }
            if (StartsWithNoCase(item.flag, arg))
                prefixed.push_back(&item);
            return false;
        });
        if (exact) {
            out = exact;
            return 0;
        }
        if (prefixed.size() == 1) {
            out = prefixed[0];
            return 0;
        }
        if (prefixed.size() > 1) {
            PrintError(L"ambiguous arg: %ls\n", arg);
            return kCuArgBadArgument;
        }
        if (std::wcscmp(arg, L"-") == 0) {
            if (CuArgSubroutine handler = g_bareDashHandler.load())
                handler(1, m_argv + index);
            else
                CuArgListPrintUsage(m_list);
            return kCuArgBadArgument;
        }
        PrintError(L"unrecognized arg: %ls\n", arg);
        return kCuArgBadArgument;
    }

    // Collects the item's parameters from argument first on into values; the number of
    // arguments used (group markers and spurious closes included).
    int32_t Collect(const CuArgDescriptor& item, int32_t first, std::vector<wchar_t*>& values)
    {
        const bool takesAll = item.kind == kCuArgSubroutine || item.kind == kCuArgSublistKind;
        const size_t limit = takesAll ? kMaxListParams : static_cast<size_t>(item.count);
        int32_t i = first;
        int depth = 0;
        while (i < m_argc) {
            wchar_t* arg = m_argv[i];
            if (depth > 0) {
                // Inside a group everything is a value; only the outermost pair is dropped.
                if (IsGroupOpen(arg))
                    ++depth;
                else if (IsGroupClose(arg))
                    --depth;
                // For "-{ a -{ b -} -}" the values are a, "-{", b and "-}": the inner pair stays
                // so that a nested parse can group again. The limit is not tested inside a group,
                // so surplus values get through, and an unclosed group runs to the end of argv.
                if (depth > 0 || !IsGroupClose(arg))
                    values.push_back(arg);
                ++i;
                continue;
            }
            if (values.size() >= limit)
                break;
            if (IsGroupOpen(arg)) {
                depth = 1;
                ++i;
                continue;
            }
            if (IsGroupClose(arg)) {
                PrintError(L"ignoring spurious -}\n");
                ++i;
                continue;
            }
            if (!IsValueArgument(arg))
                break;
            values.push_back(arg);
            ++i;
        }
        return i - first;
    }

    int32_t Apply(CuArgDescriptor& item, int32_t first, int32_t argIndex)
    {
        if (item.kind == kCuArgBoolean || item.kind == kCuArgWithParams) {
            if (++item.seen > 1)
                PrintError(L"warning: more than one %ls flag in arglist\n", item.flag.c_str());
        }
        std::vector<wchar_t*> values;
        const int32_t used = item.kind == kCuArgBoolean ? 0 : Collect(item, first, values);
        switch (item.kind) {
        case kCuArgBoolean:
            *static_cast<int32_t*>(item.values[0]) = 1;
            return used;
        case kCuArgSubroutine:
            // The handler sees the argv strings themselves, but the array that lists them ends
            // with this call and must not be kept.
            if (item.subroutine)
                item.subroutine(static_cast<int32_t>(values.size()), values.data());
            return used;
        case kCuArgSublistKind: {
            // The nested parse skips its argv[0], so the flag goes in front. "-sub -{ -x 3 -}"
            // becomes "-sub", "-x", "3"; without the group, "-x" would have ended the values.
            values.insert(values.begin(), m_argv[argIndex]);
            const int32_t result = CuArgListParse(static_cast<int32_t>(values.size()), values.data(), item.sublist);
            return result < 0 ? result : used;
        }
        default:
            break;
        }
        const int32_t stored = Store(item, values, m_argv[first - 1]);
        return stored < 0 ? stored : used;
    }

    int32_t Store(CuArgDescriptor& item, const std::vector<wchar_t*>& values, const wchar_t* before)
    {
        const size_t usedCount = std::min(values.size(), static_cast<size_t>(item.count));
        if (values.size() > usedCount) {
            const size_t extra = values.size() - usedCount;
            std::wstring line;
            WStringFormat(line, L"warning: %d unused arg%ls to %ls: ", static_cast<int>(extra), extra > 1 ? L"s" : L"",
                          before);
            for (size_t k = usedCount; k < values.size(); ++k)
                line += std::wstring(values[k]) + L' ';
            line += L'\n';
            CuWriteConsole(stderr, line);
        }
        if (usedCount > 31 || (item.countMask & (1 << usedCount)) == 0) {
            PrintError(L"you can't give %ls just %d params\n", item.format.c_str(), static_cast<int>(usedCount));
            return kCuArgBadCount;
        }
        // Targets are filled in order up to the first bad value, so earlier ones stay changed
        // after an error; targets of omitted optional values are not touched.
        for (size_t k = 0; k < usedCount; ++k) {
            const int32_t result = StoreOne(item, item.codes[k], item.values[k], values[k]);
            if (result < 0)
                return result;
        }
        return kCuArgOk;
    }

    // Converting a double outside the range of int32_t is undefined in C++, so the ends are
    // clamped and NaN becomes 0. Within range the fraction is dropped: 2.9 gives 2 and -2.9 gives
    // -2.
    static int32_t Saturated(double value)
    {
        if (std::isnan(value))
            return 0;
        if (value >= 2147483647.0)
            return INT32_MAX;
        if (value <= -2147483648.0)
            return INT32_MIN;
        return static_cast<int32_t>(value);
    }

    // A finite value beyond FLT_MAX, such as 1e39, is turned into infinity of the same sign by
    // hand, because the plain cast is undefined there. Infinity and NaN go through the cast.
    static float AsFloat(double value)
    {
        if (std::isfinite(value) && std::fabs(value) > FLT_MAX)
            return value > 0 ? HUGE_VALF : -HUGE_VALF;
        return static_cast<float>(value);
    }

    int32_t StoreOne(const CuArgDescriptor& item, wchar_t code, void* target, const wchar_t* arg)
    {
        switch (code) {
        case L'd':
        case L'D':
        case L'f':
        case L'F': {
            const CuExprResult result = CuExprEvaluate(arg);
            if (result.status == kCuExprBad) {
                PrintError(L"bad %ls param\n", item.flag.c_str());
                return kCuArgBadValue;
            }
            if (code == L'd' || code == L'D')
                *static_cast<int32_t*>(target) = Saturated(result.value);
            else if (code == L'f')
                *static_cast<float*>(target) = AsFloat(result.value);
            else
                *static_cast<double*>(target) = result.value;
            return kCuArgOk;
        }
        case L's': {
            auto* buffer = static_cast<CuArgBuffer*>(target);
            const size_t length = std::wcslen(arg);
            // A capacity of 8 holds 7 characters and the terminator; a longer argument is refused
            // rather than cut, and so is a buffer whose text is null.
            if (!buffer->text || length >= buffer->capacity) {
                PrintError(L"bad %ls param: \"%ls\" is longer than %d characters\n", item.flag.c_str(), arg,
                           static_cast<int>(buffer->capacity ? buffer->capacity - 1 : 0));
                return kCuArgBadValue;
            }
            std::wmemcpy(buffer->text, arg, length + 1);
            return kCuArgOk;
        }
        case L'S':
            *static_cast<std::optional<std::wstring>*>(target) = std::wstring(arg);
            return kCuArgOk;
        default:
            return ScanOne(item, code, target, arg);
        }
    }

    static int32_t ScanOne(const CuArgDescriptor& item, wchar_t code, void* target, const wchar_t* arg)
    {
        const std::string bytes = CuWideToUtf8String(arg);
        // The code is one of the ASCII letters in kScanCodes, so the cast loses nothing. The
        // target type is scanf's own: int for i, unsigned for o, u, x and X, float for e, g and a
        // in either case, and one char for c.
        const char format[3] = {'%', static_cast<char>(code), 0};
        if (std::sscanf(bytes.c_str(), format, target) != 1) {
            PrintError(L"bad %ls param: \"%ls\" doesn't match %ls\n", item.flag.c_str(), arg,
                       std::wstring(L"%").append(1, code).c_str());
            return kCuArgBadValue;
        }
        return kCuArgOk;
    }

    int32_t CheckRequired()
    {
        // Starts at the cursor, so positionals already handed out are skipped. "[%d]" has mask 3
        // and may be absent; "%d" has mask 2, with bit 0 clear, and is reported. Only the first
        // missing one is named.
        for (CuArgDescriptor* item = m_cursor; item; item = item->next) {
            if (item->kind != kCuArgPositional || (item->countMask & 1) != 0)
                continue;
            PrintError(L"required arg %ls (%ls) not supplied\n", UsageName(*item).c_str(), item->doc.c_str());
            return kCuArgBadCount;
        }
        return kCuArgOk;
    }

    int32_t m_argc;
    wchar_t** m_argv;
    CuArgDescriptor* m_list;
    CuArgDescriptor* m_cursor;
};

void AppendUsage(std::wstring& out, const CuArgDescriptor* list)
{
    for (const CuArgDescriptor* item = list; item; item = item->next) {
        if (item->kind != kCuArgDocOnly || !item->format.empty()) {
            const std::wstring name = UsageName(*item);
            out += L"  " + name;
            // A name of 24 characters or more pushes its doc text to an indented line of its own.
            if (name.size() >= kUsageColumn)
                out += L'\n' + std::wstring(kUsageColumn, L' ');
            else
                out += std::wstring(kUsageColumn - name.size(), L' ');
        }
        out += item->doc + L'\n';
        if (item->kind == kCuArgSublistKind) {
            out += std::wstring(50, L'=') + L'\n';
            AppendUsage(out, item->sublist);
            out += std::wstring(50, L'=') + L'\n';
        }
    }
}

} // namespace

// Apply calls this for a sublist too; the fresh Parser resets that list and checks its required
// positionals at each use.
int32_t CuArgListParse(int32_t argc, wchar_t** argv, CuArgDescriptor* list)
{
    Parser parser(argc, argv, list);
    return parser.Run();
}

std::wstring CuArgListUsageText(const CuArgDescriptor* list)
{
    std::wstring out;
    AppendUsage(out, list);
    return out;
}

void CuArgListPrintUsage(const CuArgDescriptor* list) { CuWriteConsole(stderr, CuArgListUsageText(list)); }
