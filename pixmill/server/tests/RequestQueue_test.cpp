/*
 * Exercises the process-wide request queue: which handler may take which element, in what order
 * elements leave, and what becomes of them when nobody serves them. The queue is static state that
 * lives as long as a registered handler or the server's hold keeps it, so each test has to balance
 * its registrations and releases before the next begins. Two further tests check the steps around
 * it: how a request's priority is read from its URL or message, and how the property text becomes
 * the list of handler priorities.
 */
#include "pixmill/server/requests/RequestQueue.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/Socket.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/requests/Request.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

class RequestQueueTest : public ::testing::Test {
protected:
    RequestQueueTest() { host.SetProperty(L"global.ImageServerRoot", L"/rhost"); }

    static std::unique_ptr<Request> MakeRequest(const wchar_t* url)
    {
        auto request = std::make_unique<Request>();
        request->requestUrl = std::make_unique<Util::VRL>(url);
        return request;
    }

    // Builds an element with no connection, so the sequence number is what tells elements apart
    // once they are popped.
    static std::unique_ptr<QueueElem> Element(uint32_t sequence, int32_t priority,
                                              const wchar_t* url = L"/rhost/a.dct?x=1")
    {
        return std::make_unique<QueueElem>(StateGenerate, sequence, nullptr, nullptr, MakeRequest(url), priority);
    }

    // Registers the handler priorities for the test's length.
    struct Handlers {
        explicit Handlers(std::vector<int32_t> list) : priorities(std::move(list))
        {
            for (int32_t p : priorities)
                RequestQueue::RegisterPriority(p);
        }
        // Releases once per registration, duplicates included: {0, 1, 1} registers priority 1
        // twice and gives it back twice. When the last one goes, elements still waiting are
        // dropped, so the next case or test starts with an empty queue.
        ~Handlers()
        {
            for (int32_t p : priorities)
                RequestQueue::Release(p);
        }
        std::vector<int32_t> priorities;
    };

    scripttest::ScriptTestHost host;
};

TEST_F(RequestQueueTest, HandlerTakesOnlyRequestsItsPriorityMapsTo)
{
    struct Case {
        std::vector<int32_t> handlers;
        int32_t request;
        int32_t handler;
        bool takes;
    };
    // The rows fit one rule: a request belongs to the lowest registered priority at or above its
    // own, or to the highest one if none reaches it, and handlers from that priority upward may
    // take it. With {3, 5}, request 4 belongs to 5, so handler 3 gets nothing; request 6 also
    // falls to 5; request 0 belongs to 3.
    const Case cases[] = {
        {{0, 1, 1}, 3, 0, false}, {{0, 1, 1}, 3, 1, true}, {{0, 1, 1}, 0, 0, true}, {{0, 1, 1}, 0, 1, true},
        {{3, 5}, 6, 3, false},    {{3, 5}, 6, 5, true},    {{3, 5}, 0, 3, true},    {{3, 5}, 4, 3, false},
        {{3, 5}, 4, 5, true},     {{7}, 0, 7, true},       {{0}, 7, 0, true},
    };
    for (const Case& c : cases) {
        Handlers handlers(c.handlers);
        ASSERT_TRUE(RequestQueue::Push(Element(1, c.request)));
        // The queue is filled before the pop, so 20 ms is spent only in the rows where the handler
        // must be turned away.
        std::unique_ptr<QueueElem> popped = RequestQueue::Pop(c.handler, 20);
        EXPECT_EQ(popped != nullptr, c.takes) << "request " << c.request << " handler " << c.handler;
        if (!popped) {
            EXPECT_EQ(RequestQueue::Size(), 1u);
        }
    }
}

TEST_F(RequestQueueTest, ElementsLeaveByPriorityThenArrival)
{
    // A single handler at 7 may take everything, which leaves the order to the queue alone.
    Handlers handlers({7});
    RequestQueue::Push(Element(1, 3));
    RequestQueue::Push(Element(2, 3));
    RequestQueue::Push(Element(3, 1));
    RequestQueue::Push(Element(4, 7));
    RequestQueue::Push(Element(5, 12)); // clamped to 7
    RequestQueue::Push(Element(6, -4)); // clamped to 0
    std::vector<uint32_t> order;
    while (auto element = RequestQueue::Pop(7, 10))
        order.push_back(element->GetSequenceNumber());
    // Lower numbers leave first: 6 (clamped to 0), 3 (priority 1), then 1 and 2 (both 3, in push
    // order), then 4 and 5 (both 7, since 12 is clamped).
    EXPECT_EQ(order, (std::vector<uint32_t>{6, 3, 1, 2, 4, 5}));
}

TEST_F(RequestQueueTest, PopWaitsForItsTimeOutAndUnblockedPopsDoNot)
{
    Handlers handlers({1});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RequestQueue::Pop(1, 300), nullptr);
    // The bound is 10 ms under the requested 300 to tolerate timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));

    RequestQueue::Push(Element(9, 7));
    // Only priority 1 is registered, so a pop for 0 is an error rather than a wait. The element
    // stays queued and is the one handed out after Unblock.
    EXPECT_THROW(RequestQueue::Pop(0, 50), Util::BaseException) << "no handler at or below priority 0";
    RequestQueue::Unblock();
    auto taken = RequestQueue::Pop(0, 0);
    ASSERT_NE(taken, nullptr) << "an unblocked queue hands out whatever the priority";
    EXPECT_EQ(taken->GetSequenceNumber(), 9u);
    const auto again = std::chrono::steady_clock::now();
    // The queue is empty and unblocked now, so the pop must come back long before its five
    // seconds; one second leaves room for a slow machine.
    EXPECT_EQ(RequestQueue::Pop(1, 5000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(1000));
}

// A server holds the queue before its workers connect: what comes first waits and the first
// handler takes it. A handler that ends unreplaced leaves its requests to the others; with
// none left, what waits is refused once no handler served for the time limit.
TEST_F(RequestQueueTest, ServersHoldKeepsRequestsForTheFirstWorkerWithinTheLimit)
{
    // With the hold in place pushes are accepted although no handler is registered. Without it
    // they are refused, as the last push of this test shows.
    RequestQueue::HoldForServer();
    ASSERT_TRUE(RequestQueue::Push(Element(1, 3)));
    ASSERT_TRUE(RequestQueue::Push(Element(2, 6)));
    EXPECT_EQ(RequestQueue::Size(), 2u);
    {
        Handlers handlers({3, 5});
        auto first = RequestQueue::Pop(3, 20);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->GetSequenceNumber(), 1u);
        EXPECT_EQ(RequestQueue::Pop(3, 20), nullptr) << "priority 6 is the priority-5 handler's";
        // Ownership is worked out again when a handler leaves: request 6 belonged to 5, and with
        // only 3 left it falls to 3.
        RequestQueue::Release(5);
        auto second = RequestQueue::Pop(3, 20);
        ASSERT_NE(second, nullptr) << "the priority-5 handler ended: the one left takes its requests";
        EXPECT_EQ(second->GetSequenceNumber(), 2u);
        RequestQueue::RegisterPriority(5); // the Handlers' release
    }
    EXPECT_TRUE(RequestQueue::Exists()) << "the server's hold outlasts its handlers";
    ASSERT_TRUE(RequestQueue::Push(Element(3, 3)));
    EXPECT_EQ(RequestQueue::RefuseUnserved(3600), 0u);
    EXPECT_EQ(RequestQueue::RefuseUnserved(0), 0u) << "no limit";
    // The limit is in seconds, so 1100 ms without a handler is enough for a limit of 1 and far too
    // little for 3600.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(RequestQueue::RefuseUnserved(1), 1u);
    EXPECT_EQ(RequestQueue::Size(), 0u);
    RequestQueue::ReleaseServerHold();
    // A repeated release must change nothing, so shutdown code may call it twice.
    RequestQueue::ReleaseServerHold(); // once
    EXPECT_FALSE(RequestQueue::Exists());
    EXPECT_FALSE(RequestQueue::Push(Element(4, 3)));
}

TEST_F(RequestQueueTest, PriorityComesFromJpThenTheMessage)
{
    struct Case {
        const wchar_t* url;
        const char* priorityField; // null: none
        int32_t expected;
    };
    // Names in jp match in any case and win over the message field. Numbers count only within
    // range: 4 is used, while 0 and 9 are passed over for the field, which may be hexadecimal
    // ("0x6" gives 6). With neither, the result is 3. Field values come back unclamped, 12 and -4
    // included; Push does the clamping.
    const Case cases[] = {
        {L"/rhost/a.dct?jp=QT", nullptr, 7},
        {L"/rhost/a.dct?jp=low", "0", 7},
        {L"/rhost/a.dct?jp=batch", nullptr, 5},
        {L"/rhost/a.dct?jp=Normal", nullptr, 3},
        {L"/rhost/a.dct?jp=HIGH", "0", 1},
        {L"/rhost/a.dct?jp=4", nullptr, 4},
        {L"/rhost/a.dct?jp=0", "2", 2},
        {L"/rhost/a.dct?jp=9", "0x6", 6},
        {L"/rhost/a.dct?jp=", nullptr, 3},
        {L"/rhost/a.dct", "12", 12},
        {L"/rhost/a.dct", "-4", -4},
        {L"/rhost/a.dct", nullptr, 3},
    };
    for (const Case& c : cases) {
        auto request = MakeRequest(c.url);
        std::string text = "OMSG3.0 ParsedVRL 1.0\n";
        if (c.priorityField)
            text += std::string("Priority:") + c.priorityField + "\n";
        // A line with a lone colon ends the message.
        text += ":\n";
        Util::MemStream stream(Util::MemStream::ModeReadWrite, Util::TypeText);
        stream.Write(text.data(), text.size());
        // Writing left the position at the end, so it has to go back to the start before the sink
        // can read anything.
        stream.Seek(0, Util::SeekBegin);
        Util::StreamBuffer buffer(&stream);
        Util::MessageSink message(&buffer, nullptr);
        EXPECT_EQ(GetRequestPriority(*request, &message), c.expected) << c.url;
    }
}

TEST(ExecutionThreadPriorities, ListFollowsThePropertyText)
{
    struct Case {
        const wchar_t* text;
        int32_t maxThreads;
        int32_t cpus;
        std::vector<int32_t> expected;
    };
    // A 0 is appended when the list has none, unless the text starts with +. An entry after [8]
    // counts only with at least 8 CPUs, so it is dropped for 4. Empty and unreadable entries are
    // skipped and 9 becomes 7. For empty text the thread limit decides: 2 gives {0, 1, 1} and 0
    // gives {0}; a written list may exceed it, as the four entries under a limit of 1 show.
    const Case cases[] = {
        {L"1,1,2", 10, 4, {1, 1, 2, 0}},
        {L"+3,3", 10, 4, {3, 3}},
        {L"0,2,[8],2", 10, 4, {0, 2}},
        {L"0,2,[8],2", 10, 8, {0, 2, 2}},
        {L"", 2, 4, {0, 1, 1}},
        {L"", 0, 4, {0}},
        {L",,junk,3,,9,-1", 10, 4, {3, 7, 0}},
        {L"+3,3,3,3", 1, 1, {3, 3, 3, 3}},
        {L"0x2", 1, 1, {2, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseExecutionThreadPriorities(c.text, c.maxThreads, c.cpus), c.expected) << c.text;
}

// A client whose element is dropped before it was answered still reads an error reply.
TEST_F(RequestQueueTest, DroppedElementsAnswerTheirWaitingClient)
{
    struct Case {
        bool withQueue;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {false, L"No worker serves this server's requests."},
        {true, L"Request cancelled: the server is stopping."},
    };
    for (const Case& c : cases) {
        int pair[2];
        // Both ends of the connection live in this process, so the test plays the client and can
        // read what the queue sends.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        auto serverSide = std::make_unique<Util::BufferedSocket>(new Util::Socket(pair[0], Util::TypeText));
        Util::BufferedSocket clientSide(new Util::Socket(pair[1], Util::TypeText));
        auto element = std::make_unique<QueueElem>(StateGenerate, 5, nullptr, nullptr, MakeRequest(L"/rhost/a.dct"), 3);
        // From here on the element holds the server end, so a reply can come only from the code
        // that drops it.
        element->AdoptConnection(std::move(serverSide));
        if (c.withQueue) {
            RequestQueue::RegisterPriority(3);
            ASSERT_TRUE(RequestQueue::Push(std::move(element)));
            // The flag is set before the release that drops the queued element, and the client is
            // told of the stop. Clearing it afterwards keeps the state out of later tests in the
            // same process.
            SetServerStopping();
            RequestQueue::Release(3);
            ClearServerStopping();
        } else {
            // No handler and no hold means no queue: the push is refused, and the client must
            // still get an answer.
            EXPECT_FALSE(RequestQueue::Push(std::move(element)));
        }
        Util::MessageSink reply(&clientSide, nullptr);
        EXPECT_EQ(reply.GetName(), L"reply");
        const Util::MessageEntry* error = reply.GetEntry(L"ResponseError");
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->GetText(), c.expected);
        EXPECT_FALSE(RequestQueue::Exists());
    }
}

} // namespace
