/*
 * Follows reference counts through copies, moves, resets and threads. Objects add to an int owned
 * by the test when destroyed, so a test can tell no deletion, one and two apart; that int has to
 * outlive the last pointer.
 */
#include "pixmill/foundation/CountedPtr.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Base {
    explicit Base(int* deaths) : deaths(deaths) {}
    virtual ~Base() { ++*deaths; }
    int* deaths;
};

struct Derived : Base {
    using Base::Base;
};

TEST(CountedPtr, LastReleaseDeletesOnce)
{
    int deaths = 0;
    {
        CountedPtr<Base> first(new Base(&deaths));
        EXPECT_EQ(first.use_count(), 1);
        CountedPtr<Base> second = first;
        EXPECT_EQ(first.use_count(), 2);
        EXPECT_EQ(second.get(), first.get());
        first.reset();
        EXPECT_EQ(deaths, 0);
        EXPECT_EQ(second.use_count(), 1);
    }
    EXPECT_EQ(deaths, 1);
    CountedPtr<Base> empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.use_count(), 0);
}

TEST(CountedPtr, DerivedSharesItsCountWithTheBaseView)
{
    int deaths = 0;
    auto derived = MakeCounted<Derived>(&deaths);
    {
        CountedPtr<Base> base(derived);
        EXPECT_EQ(derived.use_count(), 2);
    }
    EXPECT_EQ(derived.use_count(), 1);
    // The move takes over derived's reference, so the count stays 1, and assigning an empty
    // pointer then deletes the object through Base's virtual destructor.
    CountedPtr<Base> moved(std::move(derived));
    EXPECT_FALSE(derived);
    moved = CountedPtr<Base>();
    EXPECT_EQ(deaths, 1);
}

TEST(CountedPtr, CopiesOnManyThreadsKeepTheCountExact)
{
    int deaths = 0;
    auto shared = MakeCounted<Base>(&deaths);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([shared] {
            for (int n = 0; n < 20000; ++n) {
                CountedPtr<Base> copy = shared;
                (void)copy;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // After the joins the lambdas' captured copies are gone as well, so 80,000 copies and releases
    // must leave exactly this one reference.
    EXPECT_EQ(shared.use_count(), 1);
    shared.reset();
    EXPECT_EQ(deaths, 1);
}

} // namespace
