// A fixture for tests of one test device: a private folder holding a copy of the device,
// loaded by the device host with a log buffer and an empty global root; and a reader of
// virtual files the device wrote.
#pragma once

#include "pixmill/Exports.h"
#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/DeviceLoader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

inline std::wstring DeviceTestWide(const std::string& text) { return CuWidePath(text.c_str()); }

class DeviceFolderFixture : public ::testing::Test {
protected:
    // Copies the device file (from the test device folder) and loads the folder.
    void LoadDeviceCopy(const char* deviceFile) { LoadDeviceCopies({deviceFile}); }

    // The same with several devices in one folder, loaded in name order.
    void LoadDeviceCopies(std::initializer_list<const char*> deviceFiles)
    {
        namespace fs = std::filesystem;
        char pattern[] = "/tmp/velumi-device-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        fs::permissions(m_folder, fs::perms::owner_all);
        m_buffer = MakeCounted<Log::LogBuffer>();
        Log::SetGlobalLogger(MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(m_buffer)));
        Root().entries.clear();
        Props::SetGlobalRootSource([] { return &Root(); });
        InitMediaModel();
        InitPipe();
        OxSDK_SetApplicationName(L"Scriv", kApplicationScriptRunner);
        fs::create_directories(m_folder + "/devices");
        for (const char* deviceFile : deviceFiles)
            fs::copy_file(fs::path(VELUMI_TEST_DEVICES) / deviceFile, fs::path(m_folder) / "devices" / deviceFile);
        LoadDevices(DeviceTestWide(m_folder + "/devices").c_str());
    }

    void TearDown() override
    {
        UnloadDevices();
        Props::SetGlobalRootSource(nullptr);
        Log::SetGlobalLogger(CountedPtr<Log::Logger>());
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder);
    }

    static Props::PropertyTable& Root()
    {
        static Props::PropertyTable root;
        return root;
    }

    std::string m_folder;
    CountedPtr<Log::LogBuffer> m_buffer;
};

// The bytes of a virtual file, or "<missing>".
inline std::string ReadVirtualFile(const wchar_t* path)
{
    PiffHandle* handle = nullptr;
    if (VirtualFileSystem::open(&handle, path, L"r") != kErrNone)
        return "<missing>";
    std::string bytes(static_cast<size_t>(handle->kind->length(handle)), '\0');
    handle->kind->read(bytes.data(), 1, bytes.size(), handle);
    VirtualFileSystem::close(handle);
    return bytes;
}
