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
    void SetUp() override
    {
        LoadDeviceCopy("hostcalls.pdv");
        ASSERT_NE(FindPipeCommand(L"hostCallsWrite"), nullptr) << m_buffer->GetText();
        ASSERT_EQ(VirtualFileSystem::makeDirs(L"mem:/hostcalls"), 0);
    }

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
    EXPECT_NE(m_buffer->GetText().find(L"hostcalls: wrote 5 bytes to mem:/hostcalls/a.txt"), std::wstring::npos);
    ASSERT_EQ(Run(L"hostCallsWrite(Name=mem:/hostcalls/b.txt, Text=x, Delete=true)"), kErrNone);
    EXPECT_FALSE(VirtualFileSystem::exists(L"mem:/hostcalls/b.txt"));

    // The message goes in as it is, its percent sign included, and the code comes back.
    int code = Run(L"hostCallsWrite(Name=nosuchmount:/a.txt, Text=x)", &message);
    EXPECT_EQ(code, static_cast<int>(kErrUndefinedFileSystem));
    EXPECT_EQ(message, L"100% refused: nosuchmount:/a.txt");
}

TEST_F(HostCallsDeviceTest, NativeWriteThroughAResetHolderLands)
{
    std::wstring path = Wide(m_folder + "/native.bin");
    ASSERT_EQ(Run(L"hostCallsNative(Name=" + path + L")"), kErrNone);
    std::ifstream in(m_folder + "/native.bin", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "native");
    EXPECT_NE(Run(L"hostCallsNative(Name=" + Wide(m_folder + "/none/native.bin") + L")"), kErrNone);
}

TEST_F(HostCallsDeviceTest, PipeLoadAndSaveRunTheBuiltInCommandsOnTheDevicesContexts)
{
    // Four bytes a pixel in memory, the fourth padding (kept 0).
    auto value = [](int x, int y) { return static_cast<uint8_t>(x % 4 == 3 ? 0 : y * 40 + x * 7); };
    auto* raster = new Raster(3, 2, kRasterTypeRGB24);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 12; ++x)
            raster->pixelAddress(0, y)[x] = value(x, y);
    }
    PipeObj* object = raster;
    std::wstring message;
    ASSERT_EQ(Run(L"hostCallsRoundTrip(Name=mem:/hostcalls/r.ppm, Type=PPM)", &message, &object), kErrNone) << message;
    ASSERT_NE(object, nullptr);
    ASSERT_NE(object, static_cast<PipeObj*>(raster)) << "the loaded copy replaced the target";
    auto* loaded = dynamic_cast<Raster*>(object);
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->width, 3);
    ASSERT_EQ(loaded->height, 2);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 12; ++x)
            EXPECT_EQ(loaded->pixelAddress(0, y)[x], value(x, y)) << x << "," << y;
    }
    delete object;
    EXPECT_EQ(ReadVirtual(L"mem:/hostcalls/r.ppm").substr(0, 1), "P") << "the built-in save wrote it";
}

} // namespace
