// A stand-in "emailer" suite, installed through the foundation's suite hook, that
// records what the engine hands it and fails loudly when an instance is used after it
// was destroyed. Header-only: a .cpp file in this folder would be linked into every
// test program here.
#pragma once

#include "pixmill/foundation/EngineHooks.h"
#include "pixmill/foundation/TextUtil.h"
#include "sdk/OxSDK_Emailer.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace TestSupport {

// Subject and body as they stood at the moment of a successful send.
struct SentReport {
    std::wstring subject;
    std::wstring body;
};

// The suite's functions are plain function pointers without a context argument, so they reach the
// fake through Current(), always under Lock(). Keep one fake alive at a time, since there is just
// one current pointer. Subject, body and recipients belong to the fake and not to an instance, so
// the last value set wins.
class FakeEmailer {
public:
    // Installs the suite for the life of the object; available = false makes slot 0
    // answer 0.
    explicit FakeEmailer(bool available = true)
    {
        std::lock_guard<std::mutex> hold(Lock());
        Current() = this;
        m_available = available;
        Util::SetFindSuiteHook(Find);
    }
    ~FakeEmailer()
    {
        // The hook goes first so that no new lookup finds the suite. Taking the lock then waits
        // for a suite call still running in another thread, and later calls see no current fake.
        Util::SetFindSuiteHook(nullptr);
        std::lock_guard<std::mutex> hold(Lock());
        Current() = nullptr;
        // Instances a logger still holds; destroying them later finds no fake and
        // touches nothing.
        for (void* instance : m_live)
            delete static_cast<int*>(instance);
    }
    FakeEmailer(const FakeEmailer&) = delete;
    FakeEmailer& operator=(const FakeEmailer&) = delete;

    // An empty error lets sends succeed again, because Send takes any non-empty text as the order
    // to fail.
    void FailSends(const std::wstring& error)
    {
        std::lock_guard<std::mutex> hold(Lock());
        m_sendError = error;
    }
    // Create then leaves the instance null but still records its arguments. There is no way back
    // for this fake.
    void RefuseInstances()
    {
        std::lock_guard<std::mutex> hold(Lock());
        m_refuseInstances = true;
    }

    // Returns a copy, so a test can inspect it while another thread goes on sending.
    std::vector<SentReport> Reports() const
    {
        std::lock_guard<std::mutex> hold(Lock());
        return m_reports;
    }
    // Waits (without a time limit of its own; ctest's applies) for count reports.
    void WaitForReports(size_t count)
    {
        // The wait releases the shared lock while it sleeps, otherwise Send could never add a
        // report. Reports that arrived earlier count too, so the call may return at once.
        std::unique_lock<std::mutex> hold(Lock());
        m_sent.wait(hold, [&] { return m_reports.size() >= count; });
    }
    int Created() const { return Read(m_created); }
    int Destroyed() const { return Read(m_destroyed); }
    int Misuses() const { return Read(m_misuses); }
    std::vector<std::wstring> CreateArguments() const
    {
        std::lock_guard<std::mutex> hold(Lock());
        return m_createArguments;
    }
    std::wstring Recipients() const
    {
        std::lock_guard<std::mutex> hold(Lock());
        return m_recipients;
    }
    std::wstring Separators() const
    {
        std::lock_guard<std::mutex> hold(Lock());
        return m_separators;
    }

private:
    // The header has to stay first with the slots behind it, because Find hands out only the
    // header's address.
    struct Suite {
        SuiteHeader header;
        void* slots[kEmailerSlotCount];
    };

    // One mutex for all fakes that outlives each of them, so a call arriving after a fake is gone
    // can still lock it. As a function-local static it needs no definition in a .cpp file.
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static FakeEmailer*& Current()
    {
        static FakeEmailer* current = nullptr;
        return current;
    }
    // Takes a reference so that the counter is read here under the lock and not earlier by the
    // caller.
    int Read(const int& value) const
    {
        std::lock_guard<std::mutex> hold(Lock());
        return value;
    }

    // Runs with the lock held and the current fake; a use of an instance that is not
    // live counts as a misuse.
    template <class Body>
    static auto With(void* instance, Body&& body)
    {
        // The mutex is not recursive, so a body must not call Reports, Read or anything else that
        // locks. The body also runs after a misuse, and gets null when no fake is installed.
        std::lock_guard<std::mutex> hold(Lock());
        FakeEmailer* self = Current();
        if (self && instance && self->m_live.count(instance) == 0)
            ++self->m_misuses;
        return body(self);
    }

    static int32_t Start()
    {
        std::lock_guard<std::mutex> hold(Lock());
        return Current() && Current()->m_available ? 1 : 0;
    }
    static void Create(void** instance, const wchar_t* from, const wchar_t* smtp, const wchar_t* user,
                       const wchar_t* password)
    {
        // Locks by itself instead of using With, because there is no live instance to check yet.
        std::lock_guard<std::mutex> hold(Lock());
        FakeEmailer* self = Current();
        *instance = nullptr;
        if (!self)
            return;
        // Stored in this order even if the instance is then refused. Each pointer must be
        // non-null, as a std::wstring is built from it.
        self->m_createArguments = {from, smtp, user, password};
        if (self->m_refuseInstances)
            return;
        *instance = new int(++self->m_created);
        // An instance is just a heap int whose address serves as its identity; m_live decides
        // whether it may still be used.
        self->m_live.insert(*instance);
    }
    static void Destroy(void* instance)
    {
        With(instance, [instance](FakeEmailer* self) {
            // Destroying twice counts one misuse and one destruction: the second erase finds
            // nothing, so the int is not deleted again.
            if (self && self->m_live.erase(instance)) {
                ++self->m_destroyed;
                delete static_cast<int*>(instance);
            }
            return 0;
        });
    }
    static void SetSubject(void* instance, const wchar_t* text)
    {
        // The comma expression stores the text and yields 0, so that both branches have the same
        // type.
        With(instance, [text](FakeEmailer* self) { return self ? (self->m_subject = text, 0) : 0; });
    }
    static void SetBody(void* instance, const wchar_t* text)
    {
        With(instance, [text](FakeEmailer* self) { return self ? (self->m_body = text, 0) : 0; });
    }
    static void SetRecipients(void* instance, const wchar_t* recipients, const wchar_t* separators)
    {
        With(instance, [&](FakeEmailer* self) {
            if (self) {
                self->m_recipients = recipients;
                self->m_separators = separators;
            }
            return 0;
        });
    }
    static bool Send(void* instance)
    {
        return With(instance, [](FakeEmailer* self) {
            // A failed send leaves no report, so WaitForReports counts successes only.
            if (!self || !self->m_sendError.empty())
                return false;
            self->m_reports.push_back({self->m_subject, self->m_body});
            self->m_sent.notify_all();
            return true;
        });
    }
    static const wchar_t* LastError(void* instance)
    {
        // Points into m_sendError, so it is good only until the next FailSends or the end of the
        // fake.
        return With(instance, [](FakeEmailer* self) { return self ? self->m_sendError.c_str() : L""; });
    }

    static const SuiteHeader* Find(const wchar_t* name)
    {
        // Built once and kept for the whole run, so a caller that holds on to the pointer reaches
        // whichever fake is current later.
        static Suite suite = [] {
            Suite made{};
            made.header.version = 1;
            made.header.name = L"emailer";
            made.slots[kEmailerSlotStart] = reinterpret_cast<void*>(Start);
            made.slots[kEmailerSlotCreate] = reinterpret_cast<void*>(Create);
            made.slots[kEmailerSlotDestroy] = reinterpret_cast<void*>(Destroy);
            made.slots[kEmailerSlotSubject] = reinterpret_cast<void*>(SetSubject);
            made.slots[kEmailerSlotBody] = reinterpret_cast<void*>(SetBody);
            made.slots[kEmailerSlotRecipients] = reinterpret_cast<void*>(SetRecipients);
            made.slots[kEmailerSlotSend] = reinterpret_cast<void*>(Send);
            made.slots[kEmailerSlotLastError] = reinterpret_cast<void*>(LastError);
            return made;
        }();
        // The name is compared without regard to case; for any other suite the answer is null.
        return CuCompareNoCase(name, L"EMAILER") == 0 ? &suite.header : nullptr;
    }

    bool m_available = true;
    bool m_refuseInstances = false;
    std::wstring m_sendError;
    // Owns the instances not yet destroyed; the destructor frees what is left.
    std::set<void*> m_live;
    int m_created = 0;
    int m_destroyed = 0;
    int m_misuses = 0;
    std::vector<std::wstring> m_createArguments;
    std::wstring m_recipients;
    std::wstring m_separators;
    std::wstring m_subject;
    std::wstring m_body;
    std::vector<SentReport> m_reports;
    std::condition_variable m_sent;
};

} // namespace TestSupport
