/*
 * Exercises the string dictionary, the integer and string lists and the host heap through their
 * C-style functions. Most dictionary tests fill a dictionary, then look keys up or gather its
 * entries through the iteration callback and compare them, order included, with a literal list.
 * The link tests chain dictionaries together and free them in a chosen order, because a dictionary
 * owns its link record but not the dictionary the link points to. Blocks from the lists and the
 * heap are released by hand with HostHeapFree.
 */
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/S32List.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/StringList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The failed-grow case asks for an impossible block; the sanitizer answers null as the C
// library does instead of stopping the test.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

// Lets a unique_ptr release a dictionary through its own free function, so it is also freed when
// an ASSERT leaves the test early.
struct DictFree {
    void operator()(StringDict* dict) const { StringDictFree(dict); }
};
using Dict = std::unique_ptr<StringDict, DictFree>;

using Entries = std::vector<std::pair<std::wstring, std::wstring>>;

void Collect(const wchar_t* key, const wchar_t* value, void* context)
{
    // The context is the Entries vector passed in by OwnEntries. Key and value are copied into
    // wide strings, so the result stays valid after the dictionary changes or is freed.
    static_cast<Entries*>(context)->emplace_back(key, value);
}

Entries OwnEntries(StringDict* dict)
{
    Entries entries;
    // Entries arrive in the dictionary's key order and are not sorted here, so comparing the
    // result with a literal list checks order as well as content. Entries reached through a link
    // are not included.
    StringDictForEach(dict, Collect, &entries);
    return entries;
}

TEST(StringDict, CaseFlagDecidesWhetherKeysMerge)
{
    Dict folded(StringDictNew(1));
    StringDictSet(folded.get(), L"Width", L"1");
    // In a folded dictionary the second set replaces the value but keeps the first spelling of the
    // key, so the single entry is "Width" with "2".
    StringDictSet(folded.get(), L"WIDTH", L"2");
    EXPECT_EQ(OwnEntries(folded.get()), Entries({{L"Width", L"2"}}));
    EXPECT_STREQ(StringDictGet(folded.get(), L"width", nullptr), L"2");

    Dict exact(StringDictNew(0));
    StringDictSet(exact.get(), L"Width", L"1");
    StringDictSet(exact.get(), L"WIDTH", L"2");
    // The keys first differ at their second unit, where 'I' (0x49) is below 'i' (0x69), so "WIDTH"
    // comes first although it was added last.
    EXPECT_EQ(OwnEntries(exact.get()), Entries({{L"WIDTH", L"2"}, {L"Width", L"1"}}));
    EXPECT_EQ(StringDictGet(exact.get(), L"width", nullptr), nullptr);
}

TEST(StringDict, KeysOrderByUtf16CodeUnits)
{
    // Code-point order would put U+E000 and U+FF5E before U+1F600; in UTF-16 the
    // surrogate 0xD83D comes first. A prefix orders before the longer key.
    for (int folded : {0, 1}) {
        Dict dict(StringDictNew(folded));
        // The keys go in unsorted, so the expected order can't come from the order of insertion.
        for (const wchar_t* key : {L"\uFF5E", L"\U0001F600", L"\uE000", L"a\U0001F600", L"a", L"\uD7FF", L"B"})
            StringDictSet(dict.get(), key, L"v");
        std::vector<std::wstring> keys;
        for (const auto& entry : OwnEntries(dict.get()))
            keys.push_back(entry.first);
        // Folding moves just one key. Exact order puts "B" (0x42) before "a" (0x61), while folded
        // it compares as 'b' (0x62) and lands after both keys that start with 'a'. U+D7FF stays
        // below the surrogate 0xD83D either way.
        const std::vector<std::wstring> expected = folded
            ? std::vector<std::wstring>{L"a", L"a\U0001F600", L"B", L"\uD7FF", L"\U0001F600", L"\uE000", L"\uFF5E"}
            : std::vector<std::wstring>{L"B", L"a", L"a\U0001F600", L"\uD7FF", L"\U0001F600", L"\uE000", L"\uFF5E"};
        EXPECT_EQ(keys, expected) << "folded " << folded;
    }
}

TEST(StringDict, MissingKeysGiveTheDefault)
{
    Dict dict(StringDictNew(0));
    StringDictSet(dict.get(), L"k", L"v");
    EXPECT_STREQ(StringDictGet(dict.get(), L"absent", L"dflt"), L"dflt");
    EXPECT_EQ(StringDictGet(dict.get(), L"absent", nullptr), nullptr);
    EXPECT_EQ(StringDictContains(dict.get(), L"absent"), 0);
    EXPECT_EQ(StringDictContains(dict.get(), L"k"), 1);
    // A null dictionary and a null key are treated like a missing key, so the caller's default
    // comes back.
    EXPECT_STREQ(StringDictGet(nullptr, L"k", L"d"), L"d");
    EXPECT_STREQ(StringDictGet(dict.get(), nullptr, L"d"), L"d");
    StringDictSet(dict.get(), L"k", nullptr);  // ignored
    EXPECT_STREQ(StringDictGet(dict.get(), L"k", nullptr), L"v");
    StringDictFree(nullptr);
}

TEST(StringDict, GetBoolReadsWordsAndNumbers)
{
    Dict dict(StringDictNew(0));
    // Text that is not a known word is read as a C number with its prefix: "0x10" gives 16 and
    // "010" is octal 8. The result is the number itself, not reduced to 0 or 1. Text such as "abc"
    // gives 0, not the default of 5, which is kept for a key that is absent.
    const std::pair<const wchar_t*, int> cases[] = {
        {L"YES", 1}, {L"true", 1}, {L"False", 0}, {L"no", 0}, {L"0x10", 16}, {L"010", 8}, {L"abc", 0}, {L"-3", -3},
        // Read as a 32-bit C long: saturated, never wrapped (4294967296 would wrap to false).
        {L"3000000000", INT32_MAX}, {L"-3000000000", INT32_MIN}, {L"4294967296", INT32_MAX},
    };
    for (const auto& [text, expected] : cases) {
        StringDictSet(dict.get(), L"b", text);
        EXPECT_EQ(StringDictGetBool(dict.get(), L"b", 5), expected) << text;
    }
    EXPECT_EQ(StringDictGetBool(dict.get(), L"missing", 5), 5);
}

TEST(StringDict, LinkFallsBackAndFreeLeavesTheTarget)
{
    Dict mount(StringDictNew(0));
    StringDictSet(mount.get(), L"onlyM", L"m");
    StringDictSet(mount.get(), L"both", L"fromM");
    // A plain pointer is used because this dictionary is freed partway through, while mount must
    // still be readable afterwards.
    StringDict* call = StringDictNew(0);
    call->link = StringDictNewLink(mount.get());
    StringDictSet(call, L"both", L"fromD");
    EXPECT_STREQ(StringDictGet(call, L"onlyM", nullptr), L"m");
    EXPECT_EQ(StringDictContains(call, L"onlyM"), 1);
    EXPECT_STREQ(StringDictGet(call, L"both", nullptr), L"fromD");
    EXPECT_STREQ(StringDictGet(call, L"neither", L"d"), L"d");
    // Own entries only, then the chain through the link.
    EXPECT_EQ(OwnEntries(call), Entries({{L"both", L"fromD"}}));
    Entries chain;
    // Iterating through the link lists what mount holds, including "both" with its own value
    // "fromM", although a lookup from call finds "fromD" first.
    call->link->iterate(call->link, Collect, &chain);
    EXPECT_EQ(chain, Entries({{L"both", L"fromM"}, {L"onlyM", L"m"}}));
    StringDictFree(call);
    EXPECT_STREQ(StringDictGet(mount.get(), L"onlyM", nullptr), L"m");
}

TEST(StringDict, CloneCopiesTheChainAndFreesIt)
{
    // The three levels use case flags 1, 0 and 1. The copies must keep them, which is why "TOP"
    // and "DEEP" are found later in a different case from the one stored.
    Dict base(StringDictNew(1));
    StringDictSet(base.get(), L"deep", L"1");
    Dict middle(StringDictNew(0));
    middle->link = StringDictNewLink(base.get());
    StringDictSet(middle.get(), L"mid", L"2");
    Dict top(StringDictNew(1));
    top->link = StringDictNewLink(middle.get());
    StringDictSet(top.get(), L"Top", L"3");

    Dict clone(StringDictClone(top.get()));
    ASSERT_TRUE(clone);
    // The originals go from the top of the chain down, so no dictionary is freed while another
    // still links to it.
    top.reset();
    middle.reset();
    base.reset();
    // The chain was copied, so it outlives the originals; freeing the clone frees it all
    // (the leak checker sees any part left behind).
    EXPECT_STREQ(StringDictGet(clone.get(), L"TOP", nullptr), L"3");
    EXPECT_STREQ(StringDictGet(clone.get(), L"mid", nullptr), L"2");
    EXPECT_STREQ(StringDictGet(clone.get(), L"DEEP", nullptr), L"1");
    // The cloned top level still folds case, so "top" overwrites "Top" instead of adding a second
    // entry.
    StringDictSet(clone.get(), L"top", L"changed");
    EXPECT_EQ(OwnEntries(clone.get()), Entries({{L"Top", L"changed"}}));
}

// A link record without the release field (size 48), as a plug-in may make one.
TEST(StringDict, ShortLinkRecordIsFreedWithoutItsTarget)
{
    Dict target(StringDictNew(0));
    StringDictSet(target.get(), L"k", L"v");
    StringDictLink* shortLink = static_cast<StringDictLink*>(std::malloc(STRING_DICT_LINK_BASE_SIZE));
    StringDictLink* standard = StringDictNewLink(target.get());
    // Just the leading fields fit in the short block. The size set below tells the dictionary code
    // that no release field follows, so it must not read one past the end of the block.
    std::memcpy(shortLink, standard, STRING_DICT_LINK_BASE_SIZE);
    std::free(standard);
    shortLink->size = STRING_DICT_LINK_BASE_SIZE;
    // A clone callback that answers null leaves the copied dictionary without a link, so "k" can't
    // be found through it.
    shortLink->clone = [](StringDictLink*) -> StringDictLink* { return nullptr; };
    StringDict* view = StringDictNew(0);
    view->link = shortLink;
    EXPECT_STREQ(StringDictGet(view, L"k", nullptr), L"v");
    Dict clone(StringDictClone(view));
    EXPECT_EQ(clone->link, nullptr);
    EXPECT_EQ(StringDictContains(clone.get(), L"k"), 0);
    // The view owns the short record and frees it here. The target has to survive, as the last
    // check shows.
    StringDictFree(view);
    EXPECT_STREQ(StringDictGet(target.get(), L"k", nullptr), L"v");
}

TEST(S32List, NewListsAreZeroAndCopiesAreWhole)
{
    S32List* list = S32ListNew(3);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(list->values[i], 0);
    EXPECT_EQ(list->values[3], 0);  // the 4 spare bytes belong to the block
    list->values[1] = -7;
    S32List* copy = CuS32ListCopy(list);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->count, 3u);
    EXPECT_EQ(copy->values[1], -7);
    // The copy is a block of its own, so both lists need their own free.
    HostHeapFree(copy);
    HostHeapFree(list);
    // A negative count is refused with null, while a count of 0 gives a real, empty list that
    // still has to be freed.
    EXPECT_EQ(S32ListNew(-1), nullptr);
    EXPECT_EQ(CuS32ListCopy(nullptr), nullptr);
    S32List* empty = S32ListNew(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->count, 0u);
    HostHeapFree(empty);
}

TEST(StringList, ReadsByIndexWithinTheCount)
{
    const StringList list{{L"a", L"\U0001F600"}};
    EXPECT_EQ(StringListCount(&list), 2u);
    EXPECT_STREQ(StringListGet(&list, 1), L"\U0001F600");
    // Index 2 equals the count, so it is the first one out of range and gives null instead of
    // reading past the end.
    EXPECT_EQ(StringListGet(&list, 2), nullptr);
    EXPECT_EQ(StringListCount(nullptr), 0u);
    EXPECT_EQ(StringListGet(nullptr, 0), nullptr);
}

TEST(HostHeap, ReallocFollowsTheBlockRules)
{
    void* block = nullptr;
    EXPECT_EQ(HostHeapRealloc(&block, 16), 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(HostHeapRealloc(&block, 64), 0);
    // Size 0 frees the block, clears the pointer and returns 1. A failed grow below also returns
    // 1, so the result alone doesn't say whether the block still exists; the pointer does.
    EXPECT_EQ(HostHeapRealloc(&block, 0), 1);
    EXPECT_EQ(block, nullptr);

    // A grow that fails leaves the caller's block in place and whole.
    void* kept = HostHeapMalloc(4);
    ASSERT_NE(kept, nullptr);
    std::memcpy(kept, "abc", 4);
    void* held = kept;
    // Half the address range can't be allocated, so this reaches the failure path. A separate
    // pointer is passed in, so the test can compare it with the original address.
    EXPECT_EQ(HostHeapRealloc(&held, SIZE_MAX / 2), 1);
    ASSERT_EQ(held, kept);
    EXPECT_STREQ(static_cast<const char*>(held), "abc");
    HostHeapFree(held);

    // The pointer is already null after the resize to 0, so this call and the next cover an empty
    // holder and no holder at all.
    HostHeapFreeAndNull(&block);
    HostHeapFreeAndNull(nullptr);
    // Null text still gives an allocated empty string, which the caller must free like any other
    // copy.
    wchar_t* copy = HostHeapWcsDup(nullptr);
    EXPECT_STREQ(copy, L"");
    HostHeapFree(copy);
    void* zeroed = HostHeapCalloc(8);
    EXPECT_EQ(static_cast<unsigned char*>(zeroed)[7], 0);
    HostHeapFree(zeroed);
}

} // namespace
