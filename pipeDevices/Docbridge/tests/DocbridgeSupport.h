// What the office device's tests share: the device loaded by the device host beside the
// TIFF reader with temp: on a native folder, the documents LibreOffice makes from the flat
// OpenDocument sources of make_documents.py (made once per build folder and kept, since
// LibreOffice starts are slow), and the outside tools the results are checked against.
#pragma once

#include "pipeDevices/tests/FormatDeviceFixture.h"

#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/media/model/Track.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// The folder of made documents; made at the first call of a process unless a complete one
// is there from an earlier run.
inline const std::string& MadeDocuments()
{
    static const std::string folder = [] {
        const std::string path = std::filesystem::current_path().string() + "/docbridge-made";
        const std::string script = VELUMI_SOURCE_DIR "/pipeDevices/Docbridge/tests/make_documents.py";
        const std::string stamp =
            path + "/complete-" + std::to_string(std::filesystem::last_write_time(script).time_since_epoch().count());
        // Test programs run side by side: one makes the folder, the others wait for it.
        const int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ::flock(lock, LOCK_EX);
        if (!std::filesystem::exists(stamp)) {
            std::filesystem::remove_all(path);
            int status = 0;
            const std::string out = FormatTestShell("/usr/bin/python3 " + script + " " + path + " 2>&1", &status);
            EXPECT_EQ(status, 0) << out;
            if (status == 0)
                FormatTestWriteFile(stamp, "");
        }
        ::close(lock);
        return path;
    }();
    return folder;
}

inline std::string Made(const std::string& name) { return MadeDocuments() + "/" + name; }

class DocbridgeFixture : public FormatDeviceFixture {
protected:
    void SetUp() override
    {
        StartDevices({"Rasterloom.pdv", "Docbridge.pdv"});
        Configure();
        std::filesystem::create_directories(m_folder + "/temp");
        VirtualFileSystem::mountNative(L"temp", DeviceTestWide(m_folder + "/temp").c_str(), true, false);
    }

    void TearDown() override
    {
        VirtualFileSystem::mountNative(L"temp", nullptr, true, false);
        FormatDeviceFixture::TearDown();
    }

    // The settings every test starts from; a test changes them before or after the load.
    virtual void Configure()
    {
        SetProperty(L"local.RovavuRovivuvod.OptionsPath", DeviceTestWide(VELUMI_TEST_DEVICES "/ps2xxx.ini").c_str());
        SetProperty(L"local.RovavuRovivuvod.FontsPath", L"/usr/share/fonts");
        SetProperty(L"paths.ExternalDevicePath", DeviceTestWide(VELUMI_TEST_DEVICES).c_str());
        SetProperty(L"local.OfficeServer.BatchMode", L"true");
        SetProperty(L"local.OfficeServer.ConverterTimeout", L"5");
        SetProperty(L"local.OfficeServer.Retries", L"1");
        SetProperty(L"local.OfficeServer.LockTimeout", L"-1");
        SetProperty(L"local.OfficeServer.InstallPath", L"");
        SetProperty(L"local.OfficeServer.LeaveTempPDF", L"false");
    }

    std::unique_ptr<PipeObj> LoadFile(const std::string& path, int* code, const std::wstring& extra = L"")
    {
        const std::string name = path.substr(path.rfind('/') + 1);
        return LoadBytes(FormatTestReadFile(path), name, code, extra);
    }

    // Runs a tool; fails the test when it does not end with 0.
    std::string Tool(const std::string& command)
    {
        int status = 0;
        std::string out = FormatTestShell(command + " 2>&1", &status);
        EXPECT_EQ(status, 0) << command << "\n" << out;
        return out;
    }

    // The office processes of this test process still running (their command lines): its
    // soffice runs by their profile, the converter's by its folder in this test's temp:.
    std::string OfficeProcessesLeft() const
    {
        // The brackets keep the shell that runs pgrep from matching itself.
        return FormatTestShell("pgrep -af '[l]o-profile-" + std::to_string(::getpid()) + "-|[" + m_folder.substr(0, 1) +
                               "]" + m_folder.substr(1) + "/temp/(.*/)?oo2pdf-' 2>/dev/null");
    }

    // Nothing of a read is left in temp: but the profile and the lock and counter files.
    std::string TempLeftovers() const
    {
        std::string left;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder + "/temp")) {
            const std::string name = entry.path().filename().string();
            // "mem" holds the engine's native copies of the memory files the tests load.
            if (name.rfind("lo-profile-", 0) != 0 && name != "oolock.fil" && name != "OFFICOUNT.TXT" && name != "mem")
                left += name + " ";
        }
        return left;
    }
};

inline Raster* FrameOf(const std::unique_ptr<PipeObj>& object, int index)
{
    if (auto* track = dynamic_cast<Track*>(object.get()))
        return index < track->frameCount() ? dynamic_cast<Raster*>(track->frameAt(index)->object.get()) : nullptr;
    return index == 0 ? dynamic_cast<Raster*>(object.get()) : nullptr;
}

inline int FrameCount(const std::unique_ptr<PipeObj>& object)
{
    if (auto* track = dynamic_cast<Track*>(object.get()))
        return track->frameCount();
    return object ? 1 : 0;
}
