/*
 * Covers the life of a PipeContext record: creating it from a parameter text, replacing its typed
 * return value, storing an error, cloning it and freeing it. Each test holds its contexts in
 * PipeContextPtr, so freeing happens at scope end or at an explicit reset. The checks read the
 * record's fields directly, pairing the returnType text with the matching member of returnValue.
 */
#include "pixmill/media/commands/PipeContext.h"

#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/S32List.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeObjRegistry.h"
#include "pixmill/media/model/Raster.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Uses EXPECT because gtest's ASSERT macros can't return from a function with a value. After a
// failed create the pointer may be null, so callers that go on to use it check it first where that
// matters.
PipeContextPtr NewContext(const wchar_t* text)
{
    PipeContext* raw = nullptr;
    EXPECT_EQ(PipeContextCreate(&raw, text), kErrNone);
    return PipeContextPtr(raw);
}

// Only the address goes into the lookup and the object is not read, so this may be asked about an
// object already deleted.
bool Alive(const PipeObj* object) { return PipeObjRegistry::find(reinterpret_cast<uintptr_t>(object)) != nullptr; }

} // namespace

TEST(PipeContext, CreateGivesSizedZeroedRecordWithParsedParameters)
{
    PipeContextPtr context = NewContext(L"Xs=10 Name=\"a b\"");
    ASSERT_TRUE(context);
    // The literal 80 pins the record's layout: a field added or resized fails here, where sizeof
    // would follow the change unnoticed.
    EXPECT_EQ(context->size, 80u);
    EXPECT_EQ(context->target, nullptr);
    EXPECT_EQ(context->errorCode, 0);
    EXPECT_EQ(context->errorMessage, nullptr);
    EXPECT_EQ(context->returnType, nullptr);
    ASSERT_NE(context->params, nullptr);
    // The text spells the names Xs and Name; finding them as xs and name shows that lookup ignores
    // case.
    EXPECT_EQ(context->params->getInt(L"xs"), 10);
    EXPECT_STREQ(context->params->getText(L"name"), L"a b");

    PipeContextPtr empty = NewContext(nullptr);
    ASSERT_NE(empty->params, nullptr);
    EXPECT_TRUE(empty->params->values().empty());
}

TEST(PipeContext, EverySetterFreesThePreviousReturnValue)
{
    // Leaks of the replaced values show under the leak checker.
    PipeContextPtr context = NewContext(nullptr);
    ASSERT_EQ(PipeContextReturnString(context.get(), L"first"), kErrNone);
    EXPECT_STREQ(PipeContextReturnedString(context.get()), L"first");
    PipeContextReturnInt(context.get(), 42);
    EXPECT_STREQ(context->returnType, L"int");
    EXPECT_EQ(context->returnValue.integer, 42);
    // With 42 in returnValue, the string reader must go by returnType and answer null, not take
    // the integer for a pointer.
    EXPECT_EQ(PipeContextReturnedString(context.get()), nullptr);

    StringDict* dict = StringDictNew(1);
    StringDictSet(dict, L"k", L"v");
    PipeContextReturnDict(context.get(), dict);
    PipeContextReturnIntList(context.get(), S32ListNew(3));
    EXPECT_STREQ(context->returnType, L"s32list");
    PipeContextReturnDouble(context.get(), 2.5);
    EXPECT_STREQ(context->returnType, L"double");
    EXPECT_EQ(context->returnValue.real, 2.5);
    PipeContextReturnBool(context.get(), 1);
    EXPECT_STREQ(context->returnType, L"bool");
    PipeContextClearReturn(context.get());
    EXPECT_EQ(context->returnType, nullptr);
}

TEST(PipeContext, FreeingDeletesReturnedObjectButNotTarget)
{
    // Declared before the context so that it outlives it; being on the stack, it must not be
    // deleted by it.
    Raster target(4, 4, kRasterTypeRGBA32);
    Raster* returned = new Raster(2, 2, kRasterTypeRGBA32);
    PipeContextPtr context = NewContext(nullptr);
    context->target = &target;
    context->secondObject = &target;
    PipeContextReturnPipeObj(context.get(), returned);
    ASSERT_TRUE(Alive(returned));
    context.reset();
    EXPECT_FALSE(Alive(returned));
    EXPECT_TRUE(Alive(&target));
}

TEST(PipeContext, SetErrorFormatsAndNullFormatDeletesMessage)
{
    PipeContextPtr context = NewContext(nullptr);
    EXPECT_EQ(PipeContextSetError(context.get(), 13, L"bad %ls", L"x"), 13);
    EXPECT_EQ(context->errorCode, 13);
    EXPECT_STREQ(context->errorMessage, L"bad x");
    EXPECT_EQ(PipeContextSetError(context.get(), 0, nullptr), 0);
    EXPECT_EQ(context->errorCode, 0);
    EXPECT_EQ(context->errorMessage, nullptr);

    // A ready text is kept as it is, percent signs included.
    EXPECT_EQ(PipeContextSetErrorText(context.get(), 14, L"100% %ls"), 14);
    EXPECT_STREQ(context->errorMessage, L"100% %ls");
}

TEST(PipeContext, CloneTakesObjectsAndParametersButNoErrorOrReturnValue)
{
    Raster target(4, 4, kRasterTypeRGBA32);
    PipeContextPtr source = NewContext(L"A=1");
    source->target = &target;
    // Two different values, so a clone that mixed up the reserved fields would fail.
    source->reserved0 = 7;
    source->reserved2 = 9;
    PipeContextSetError(source.get(), 13, L"bad");
    PipeContextReturnString(source.get(), L"value");

    PipeContextPtr clone(PipeContextClone(source.get()));
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->target, &target);
    EXPECT_EQ(clone->reserved0, 7u);
    EXPECT_EQ(clone->reserved2, 9u);
    // The clone has its own parameter set holding equal values.
    EXPECT_NE(clone->params, source->params);
    EXPECT_EQ(clone->params->getInt(L"a"), 1);
    EXPECT_EQ(clone->errorCode, 0);
    EXPECT_EQ(clone->errorMessage, nullptr);
    EXPECT_EQ(clone->returnType, nullptr);

    PipeContextPtr fromNothing(PipeContextClone(nullptr));
    ASSERT_TRUE(fromNothing);
    EXPECT_EQ(fromNothing->size, 80u);
    EXPECT_NE(fromNothing->params, nullptr);
}
