// A device built on the glue's host call stubs and holders, loaded by the device host:
// its virtual and native writes land, its error message is stored as it was given, and
// the Pipe suite's load and save run the built-in commands on the device's own contexts.
#include "pixmill/media/devicehost/DeviceLoader.h"

#include "pixmill/Exports.h"
#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/devicehost/tests/DeviceFolderFixture.h"
#include "pixmill/media/model/Raster.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::wstring Wide(const std::string& text) { return DeviceTestWide(text); }

class HostCallsDeviceTest : public DeviceFolderFixture {
protected:
    // Each test starts with the device loaded and the memory folder in place. Finding the command
    // is the proof that loading worked, and the log text is printed when it did not.
    void SetUp() override
    {
        LoadDeviceCopy("hostcalls.pdv");
        ASSERT_NE(FindPipeCommand(L"hostCallsWrite"), nullptr) << m_buffer->GetText();
        ASSERT_EQ(VirtualFileSystem::makeDirs(L"mem:/hostcalls"), 0);
    }

    // Runs one command line. Without an object the command gets a null target, and without a
    // message the text goes into a local string, so a test passes just what it wants to look at.
    int Run(const std::wstring& line, std::wstring* message = nullptr, PipeObj** object = nullptr)
    {
        PipeObj* none = nullptr;
        std::wstring ignored;
        return ExecuteCommandLine(object ? object : &none, line.c_str(), message ? message : &ignored);
    }
};

std::string ReadVirtual(const wchar_t* path) { return ReadVirtualFile(path); }

TEST_F(HostCallsDeviceTest, StubsWriteVirtualFilesAndReturnTheirResults)
{
    std::wstring message;
    ASSERT_EQ(Run(L"hostCallsWrite(Name=mem:/hostcalls/a.txt, Text=hello)", &message), kErrNone) << message;
    EXPECT_EQ(ReadVirtual(L"mem:/hostcalls/a.txt"), "hello");
    // The device's own log line has to arrive in the host's log buffer, with the byte count of
    // hello.
    EXPECT_NE(m_buffer->GetText().find(L"hostcalls: wrote 5 bytes to mem:/hostcalls/a.txt"), std::wstring::npos);
    // Writes and then deletes within one command, so success together with a missing file shows
    // that both calls worked.
    ASSERT_EQ(Run(L"hostCallsWrite(Name=mem:/hostcalls/b.txt, Text=x, Delete=true)"), kErrNone);
    EXPECT_FALSE(VirtualFileSystem::exists(L"mem:/hostcalls/b.txt"));

    // The message goes in as it is, its percent sign included, and the code comes back.
    int code = Run(L"hostCallsWrite(Name=nosuchmount:/a.txt, Text=x)", &message);
    // The host's code for an unknown mount must pass through the stub and the command unchanged.
    EXPECT_EQ(code, static_cast<int>(kErrUndefinedFileSystem));
    EXPECT_EQ(message, L"100% refused: nosuchmount:/a.txt");
}

TEST_F(HostCallsDeviceTest, NativeWriteThroughAResetHolderLands)
{
    std::wstring path = Wide(m_folder + "/native.bin");
    // The name is a native path here, so the bytes are checked with a plain ifstream and not
    // through the virtual file system.
    ASSERT_EQ(Run(L"hostCallsNative(Name=" + path + L")"), kErrNone);
    std::ifstream in(m_folder + "/native.bin", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "native");
    // The folder none does not exist, so the write must fail. Which code comes back is left open.
    EXPECT_NE(Run(L"hostCallsNative(Name=" + Wide(m_folder + "/none/native.bin") + L")"), kErrNone);
}

TEST_F(HostCallsDeviceTest, PipeLoadAndSaveRunTheBuiltInCommandsOnTheDevicesContexts)
{
    // Four bytes a pixel in memory, the fourth padding (kept 0).
    auto value = [](int x, int y) { return static_cast<uint8_t>(x % 4 == 3 ? 0 : y * 40 + x * 7); };
    // Three pixels of four bytes make the 12 bytes per row that the loops below walk through.
    auto* raster = new Raster(3, 2, kRasterTypeRGB24);
    // The pattern gives neighbouring bytes different values: byte 5 of row 1 is 40 + 35 = 75, and
    // byte 3 is padding and stays 0. The largest value is 110, so nothing wraps.
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 12; ++x)
            raster->pixelAddress(0, y)[x] = value(x, y);
    }
    // The command gets the address of this pointer and may put another object there. From here on
    // the raster variable is used for its address alone.
    PipeObj* object = raster;
    std::wstring message;
    ASSERT_EQ(Run(L"hostCallsRoundTrip(Name=mem:/hostcalls/r.ppm, Type=PPM)", &message, &object), kErrNone) << message;
    ASSERT_NE(object, nullptr);
    ASSERT_NE(object, static_cast<PipeObj*>(raster)) << "the loaded copy replaced the target";
    // Checks the type at run time, because the loaded object comes back as a plain PipeObj.
    auto* loaded = dynamic_cast<Raster*>(object);
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->width, 3);
    ASSERT_EQ(loaded->height, 2);
    for (int y = 0; y < 2; ++y) {
        // Padding bytes are compared too, so the loader has to leave them at 0.
        for (int x = 0; x < 12; ++x)
            EXPECT_EQ(loaded->pixelAddress(0, y)[x], value(x, y)) << x << "," << y;
    }
    // The test owns the object that the command left in the pointer.
    delete object;
    EXPECT_EQ(ReadVirtual(L"mem:/hostcalls/r.ppm").substr(0, 1), "P") << "the built-in save wrote it";
}

} // namespace

namespace {

// Gives an empty string both for an empty file and for one that can't be opened.
std::string ReadNative(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Adds two native mounts to the loaded device: one to lease from directly, and one that holds the
// local copies of memory files.
class HostFileLeaseTest : public HostCallsDeviceTest {
protected:
    void SetUp() override
    {
        // Has to come first, since the folders below are made inside the test folder that the base
        // prepares.
        HostCallsDeviceTest::SetUp();
        fs::create_directories(m_folder + "/native");
        fs::create_directories(m_folder + "/temp");
        VirtualFileSystem::mountNative(L"lease", Wide(m_folder + "/native").c_str(), true, false);
        // A memory file is leased as a local copy in the temporary folder.
        VirtualFileSystem::mountNative(L"temp", Wide(m_folder + "/temp").c_str(), true, false);
    }
    // Undoes the set-up in reverse: the mounts are handled while the base fixture is still up,
    // then the base teardown runs.
    void TearDown() override
    {
        VirtualFileSystem::mountNative(L"lease", nullptr, true, false);
        VirtualFileSystem::mountNative(L"temp", nullptr, true, false);
        HostCallsDeviceTest::TearDown();
    }
};

} // namespace

TEST_F(HostFileLeaseTest, LeasesOfMemoryAndNativeFilesWriteAndReadWhereTheVirtualPathPoints)
{
    const struct {
        const wchar_t* path;
        // Relative to the test folder. It decides below whether the result is read from disk or
        // through the virtual file system.
        std::string nativeCopy; // where the written file lands natively, or empty
    } cases[] = {
        {L"mem:/lease/new/folders/a.txt", ""},
        {L"lease:/made/below/b.txt", "/native/made/below/b.txt"},
    };
    for (const auto& c : cases) {
        // Narrows the path character by character for the trace text, which is enough for the
        // ASCII paths in the table.
        SCOPED_TRACE(std::string(c.path, c.path + std::wcslen(c.path)));
        std::wstring message;
        // Writing makes the parent folders first; saving twice is harmless.
        ASSERT_EQ(Run(std::wstring(L"hostCallsLease(Name=") + c.path + L", Text=leased, Mode=w, Twice=true)", &message),
                  kErrNone)
            << message;
        // A lease on the memory file writes to a local copy, so finding the text at the virtual
        // path shows that it was carried back. The native file is checked directly on disk.
        if (c.nativeCopy.empty())
            EXPECT_EQ(ReadVirtual(c.path), "leased");
        else
            EXPECT_EQ(ReadNative(m_folder + c.nativeCopy), "leased");
        // A second command takes a new lease for reading, after the first has given its own back.
        ASSERT_EQ(Run(std::wstring(L"hostCallsLease(Name=") + c.path + L", Text=leased, Mode=r)", &message), kErrNone)
            << message;
    }
    // The host dealt with the local copies of the memory files.
    EXPECT_TRUE(!fs::exists(m_folder + "/temp/mem") || fs::is_empty(m_folder + "/temp/mem"));
}

TEST_F(HostFileLeaseTest, AFailedLeaseNamesThePathAsGiven)
{
    std::wstring message;
    // No Text is given: the command has to fail when it takes the lease, before there is anything
    // to write.
    EXPECT_EQ(Run(L"hostCallsLease(Name=nosuchmount:/x.txt, Mode=w)", &message),
              static_cast<int>(kErrUndefinedFileSystem));
    EXPECT_EQ(message, L"Failed to access file nosuchmount:/x.txt. Error is " +
                           std::to_wstring(static_cast<int>(kErrUndefinedFileSystem)) + L".");
    // The mount exists here but the file does not. The code is left open, so the check below
    // covers just the start of the message.
    EXPECT_NE(Run(L"hostCallsLease(Name=lease:/missing.txt, Mode=r)", &message), kErrNone);
    // A result of 0 from rfind with start position 0 means that the message begins with this text.
    EXPECT_EQ(message.rfind(L"Failed to access file lease:/missing.txt. Error is ", 0), 0u) << message;
}

// Copies an empty file, a large binary one, an appended one and one onto a missing target, then
// tries a source and a target that can't be opened.
TEST_F(HostFileLeaseTest, WholeFileCopiesKeepEveryByte)
{
    std::string binary;
    // Makes 200000 bytes with many different values, zero bytes among them, so that text handling
    // or a copy in blocks would show. For i = 1 the value is 7919 >> 3 = 989, kept as the low byte
    // 221. The largest product is about 1.58 billion and fits an int.
    for (int i = 0; i < 200000; ++i)
        binary += char((i * 7919) >> 3);
    const std::string empty = m_folder + "/empty.bin", source = m_folder + "/source.bin";
    std::ofstream(empty, std::ios::binary).flush();
    // The temporary stream closes at the end of the statement, so the data is on disk before the
    // command reads it.
    std::ofstream(source, std::ios::binary) << binary;
    const std::string target = m_folder + "/target.bin";
    // Old text in the target, so that copying the empty file must shorten it to nothing and not
    // merely write zero bytes.
    std::ofstream(target, std::ios::binary) << "old contents";

    std::wstring message;
    ASSERT_EQ(Run(L"hostCallsCopy(Name=" + Wide(target) + L", Source=" + Wide(empty) + L")", &message), kErrNone)
        << message;
    EXPECT_EQ(ReadNative(target), "");
    ASSERT_EQ(Run(L"hostCallsCopy(Name=" + Wide(target) + L", Source=" + Wide(source) + L")"), kErrNone);
    // Compared inside EXPECT_TRUE so that a failure does not print 200000 bytes.
    EXPECT_TRUE(ReadNative(target) == binary);

    std::ofstream(target, std::ios::binary) << "one line\n";
    // Append keeps the existing line and puts the source after it; without it the earlier copies
    // replaced the contents.
    ASSERT_EQ(Run(L"hostCallsCopy(Name=" + Wide(target) + L", Source=" + Wide(source) + L", Append=true)"), kErrNone);
    EXPECT_TRUE(ReadNative(target) == "one line\n" + binary);
    const std::string fresh = m_folder + "/fresh.bin";
    // Appending to a file that does not exist creates it.
    ASSERT_EQ(Run(L"hostCallsCopy(Name=" + Wide(fresh) + L", Source=" + Wide(source) + L", Append=true)"), kErrNone);
    EXPECT_TRUE(ReadNative(fresh) == binary);

    // A missing source and a target in a missing folder give the same code. The message names the
    // file that failed, which is checked for the target.
    EXPECT_EQ(Run(L"hostCallsCopy(Name=" + Wide(target) + L", Source=" + Wide(m_folder + "/none.bin") + L")", &message),
              kErrCantOpenFile);
    EXPECT_EQ(
        Run(L"hostCallsCopy(Name=" + Wide(m_folder + "/no/folder.bin") + L", Source=" + Wide(source) + L")", &message),
        kErrCantOpenFile);
    EXPECT_EQ(message, L"Can't open file: " + Wide(m_folder + "/no/folder.bin") + L".");
}
