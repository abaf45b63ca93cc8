/*
 * Checks how exceptions format, hand over and keep their message, and how the recursive mutex and
 * its C release handle behave. The messages are wide printf-style texts of bounded length, and
 * copying an exception moves the text from source to target, so a thrown copy carries it while the
 * old object falls back to a stock one. The mutex tests take a lock in one call and end it in
 * another, or meet a creation error that surfaces at locking time.
 */
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/Mutex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using Util::BaseException;

TEST(BaseException, FormatsPrintfStyle)
{
    BaseException e(L"%ls has %d items (%x)", L"list", 42, 255);
    EXPECT_STREQ(e.GetMessageText(), L"list has 42 items (ff)");
}

TEST(BaseException, FormatOf511IsFormattedAnd512IsRefused)
{
    std::wstring ok(511, L'a');
    EXPECT_EQ(std::wstring(BaseException(ok.c_str()).GetMessageText()), ok);

    // The 512th character is the c, and it is missing from the expected text: the refusal quotes
    // the first 511 characters after its own prefix.
    std::wstring tooLong = std::wstring(511, L'b') + L"c";
    EXPECT_EQ(std::wstring(BaseException(tooLong.c_str()).GetMessageText()),
              L"BaseException: Format string too long." + std::wstring(511, L'b'));
}

TEST(BaseException, ResultBeyondRoomIsCutAndTerminated)
{
    std::wstring big(20000, L'z');
    BaseException e(L"%ls", big.c_str());
    std::wstring text = e.GetMessageText();
    // One place of the room goes to the terminating zero.
    EXPECT_EQ(text.size(), BaseException::kMessageRoom - 1);
    EXPECT_EQ(text, std::wstring(BaseException::kMessageRoom - 1, L'z'));
}

TEST(BaseException, CopyTakesTheBufferAndSourceReadsNoMessage)
{
    BaseException source(L"moved %d", 1);
    BaseException copy(source);
    EXPECT_STREQ(source.GetMessageText(), L"BaseException: No message.");
    EXPECT_STREQ(copy.GetMessageText(), L"moved 1");

    BaseException assigned;
    assigned = copy;
    // The copy gives up its text in turn, so just the last holder has it.
    EXPECT_STREQ(copy.GetMessageText(), L"BaseException: No message.");
    EXPECT_STREQ(assigned.GetMessageText(), L"moved 1");
}

TEST(BaseException, RethrownCopyKeepsMessageAndExtraFields)
{
    try {
        try {
            throw Util::MessageVersionException(2, 7);
        } catch (const Util::MessageVersionException& e) {
            // Copying from e moves its message into the new object, and the version numbers must
            // come along for the outer handler.
            throw Util::MessageVersionException(e);
        }
    } catch (const Util::MessageVersionException& e) {
        EXPECT_STREQ(e.GetMessageText(), L"Illegal message version 2.7 (expecting 3.x)");
        EXPECT_EQ(e.GetMajor(), 2);
        EXPECT_EQ(e.GetMinor(), 7);
    }
}

TEST(BaseException, MembersWithFields)
{
    Util::SocketException socket(L"connect failed (%d)", 111);
    EXPECT_STREQ(socket.GetMessageText(), L"connect failed (111)");
    EXPECT_EQ(socket.GetCode(), 111);

    Util::PipeException pipe(29);
    EXPECT_STREQ(pipe.GetMessageText(), L"Interface not available");
    EXPECT_EQ(pipe.GetCode(), 29u);
}

namespace {

// Locks again while the caller holds the mutex, as engine code reached under it may.
void LockAgain(Util::Mutex& m) { Util::MutexLock inner(m); }

// A hold that a handle ends later, as a C caller's does: the analysis cannot follow it
// from one call to the other.
void HoldForHandle(Util::Mutex& m) NO_THREAD_SAFETY_ANALYSIS { m.Lock(); }

} // namespace

TEST(Mutex, IsRecursiveForItsOwner)
{
    Util::Mutex m;
    Util::MutexLock outer(m);
    LockAgain(m);
    SUCCEED();
}

TEST(Mutex, ExcludesOtherThreadsAndRefusesTheirRelease)
{
    Util::Mutex m;
    CuMutexHandle handle = &m;
    // The main thread holds the mutex once, so a foreign release fails, the owner's first release
    // succeeds and its second finds nothing held.
    HoldForHandle(m);
    int otherRelease = 0;
    std::thread([&] { otherRelease = CuReleaseMutexHandle(&handle); }).join();
    EXPECT_NE(otherRelease, 0);
    EXPECT_EQ(CuReleaseMutexHandle(&handle), 0);
    EXPECT_NE(CuReleaseMutexHandle(&handle), 0); // no longer held
}

TEST(Mutex, FailedCreationRaisesAtEveryLock)
{
    Util::Mutex m(Util::Mutex::CreationFailed{1455});
    // Two attempts show that the stored error 1455 is raised again and not used up by the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            Util::MutexLock lock(m);
            FAIL() << "lock of a failed mutex succeeded";
        } catch (const Util::MutexException& e) {
            EXPECT_STREQ(e.GetMessageText(), L"Failed to create mutex: 1455");
        }
    }
}
