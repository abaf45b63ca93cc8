/*
 * Checks how the capacity of a Blob follows its length, that growth keeps the contents and that a
 * bad block size is refused.
 */
#include "pixmill/foundation/net/Blob.h"
#include "pixmill/foundation/stream/tests/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using StreamTest::MessageOf;

TEST(Blob, CapacityDoublesFromTheBlockSize)
{
    struct Case {
        int64_t length;
        int64_t capacity;
    };
    // The steps share one blob, so their order counts: 50 keeps the 200 reached before, 750
    // doubles it to 400 and 800, and 1601 goes on to 1600 and 3200.
    const Case steps[] = {{0, 0}, {1, 100}, {100, 100}, {101, 200}, {50, 200}, {750, 800}, {1601, 3200}};
    Util::Blob blob(100);
    for (const Case& c : steps) {
        blob.SetLength(c.length);
        EXPECT_EQ(blob.GetLength(), c.length);
        EXPECT_EQ(blob.GetCapacity(), c.capacity) << c.length;
    }
}

TEST(Blob, GrowingKeepsTheBytes)
{
    Util::Blob blob(4);
    blob.SetLength(4);
    std::memcpy(blob.GetData(), "abcd", 4);
    blob.SetLength(1000);
    EXPECT_EQ(std::memcmp(blob.GetData(), "abcd", 4), 0);
}

TEST(Blob, BlockSizeMustBePositive)
{
    EXPECT_EQ(MessageOf([] { Util::Blob blob(0); }), L"Blob block size must be positive");
    EXPECT_EQ(MessageOf([] { Util::Blob blob(-8); }), L"Blob block size must be positive");
}
