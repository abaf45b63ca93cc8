// The stream over a host file handle against a Piff suite made here: bytes pass through
// the suite's slots, short writes and failed seeks throw their texts, the handle is never
// closed by the stream, and without the suite nothing is read and nothing can be written.
#include "sdk/glue/PiffStream.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>

namespace {

// One file in memory; the handle points at it.
struct MemoryFile {
    std::string bytes;
    size_t at = 0;
    // How many more bytes the file will take; a test lowers it to force a short write.
    size_t writeRoom = 1 << 20;
    bool closed = false;
};

// The handle is only a MemoryFile pointer in disguise; nothing here looks at it as a PiffHandle.
MemoryFile* Of(PiffHandle* handle) { return reinterpret_cast<MemoryFile*>(handle); }

size_t Read(void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    MemoryFile* file = Of(handle);
    // The inner min keeps the subtraction from wrapping when the position lies past the end. With
    // 10 bytes and the position at 8, a request for 4 takes 2.
    const size_t take = std::min(itemSize * count, file->bytes.size() - std::min(file->at, file->bytes.size()));
    std::memcpy(buffer, file->bytes.data() + file->at, take);
    file->at += take;
    // The result counts whole items, as fread's does, so itemSize must not be 0.
    return take / itemSize;
}

size_t Write(const void* buffer, size_t itemSize, size_t count, PiffHandle* handle)
{
    MemoryFile* file = Of(handle);
    const size_t put = std::min(itemSize * count, file->writeRoom);
    // This overwrites what is there and grows the file at its end: two bytes written at 9 in a
    // file of 10 replace one and append one. A position past the end would make replace throw.
    file->bytes.replace(file->at, put, static_cast<const char*>(buffer), put);
    file->at += put;
    file->writeRoom -= put;
    return put / itemSize;
}

int Seek(PiffHandle* handle, int64_t offset, int origin)
{
    MemoryFile* file = Of(handle);
    // Origins count as in fseek: 0 from the start, 1 from the current position, 2 from the end. An
    // offset of -2 from the end of 10 bytes lands on 8.
    const int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(file->at) : int64_t(file->bytes.size());
    // A target before the start is refused with a nonzero code and leaves the position alone; this
    // is how the tests provoke a failed seek.
    if (base + offset < 0)
        return 13;
    file->at = size_t(base + offset);
    return 0;
}

int64_t Tell(PiffHandle* handle) { return int64_t(Of(handle)->at); }
int Close(PiffHandle* handle) { return Of(handle)->closed = true, 0; }

OxSDK_PiffSuite g_piff{};
bool g_offerPiff = true;

const SuiteHeader* HostGetSuite(const wchar_t* name)
{
    // Clearing g_offerPiff makes the host act as one that lacks the suite.
    return g_offerPiff && std::wcscmp(name, L"Piff") == 0 ? &g_piff.header : nullptr;
}

const OxSDK_MainSuite kHost = {{2, {0, 0, 0}, L"Main"}, HostGetSuite};

class PiffStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The version and the offer flag are set again for each test because the last test changes
        // both, and these globals outlive the fixture.
        g_piff.header = SuiteHeader{3, {0, 0, 0}, L"Piff"};
        g_piff.Read = Read;
        g_piff.Write = Write;
        g_piff.Seek = Seek;
        g_piff.Tell = Tell;
        g_piff.Close = Close;
        g_offerPiff = true;
        oxsdk::ResetModuleState();
        oxsdk::AdoptScriptHost(&kHost.header);
    }
    void TearDown() override { oxsdk::ResetModuleState(); }

    PiffHandle* Handle() { return reinterpret_cast<PiffHandle*>(&m_file); }
    MemoryFile m_file;
};

std::wstring MessageOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const Util::BaseException& e) {
        return e.GetMessageText();
    }
    // This text stands for a body that threw nothing, which keeps it apart from an exception with
    // an empty message.
    return L"(none)";
}

TEST_F(PiffStreamTest, BytesPassThroughTheSuiteAndTheHandleStaysOpenWhereItWasLeft)
{
    m_file.bytes = "0123456789";
    {
        // The stream is made with new because it is given up through Release, after which only the
        // file behind the handle is examined.
        auto* stream = new OxSDK_PiffStream(Handle());
        EXPECT_EQ(stream->GetSize(), -1); // unknown even for a file of known length
        EXPECT_EQ(stream->GetStreamType(), 2);
        EXPECT_TRUE(stream->IsDiskFile());
        EXPECT_FALSE(stream->UsesCRLF());
        char got[4] = {};
        EXPECT_EQ(stream->Read(got, 4), 4u);
        EXPECT_EQ(std::string(got, 4), "0123");
        EXPECT_EQ(stream->Seek(-2, 2), 0);
        EXPECT_EQ(stream->Tell(), 8);
        // The seek left the position at 8 of 10, so only two bytes remain, and the next read gives
        // 0 at the end.
        EXPECT_EQ(stream->Read(got, 4), 2u); // a short read is no error
        EXPECT_EQ(stream->Read(got, 4), 0u);
        EXPECT_EQ(stream->Seek(1, 0), 0);
        // Written at position 1, "ab" replaces "12" and leaves the position at 3. The empty write
        // after it must change neither.
        stream->Write("ab", 2);
        stream->Write("", 0);
        stream->Release();
    }
    EXPECT_EQ(m_file.bytes, "0ab3456789");
    EXPECT_EQ(m_file.at, 3u);
    EXPECT_FALSE(m_file.closed);
}

TEST_F(PiffStreamTest, AShortWriteAndAFailedSeekThrowTheirTexts)
{
    OxSDK_PiffStream stream(Handle());
    m_file.writeRoom = 3;
    // The file takes three of the six bytes and reports 3, which the stream must turn into an
    // exception and not pass over.
    EXPECT_EQ(MessageOf([&] { stream.Write("abcdef", 6); }), L"OxSDK_PiffStream: write failed");
    EXPECT_EQ(MessageOf([&] { stream.Seek(-1, 0); }), L"OxSDK_PiffStream: Seek failed");
    // There is no room left by now, yet an empty write still succeeds: nothing was asked for, so
    // nothing fell short.
    EXPECT_EQ(MessageOf([&] { stream.Write("", 0); }), L"(none)");
}

TEST_F(PiffStreamTest, WithoutTheSuiteNothingIsReadAndSeeksAndWritesFail)
{
    m_file.bytes = "data";
    // The first pass offers the suite at version 1, the second has the right version but does not
    // offer it. Both must behave alike.
    for (int16_t version : {int16_t(1), int16_t(3)}) {
        g_piff.header.version = version;
        g_offerPiff = version == 3 ? false : true; // too old, then missing
        // The host is adopted again after the change, so that the stream meets the altered suite
        // and not the one from SetUp.
        oxsdk::ResetModuleState();
        oxsdk::AdoptScriptHost(&kHost.header);
        OxSDK_PiffStream stream(Handle());
        char got[4];
        EXPECT_EQ(stream.Read(got, 4), 0u);
        EXPECT_EQ(stream.Tell(), -1);
        EXPECT_EQ(MessageOf([&] { stream.Seek(0, 0); }), L"OxSDK_PiffStream: Seek failed");
        EXPECT_EQ(MessageOf([&] { stream.Write("x", 1); }), L"OxSDK_PiffStream: write failed");
    }
    EXPECT_EQ(m_file.bytes, "data");
}

} // namespace
