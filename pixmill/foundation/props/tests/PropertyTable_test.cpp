/*
 * Checks the property table itself, without files: setting, reading, deleting, iterating, copying
 * and merging dotted keys, and the view that offers a table as a string dictionary. Most tests
 * build a small tree on the stack and pass it explicitly, so they share nothing. The exception is
 * the test of the null table, which installs a global root and has to remove it again, because
 * other tests rely on there being none.
 */
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyIterator.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/props/StringDictView.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Props;

namespace {

// Turns a raise into text that can be compared. An action that raises nothing gives a text of its
// own, so a missing raise fails the comparison.
std::wstring Message(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Util::BaseException& e) {
        return e.GetMessageText();
    }
    return L"(nothing raised)";
}

std::wstring Text(PropertyTable* table, const wchar_t* key) { return GetString(table, key); }

// Lists the direct children in iteration order and marks sub-tables with a trailing slash. When
// iteration cannot start, the result is the single name "(16)", which differs from the empty list
// of an empty table.
std::vector<std::wstring> Names(PropertyTable* table, const wchar_t* key = nullptr)
{
    std::unique_ptr<PropertyIterator> it;
    std::vector<std::wstring> names;
    if (IterateBegin(it, table, key) != 0)
        return {L"(16)"};
    bool isTable = false;
    while (const wchar_t* name = IterateNext(it.get(), &isTable))
        names.push_back(std::wstring(name) + (isTable ? L"/" : L""));
    return names;
}

// A root with local.X = "x" and local.N = "0x10".
struct Tree {
    PropertyTable root;
    Tree()
    {
        SetValue(&root, L"local.X", L"x", false, false);
        SetValue(&root, L"local.N", L"0x10", false, false);
    }
    // The pointer belongs to the tree and is valid only while the entry "local" stays in it. The
    // length 0 means the whole name.
    PropertyTable* Local() { return FindChild(&root, L"local", 0)->SubTable(); }
};

// A missing key, a table and a path with an empty segment all read as empty text, so a caller of
// GetString cannot tell them apart. An extra dot is not ignored: "local.X." does not find local.X.
TEST(PropertyTable, MissingKeysAndTablesReadAsEmptyText)
{
    Tree tree;
    EXPECT_STREQ(GetString(&tree.root, L"local.Missing"), L"");
    EXPECT_STREQ(GetString(&tree.root, L"local"), L"");
    EXPECT_STREQ(GetString(&tree.root, L"local..X"), L"");
    EXPECT_STREQ(GetString(&tree.root, L"local.X."), L"");
}

TEST(PropertyTable, TypedAccessorsReadTextLikeTheCLibrary)
{
    struct Case {
        const wchar_t* text; // null: key missing
        int asInt;
        double asDouble;
        // The accessor answers -1 for true and 0 for false, never 1.
        int asBool; // with default true
    };
    // The prefix decides the base for integers but not for doubles, so "010" is 8 as an integer
    // and 10.0 as a double. A default applies only to missing or empty text: "abc" is 0, not 7,
    // and "yes" is false even when the default is true. For booleans "True" counts, but "true "
    // with a trailing space does not.
    const Case cases[] = {
        {L"0x10", 16, 16.0, 0},
        {L"010", 8, 10.0, 0},
        {L"12abc", 12, 12.0, 0},
        {L"abc", 0, 0.0, 0},
        {L"True", 0, 0.0, -1},
        {L"yes", 0, 0.0, 0},
        {L"true ", 0, 0.0, 0},
        {L"1", 1, 1.0, 0},
        {L"", 7, 2.5, -1},
        {nullptr, 7, 2.5, -1},
        // Integers read as a 32-bit C long: they saturate instead of wrapping.
        {L"3000000000", 2147483647, 3e9, 0},
        {L"-3000000000", -2147483647 - 1, -3e9, 0},
    };
    for (const Case& c : cases) {
        PropertyTable table;
        if (c.text)
            SetValue(&table, L"k", c.text, false, false);
        SCOPED_TRACE(c.text ? c.text : L"(missing)");
        EXPECT_EQ(GetInt(&table, L"k", 7), c.asInt);
        EXPECT_EQ(GetDouble(&table, L"k", 2.5), c.asDouble);
        EXPECT_EQ(GetBool(&table, L"k", true), c.asBool);
        // With a default of false only real text can give true, so the empty and the missing case
        // change from -1 to 0 while "True" stays at -1.
        EXPECT_EQ(GetBool(&table, L"k", false), c.asBool == -1 && c.text && *c.text ? -1 : 0);
    }
}

TEST(PropertyTable, SetValueRefusesByItsRulesAndChangesNothing)
{
    Tree tree;
    // Makes sure that the refusals below come from the rules for replacing, not from a read-only
    // table.
    FindChild(&tree.root, L"local", 0)->SubTable()->readOnly = 0;
    struct Case {
        const wchar_t* key;
        bool replace, force;
        const wchar_t* message;
    };
    // Without replace the key must be new; with replace it must exist. Force lifts neither
    // protection of tables: a table is not turned into a value. In local.X.Y the value X stands
    // where a table is needed, and it is kept.
    const Case cases[] = {
        {L"local.X", false, false, L"Attempt to overwrite existing key local.X"},
        {L"local.Nope", true, false, L"Attempt to replace non-existant key local.Nope"},
        {L"local", true, false, L"Attempt to replace Table local with value v"},
        {L"local", false, true, L"Attempt to replace Table local with value v"},
        {L"local.X.Y", false, false, L"Attempt to change Value to Table"},
    };
    // The cases share one tree, so anything a refused call left behind would also show in the
    // cases after it.
    for (const Case& c : cases) {
        EXPECT_EQ(Message([&] { SetValue(&tree.root, c.key, L"v", c.replace, c.force); }), c.message);
        EXPECT_EQ(Text(&tree.root, L"local.X"), L"x");
        EXPECT_EQ(Names(&tree.root, L"local"), (std::vector<std::wstring>{L"N", L"X"}));
    }
}

TEST(PropertyTable, SetValueCreatesMissingTables)
{
    Tree tree;
    // Both New and Deeper are missing and are created on the way to the key.
    SetValue(&tree.root, L"local.New.Deeper.Key", L"v", false, false);
    EXPECT_EQ(Names(&tree.root, L"local"), (std::vector<std::wstring>{L"N", L"New/", L"X"}));
    EXPECT_EQ(Text(&tree.root, L"local.New.Deeper.Key"), L"v");
}

TEST(PropertyTable, ReadOnlyTablesChangeOnlyByForce)
{
    Tree tree;
    // The mark is set on the table that directly holds the key, not on the root.
    tree.Local()->readOnly = 1;
    EXPECT_EQ(Message([&] { SetValue(&tree.root, L"local.X", L"y", true, false); }),
              L"Attempt to replace read only key local.X");
    SetValue(&tree.root, L"local.X", L"forced", false, true);
    // Force also allows a new key in a read-only table, not just a new value for an old one.
    SetValue(&tree.root, L"local.Fresh", L"new", false, true);
    EXPECT_EQ(Text(&tree.root, L"local.X"), L"forced");
    EXPECT_EQ(Text(&tree.root, L"local.Fresh"), L"new");
}

TEST(PropertyTable, OnlyAChangedValueClearsTheUserMark)
{
    Tree tree;
    PropertyEntry* x = Lookup(&tree.root, L"local.X", nullptr);
    x->value->label = L"Label";
    x->userModified = 1;
    // Writing the same text again is no change, so the mark stays.
    SetValue(&tree.root, L"local.X", L"x", true, false);
    EXPECT_EQ(x->userModified, 1);
    // Holds the old record to show that a change puts a new record into the entry instead of
    // altering the shared one. The label is carried over to the new record.
    std::shared_ptr<PropertyValue> before = x->value;
    SetValue(&tree.root, L"local.X", L"changed", true, false);
    EXPECT_EQ(x->userModified, 0);
    EXPECT_EQ(x->value->label, L"Label");
    EXPECT_EQ(before->value, L"x"); // a holder of the old record keeps it
}

TEST(PropertyTable, DeleteKeyRemovesFromTheInnermostTable)
{
    Tree tree;
    // A second X at the top makes sure that the path is followed: deleting local.X must leave this
    // one alone.
    SetValue(&tree.root, L"X", L"top", false, false);
    EXPECT_TRUE(DeleteKey(&tree.root, L"local.X"));
    EXPECT_EQ(Names(&tree.root), (std::vector<std::wstring>{L"X", L"local/"}));
    EXPECT_EQ(Names(&tree.root, L"local"), (std::vector<std::wstring>{L"N"}));
    EXPECT_FALSE(DeleteKey(&tree.root, L"local.X"));
    // X is a value, so there is no table to delete Y from. That gives false, not a raise.
    EXPECT_FALSE(DeleteKey(&tree.root, L"X.Y"));
}

TEST(PropertyTable, NamesOrderByUtf16UnitsAndCase)
{
    PropertyTable table;
    for (const wchar_t* name : {L"local", L"Local", L"loc", L"\uFF01", L"\U0001F600", L"a"})
        SetValue(&table, name, L"v", false, false);
    // U+1F600 is D83D DE00 in UTF-16 and so sorts before U+FF01.
    EXPECT_EQ(Names(&table), (std::vector<std::wstring>{L"Local", L"a", L"loc", L"local", L"\U0001F600", L"\uFF01"}));
    EXPECT_EQ(Text(&table, L"Local"), L"v");
    // A length other than 0 limits the name to that many characters, so "locale" with 3 looks for
    // "loc".
    EXPECT_EQ(FindChild(&table, L"locale", 3), FindChild(&table, L"loc", 0));
}

TEST(PropertyTable, IterationNeedsATable)
{
    Tree tree;
    std::unique_ptr<PropertyIterator> it;
    EXPECT_EQ(IterateBegin(it, &tree.root, L"local.X"), kIterateNoTable);
    EXPECT_EQ(IterateBegin(it, &tree.root, L"nothing"), kIterateNoTable);
    EXPECT_EQ(IterateBegin(it, nullptr, nullptr), kIterateNoTable); // no global store
    // A null iterator counts as finished, so a loop over it ends at once.
    EXPECT_EQ(IterateNext(nullptr, nullptr), nullptr);
}

// The root source below captures nothing, so it has to find the tree through this global.
PropertyTable* g_root = nullptr;

TEST(PropertyTable, NullTableMeansTheGlobalRoot)
{
    Tree tree;
    EXPECT_STREQ(GetString(nullptr, L"local.X"), L"");
    EXPECT_EQ(Message([] { SetValue(nullptr, L"a", L"b", false, false); }),
              L"No properties dictionary for SetPropertyValue");
    g_root = &tree.root;
    SetGlobalRootSource([] { return g_root; });
    SetValue(nullptr, L"global.Y", L"y", false, false);
    EXPECT_EQ(Text(nullptr, L"local.X"), L"x");
    EXPECT_EQ(Names(nullptr), (std::vector<std::wstring>{L"global/", L"local/"}));
    // The tree is destroyed at the end of the test. The source must be gone by then, or a later
    // null table would lead to a dead object.
    SetGlobalRootSource(nullptr);
}

// A copy has its own list of entries but points to the same sub-tables, so a key added below local
// appears in it. A clone has sub-tables of its own and does not see the addition.
TEST(PropertyTable, CopySharesSubTablesAndCloneDoesNot)
{
    Tree tree;
    tree.root.name = L"/p/root.properties";
    tree.root.readOnly = 1;
    std::shared_ptr<PropertyTable> copy = CopyTable(&tree.root);
    std::shared_ptr<PropertyTable> clone = CloneTable(&tree.root);
    EXPECT_EQ(copy->name, tree.root.name);
    EXPECT_EQ(clone->readOnly, 1);
    SetValue(&tree.root, L"local.Added", L"a", false, false);
    EXPECT_EQ(Text(copy.get(), L"local.Added"), L"a");
    EXPECT_EQ(Text(clone.get(), L"local.Added"), L"");
    // Even the clone shares the value records. That does no harm, because setting a value replaces
    // the record in one entry and leaves the other holder's as it was.
    EXPECT_EQ(Lookup(clone.get(), L"local.X", nullptr)->value, Lookup(&tree.root, L"local.X", nullptr)->value);

    // The copy keeps the sub-table alive when the source lets go of it.
    EXPECT_TRUE(DeleteKey(&tree.root, L"local"));
    EXPECT_EQ(Text(copy.get(), L"local.X"), L"x");
}

// Existing keys win at each level, and tables present on both sides are merged key by key. Here
// local.X stays "x", local.Port is added and the missing global table arrives with T.
TEST(PropertyTable, MergeMissingNeverOverridesAndRecurses)
{
    Tree loaded;
    PropertyTable defaults;
    SetValue(&defaults, L"local.X", L"default", false, false);
    SetValue(&defaults, L"local.Port", L"9877", false, false);
    SetValue(&defaults, L"global.T", L"180", false, false);
    // The kinds differ here, and the loaded value wins: N stays "0x10" and the default table below
    // it is dropped.
    SetValue(&defaults, L"local.N.Inner", L"i", false, false); // a table where loaded has a value
    MergeMissing(&loaded.root, &defaults);
    EXPECT_EQ(Text(&loaded.root, L"local.X"), L"x");
    EXPECT_EQ(Text(&loaded.root, L"local.N"), L"0x10");
    EXPECT_EQ(Text(&loaded.root, L"local.Port"), L"9877");
    EXPECT_EQ(Text(&loaded.root, L"global.T"), L"180");
}

TEST(PropertyTable, EntriesWithoutObjectAreRefused)
{
    PropertyTable table;
    // Holds neither a value nor a table, so it must be turned away before anything is stored.
    PropertyEntry empty;
    EXPECT_EQ(Message([&] { InsertEntry(&table, L"a", 0, empty); }), L"Invalid Property type");
    EXPECT_TRUE(table.entries.empty());
}

// Collects what the iteration reports. The callback is static and gets the collecting object back
// through the context pointer.
struct Visit {
    std::vector<std::wstring> seen;
    static void Fn(const wchar_t* key, const wchar_t* value, void* context)
    {
        static_cast<Visit*>(context)->seen.push_back(std::wstring(key) + L"=" + value);
    }
};

TEST(PropertyTable, StringDictViewAnswersDottedKeysAndListsDirectValues)
{
    PropertyTable table;
    SetValue(&table, L"b", L"2", false, false);
    SetValue(&table, L"a.b", L"nested", false, false);
    SetValue(&table, L"c", L"3", false, false);
    // A record whose text was never set. The view does not count it as contained, yet the
    // iteration reports it with empty text.
    auto blank = std::make_shared<PropertyValue>();
    InsertEntry(&table, L"nullText", 0, PropertyEntry::MakeValue(blank));

    StringDict* view = NewStringDictView(&table);
    EXPECT_STREQ(StringDictGet(view, L"a.b", nullptr), L"nested");
    EXPECT_EQ(StringDictContains(view, L"a.b"), 1);
    // Contains answers only for values, so the table "a" is not found although a.b is.
    EXPECT_EQ(StringDictContains(view, L"a"), 0);
    EXPECT_EQ(StringDictContains(view, L"nullText"), 0);
    EXPECT_STREQ(StringDictGet(view, L"missing", L"dflt"), L"dflt");

    Visit visit;
    view->link->iterate(view->link, Visit::Fn, &visit);
    // The iteration does not go into sub-tables, so a.b is absent here even though it can be asked
    // for by its dotted key.
    EXPECT_EQ(visit.seen, (std::vector<std::wstring>{L"b=2", L"c=3", L"nullText="}));

    StringDict* clone = StringDictClone(view);
    // The clone is cut off from the table: it has no link and so no longer finds b. It is a
    // separate object and is freed separately.
    EXPECT_EQ(clone->link, nullptr);
    EXPECT_EQ(StringDictContains(clone, L"b"), 0);
    StringDictFree(clone);
    StringDictFree(view);
}

} // namespace
