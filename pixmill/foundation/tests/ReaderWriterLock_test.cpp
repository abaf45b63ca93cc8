// Readers share, a writer is alone, and a waiting writer keeps later readers out.
#include "pixmill/foundation/ReaderWriterLock.h"

#include "pixmill/foundation/BaseException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Spins until the condition holds; the lock's own counters say when a thread is inside.
template <class Condition>
void Await(Condition condition)
{
    // There is no time limit here, so a condition that never comes true hangs the test instead of
    // failing it.
    while (!condition())
        std::this_thread::yield();
}

TEST(ReaderWriterLock, ReadersShareAndAWriterWaitsForBoth)
{
    Util::ReaderWriterLock lock;
    lock.ReadLock();
    // Both shared holds come from this one thread and count separately, so it takes two Unlock
    // calls to let the writer in.
    lock.ReadLock();
    EXPECT_EQ(lock.Readers(), 2);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        lock.WriteLock();
        written = true;
        lock.Unlock();
    });
    // Without this wait the check after the first Unlock could pass just because the writer thread
    // had not started yet.
    Await([&] { return lock.WaitingWriters() == 1; });
    lock.Unlock();
    EXPECT_FALSE(written.load()); // one reader still holds it
    lock.Unlock();
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_FALSE(lock.Writing());
    EXPECT_EQ(lock.Readers(), 0);
}

TEST(ReaderWriterLock, AWaitingWriterKeepsLaterReadersOut)
{
    Util::ReaderWriterLock lock;
    std::vector<int> order; // changed only by a thread that holds the lock
    lock.ReadLock();
    std::thread writer([&] {
        lock.WriteLock();
        order.push_back(1);
        lock.Unlock();
    });
    Await([&] { return lock.WaitingWriters() == 1; });
    std::thread reader([&] {
        lock.ReadLock();
        order.push_back(2);
        lock.Unlock();
    });
    // The reader is started after the writer is known to be queued, and the first hold is released
    // after both are queued. That fixes the expected order: writer 1, then reader 2.
    Await([&] { return lock.WaitingReaders() == 1; });
    EXPECT_EQ(lock.Readers(), 1); // the late reader did not join the first one
    lock.Unlock();
    writer.join();
    reader.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ReaderWriterLock, AWritersUnlockLetsTheNextWriterIn)
{
    Util::ReaderWriterLock lock;
    lock.WriteLock();
    std::atomic<int> entered{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i)
        writers.emplace_back([&] {
            lock.WriteLock();
            ++entered;
            lock.Unlock();
        });
    // All three writers are queued behind the hold taken above, so entered must still be 0.
    // Afterwards each writer's Unlock has to wake the next one, since a lost wake-up would leave
    // join blocked.
    Await([&] { return lock.WaitingWriters() == 3; });
    EXPECT_EQ(entered.load(), 0);
    lock.Unlock();
    for (std::thread& thread : writers)
        thread.join();
    EXPECT_EQ(entered.load(), 3);
    EXPECT_FALSE(lock.Writing());
}

TEST(ReaderWriterLock, UnlockOfAFreeLockIsIgnored)
{
    Util::ReaderWriterLock lock;
    // The ignored call must not leave a trace such as a reader count of -1. The write and read
    // rounds that follow show that the lock still works in both modes.
    lock.Unlock();
    EXPECT_EQ(lock.Readers(), 0);
    lock.WriteLock();
    EXPECT_TRUE(lock.Writing());
    lock.Unlock();
    lock.ReadLock();
    EXPECT_EQ(lock.Readers(), 1);
    lock.Unlock();
}

TEST(ReaderWriterLock, AFolderLockRefusesEveryCall)
{
    Util::ReaderWriterLock lock(false);
    // The three methods share one signature, so a single loop over member pointers checks that
    // each of them throws the same message.
    for (void (Util::ReaderWriterLock::*call)() :
         {&Util::ReaderWriterLock::ReadLock, &Util::ReaderWriterLock::WriteLock, &Util::ReaderWriterLock::Unlock}) {
        try {
            (lock.*call)();
            ADD_FAILURE() << "locking a folder succeeded";
        } catch (const Util::BaseException& error) {
            EXPECT_STREQ(error.GetMessageText(), L"Attempt to lock non-file");
        }
    }
}

} // namespace
