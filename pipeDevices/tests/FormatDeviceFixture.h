// A fixture for tests of one file-format device: the device loaded by the device host with
// the image operations, files loaded from bytes and saved to bytes through the memory file
// system with the engine's own load and save commands, outside tools run, and pixels
// compared as red, green, blue, alpha bytes.
#pragma once

#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/imageops/tests/ImageOpsTestSupport.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/devicehost/tests/DeviceFolderFixture.h"
#include "pixmill/media/formats/FileFormatRegistry.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/Raster.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

inline std::string FormatTestShell(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, got);
    int code = pclose(pipe);
    if (status)
        *status = code;
    return out;
}

inline std::string FormatTestReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void FormatTestWriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The raster's pixels as red, green, blue, alpha bytes, top row first.
inline std::string FormatTestCanonical(const Raster& raster)
{
    std::string out;
    for (int y = 0; y < raster.height; ++y) {
        const uint8_t* p = raster.pixelAddress(0, y);
        for (int x = 0; x < raster.width; ++x, p += raster.bytesPerPixel) {
            switch (raster.rasterType) {
            case kRasterTypeGray8:
                out += {char(p[0]), char(p[0]), char(p[0]), char(255)};
                break;
            case kRasterTypePal8: {
                const uint8_t* e = raster.palette->entries + 3 * p[0];
                out += {char(e[0]), char(e[1]), char(e[2]), char(255)};
                break;
            }
            case kRasterTypeRGBA32:
                out += {char(p[2]), char(p[1]), char(p[0]), char(p[3])};
                break;
            default:
                out += {char(p[2]), char(p[1]), char(p[0]), char(255)};
                break;
            }
        }
    }
    return out;
}

class FormatDeviceFixture : public DeviceFolderFixture {
protected:
    void StartDevice(const char* deviceFile) { StartDevices({deviceFile}); }

    void StartDevices(std::initializer_list<const char*> deviceFiles)
    {
        opstest::StartImageOps();
        LoadDeviceCopies(deviceFiles);
        m_files = m_folder + "/files";
        std::filesystem::create_directories(m_files);
    }

    // Runs a command line on *object; the code, the message in m_message.
    int Line(PipeObj** object, const std::wstring& line)
    {
        m_message.clear();
        return ExecuteCommandLine(object, line.c_str(), &m_message);
    }

    // Loads the bytes as the memory file mem:/files/<name>; the code in *code.
    std::unique_ptr<PipeObj> LoadBytes(const std::string& bytes, const std::string& name, int* code,
                                       const std::wstring& extra = L"")
    {
        const std::wstring path = L"mem:/files/" + DeviceTestWide(name);
        EXPECT_EQ(VirtualFileSystem::makeParentDirs(path.c_str()), 0);
        PutVirtual(path, bytes);
        PipeObj* object = nullptr;
        *code = Line(&object, L"load(Name=" + path + extra + L")");
        return std::unique_ptr<PipeObj>(object);
    }

    // Saves the object in the format as mem:/saved/<name>; the bytes written in *bytes.
    int SaveBytes(PipeObj* object, const std::string& name, std::string* bytes, const std::wstring& extra = L"")
    {
        const std::wstring path = L"mem:/saved/" + DeviceTestWide(name);
        EXPECT_EQ(VirtualFileSystem::makeParentDirs(path.c_str()), 0);
        PipeObj* held = object;
        int code = Line(&held, L"save(Name=" + path + extra + L")");
        *bytes = code == 0 ? ReadVirtualFile(path.c_str()) : std::string();
        return code;
    }

    static void PutVirtual(const std::wstring& path, const std::string& bytes)
    {
        PiffHandle* file = nullptr;
        ASSERT_EQ(VirtualFileSystem::open(&file, path.c_str(), L"w"), kErrNone);
        file->kind->write(bytes.data(), 1, bytes.size(), file);
        VirtualFileSystem::close(file);
    }

    // The format's info function on the bytes: its code, and "Width,Height,Format" in *facts.
    static int Info(const wchar_t* formatId, const std::string& bytes, std::string* facts)
    {
        const wchar_t* path = L"mem:/files/info";
        EXPECT_EQ(VirtualFileSystem::makeParentDirs(path), 0);
        PutVirtual(path, bytes);
        FileFormatDescriptor* format = FileFormatRegistry::instance().findById(formatId);
        if (!format || !FileFormatInfoOf(*format))
            return -1;
        PiffHandle* file = nullptr;
        EXPECT_EQ(VirtualFileSystem::open(&file, path, L"rb"), kErrNone);
        StringDict* out = StringDictNew(1);
        int code = FileFormatInfoOf(*format)(nullptr, file, out);
        VirtualFileSystem::close(file);
        std::wstring text;
        for (const wchar_t* key : {L"Width", L"Height", L"Format"})
            text += std::wstring(StringDictGet(out, key, L"-")) + (key[0] == L'F' ? L"" : L",");
        StringDictFree(out);
        *facts = std::string(text.begin(), text.end());
        return code;
    }

    static void SetProperty(const wchar_t* key, const wchar_t* value)
    {
        Props::SetValue(&Root(), key, value, true, true);
    }

    std::string Path(const std::string& name) const { return m_files + "/" + name; }
    std::string Message() const { return std::string(m_message.begin(), m_message.end()); }

    std::string m_files;
    std::wstring m_message;
};

inline Raster* FormatTestRaster(const std::unique_ptr<PipeObj>& object) { return dynamic_cast<Raster*>(object.get()); }
