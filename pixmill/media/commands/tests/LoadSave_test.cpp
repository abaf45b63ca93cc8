// The load and save commands end to end through the command registry and a native
// mount, with small formats made here: a raw raster format and formats that refuse,
// fail or record what they were given.
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/XmlDocument.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/tests/support/TempFolder.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/commands/BuiltinCommands.h"
#include "pixmill/media/commands/LoadSaveCommands.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/formats/FileFormatRegistry.h"
#include "pixmill/media/formats/MetadataLoaderRegistry.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/Raster.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------
// The raw format: "RAW1", width, height, raster type, then the raster's buffer.

struct RawHeader {
    // Four characters and three 32-bit numbers make 16 bytes without padding, so the struct can be
    // read and written as one block in the machine's own byte order.
    char magic[4];
    int32_t width;
    int32_t height;
    int32_t rasterType;
};

struct WriteRecord {
    // Kept for comparing addresses: after a save that flattened or collapsed the picture, the
    // object written may already be gone.
    const PipeObj* object = nullptr;
    RasterType rasterType = 0;
    int calls = 0;
};
WriteRecord& LastWrite()
{
    static WriteRecord record;
    return record;
}

// The element size is 1, so the result counts bytes and can be compared directly with the size
// asked for.
size_t Read(PiffHandle* file, void* buffer, size_t bytes) { return file->kind->read(buffer, 1, bytes, file); }

int RawRead(PipeContext* context, PiffHandle* file)
{
    RawHeader header{};
    if (Read(file, &header, sizeof header) != sizeof header)
        return kErrFileTooShort;
    // A foreign signature is a hard refusal. It differs from kErrUnsupportedFeatures, after which
    // the next format is tried.
    if (std::memcmp(header.magic, "RAW1", 4) != 0)
        return kErrFileTypeWrong;
    Raster* raster = nullptr;
    int result = RasterCreate(&raster, header.width, header.height, header.rasterType);
    if (result != kErrNone)
        return result;
    // A file that ends inside the pixels must not leak the raster just created. The context still
    // holds its old target at this point.
    if (Read(file, raster->pixels, raster->bufferBytes()) != raster->bufferBytes()) {
        DeletePipeObj(raster);
        return kErrFileTooShort;
    }
    // The old target is given up after the new raster is complete, so the earlier returns leave
    // the context's object as it was.
    DeletePipeObj(context->target);
    context->target = raster;
    return kErrNone;
}

int RawWrite(PipeContext* context, PiffHandle* file)
{
    auto* raster = static_cast<Raster*>(PipeObjFindByType(context->target, kPipeObjRaster));
    if (!raster)
        return kErrWrongObjectType;
    // The right side is built before the assignment, so the old call count is still there to be
    // increased.
    LastWrite() = {context->target, raster->rasterType, LastWrite().calls + 1};
    RawHeader header{{'R', 'A', 'W', '1'}, raster->width, raster->height, raster->rasterType};
    file->kind->write(&header, sizeof header, 1, file);
    file->kind->write(raster->pixels, 1, raster->bufferBytes(), file);
    return kErrNone;
}

int RawProbe(PipeContext*, PiffHandle* file, int* score)
{
    char magic[4] = {};
    size_t got = Read(file, magic, 4);
    // The probe has moved the read position by up to four bytes. Going back to the start lets the
    // next reader of the handle see the signature again.
    file->kind->seek(file, 0, SEEK_SET);
    // A file shorter than four bytes is refused as well, and the score is left untouched then.
    if (got != 4 || std::memcmp(magic, "RAW1", 4) != 0)
        return kErrFileTypeWrong;
    *score = FileFormatScoreCertain;
    return kErrNone;
}

int RawInfo(PipeContext*, PiffHandle* file, StringDict* out)
{
    RawHeader header{};
    if (Read(file, &header, sizeof header) != sizeof header || std::memcmp(header.magic, "RAW1", 4) != 0)
        return kErrFileTypeWrong;
    // The format's own name is not set here; the file info test expects it under "Type" from the
    // calling code.
    StringDictSet(out, L"Width", std::to_wstring(header.width).c_str());
    StringDictSet(out, L"Height", std::to_wstring(header.height).c_str());
    return kErrNone;
}

// The same layout through native paths.
int RawWritePath(PipeContext* context, const wchar_t* nativePath)
{
    auto* raster = static_cast<Raster*>(PipeObjFindByType(context->target, kPipeObjRaster));
    std::ofstream out(fs::path(nativePath), std::ios::binary);
    RawHeader header{{'R', 'A', 'W', '1'}, raster->width, raster->height, raster->rasterType};
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    out.write(reinterpret_cast<const char*>(static_cast<uint8_t*>(raster->pixels)),
              static_cast<std::streamsize>(raster->bufferBytes()));
    // The stream remembers an earlier failure, so one test at the end covers the open, the header
    // and the pixels.
    return out ? kErrNone : kErrDiskFull;
}

int RawReadPath(PipeContext* context, const wchar_t* nativePath)
{
    std::ifstream in(fs::path(nativePath), std::ios::binary);
    RawHeader header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header))
        return kErrFileTooShort;
    Raster* raster = nullptr;
    int result = RasterCreate(&raster, header.width, header.height, header.rasterType);
    if (result != kErrNone)
        return result;
    in.read(reinterpret_cast<char*>(static_cast<uint8_t*>(raster->pixels)),
            static_cast<std::streamsize>(raster->bufferBytes()));
    DeletePipeObj(context->target);
    context->target = raster;
    return kErrNone;
}

// Formats that answer a fixed code. The failing writer leaves some bytes first.
int WrongTypeRead(PipeContext*, PiffHandle*) { return kErrFileTypeWrong; }
// This is the soft refusal: the load or save goes on to the next format that matches, and reports
// this code when there is none.
int UnsupportedRead(PipeContext*, PiffHandle*) { return kErrUnsupportedFeatures; }
int UnsupportedWrite(PipeContext*, PiffHandle*) { return kErrUnsupportedFeatures; }
int NoProbe(PipeContext*, PiffHandle*, int*) { return kErrFileTypeWrong; }
// The three bytes are there so that a failed save has something to clean up; the tests look for
// leftovers afterwards.
int MangledWrite(PipeContext*, PiffHandle* file)
{
    file->kind->write("bad", 1, 3, file);
    return kErrFileMangled;
}

// Quality is required because of the "!" and has the range 1 to 100: a call without it is refused
// as missing and 500 as bad, while 5 passes.
constexpr ParamTableEntry kStrictParams[] = {
    {kParamTypeInt, L"!Quality", 1, 1, 100, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
int StrictDeclare(PipeContext* context, bool) { return DeclareParameters(context->params, kStrictParams); }

FileFormatDescriptor MakeFormat(const wchar_t* id, const wchar_t* extensions, uint16_t flags = 0)
{
    // Starting from zeros leaves the function pointers null, so a test sets just those its format
    // is meant to offer.
    FileFormatDescriptor format{};
    format.size = FILE_FORMAT_DESCRIPTOR_SIZE;
    format.version = 1;
    format.flags = flags;
    format.name = id;
    format.id = id;
    format.extensions = extensions;
    return format;
}

FileFormatDescriptor RawFormat(const wchar_t* id, const wchar_t* extensions, uint16_t flags = 0)
{
    // The short names read, write, probe and info share one 16-byte header, so a file saved
    // through one such format can be loaded through another.
    FileFormatDescriptor format = MakeFormat(id, extensions, flags);
    format.read = RawRead;
    format.write = RawWrite;
    format.probe = RawProbe;
    format.info = RawInfo;
    return format;
}

// ---------------------------------------------------------------------------------
// Stand-ins for the composite and collapse commands, recording what they were given.

struct CommandRecord {
    int calls = 0;
    bool hadName = false;
    // The start value -1 cannot be confused with the white 0xFFFFFF the composite call is expected
    // to pass.
    int64_t color = -1;
    std::wstring blend;
    bool likePs = false;
};
CommandRecord& Seen()
{
    // The record outlives a single test and is reset in SetUp, or by a test that counts from zero
    // again.
    static CommandRecord record;
    return record;
}

// Both leave an opaque RGB raster of the target's size.
int ReplaceWithOpaque(PipeContext* context)
{
    Raster* opaque = nullptr;
    // The size comes from the target, so the new raster has to be created before the target is
    // deleted below.
    int result = RasterCreate(&opaque, context->target->width, context->target->height, kRasterTypeRGB24);
    if (result != kErrNone)
        return result;
    DeletePipeObj(context->target);
    context->target = opaque;
    return kErrNone;
}

int FakeComposite(uint16_t, PipeContext* context)
{
    CommandRecord& seen = Seen();
    ++seen.calls;
    seen.hadName = context->params->has(L"Name");
    // The values are copied out during the call, because the parameter set belongs to the caller
    // and may be gone when the test looks.
    seen.color = context->params->getColor(L"Color");
    seen.blend = context->params->getText(L"Blend");
    return ReplaceWithOpaque(context);
}

int FakeCollapse(uint16_t, PipeContext* context)
{
    ++Seen().calls;
    Seen().likePs = context->params->getBool(L"LikePS");
    return ReplaceWithOpaque(context);
}

// ---------------------------------------------------------------------------------

class LoadSaveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder is new for the fixture, and mounting it as "test" makes "test:/a.raw" in a
        // command the same file as Native("a.raw") in a check.
        VirtualFileSystem::mountNative(L"test", Root().c_str(), true, false);
        RegisterBuiltinCommands();
        // The built-in formats are removed so that they cannot claim an extension before the
        // formats a test adds. The BMP test puts them back.
        FileFormatRegistry::instance().clear();
        LastWrite() = {};
        Seen() = {};
    }
    void TearDown() override
    {
        if (m_target)
            DeletePipeObj(m_target);
        // The format registry is shared by the whole process, so later tests get the built-in
        // formats back and none of the local ones.
        FileFormatRegistry::instance().resetToBuiltIns();
    }

    // A failed assertion here leaves this helper but not the test that called it, so the test
    // carries on without the format.
    void Add(FileFormatDescriptor* format) { ASSERT_EQ(OxSDK_PipeAddFileFormat(format), 0); }

    int Run(const wchar_t* command, std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> values,
            std::wstring* message = nullptr)
    {
        // Values go in as text, as they would from a command line. The target is passed by
        // address, so a load can put its raster there.
        ParamSet params;
        params.setName(command);
        for (const auto& [name, text] : values)
            params.setText(name, text);
        return ExecuteCommand(&m_target, &params, message);
    }

    // A 3x2 raster of the type with a byte pattern, as the target.
    Raster* MakeTarget(RasterType type, uint16_t flags = 0)
    {
        Raster* raster = nullptr;
        EXPECT_EQ(RasterCreate(&raster, 3, 2, type), kErrNone);
        // The pattern starts 1, 8, 15 and wraps at 256: index 37 gives 260, stored as 4. The step
        // 7 shares no factor with 256, so 256 bytes pass before the sequence repeats, and shifted
        // or swapped bytes show up.
        for (uint64_t i = 0; i < raster->bufferBytes(); ++i)
            raster->pixels[i] = static_cast<uint8_t>(i * 7 + 1);
        raster->flags |= flags;
        // Pointers a test kept to the previous target are dangling after this call.
        DeletePipeObj(m_target);
        m_target = raster;
        return raster;
    }

    std::wstring Root() const { return CuWidePath(m_folder.Path().c_str()); }
    std::string Native(const char* name) const { return m_folder.Path(name); }
    void WriteNative(const char* name, const std::string& bytes) const
    {
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before the next command opens it.
        std::ofstream(Native(name), std::ios::binary) << bytes;
    }
    std::string ReadNative(const char* name) const
    {
        std::ifstream in(Native(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TestSupport::TempFolder m_folder;
    PipeObj* m_target = nullptr;
};

TEST_F(LoadSaveTest, SaveThenLoadKeepsThePixels)
{
    FileFormatDescriptor raw = RawFormat(L"Raw", L".raw,.rw");
    Add(&raw);
    Raster* original = MakeTarget(kRasterTypeRGB24);
    // The pixels are copied because the load deletes the original raster when it puts its own in
    // place.
    std::vector<uint8_t> pixels(original->pixelAddress(0, 0), original->pixelAddress(0, 0) + original->bufferBytes());

    ASSERT_EQ(Run(L"save", {{L"Name", L"test:/a.raw"}}), kErrNone);
    EXPECT_EQ(LastWrite().object, original); // an opaque raster is written as it is
    ASSERT_EQ(Run(L"load", {{L"Name", L"test:/a.raw"}}), kErrNone);
    // The loaded raster was created while the original still existed, so a different address shows
    // that it really was replaced.
    ASSERT_NE(m_target, original);
    auto* loaded = static_cast<Raster*>(m_target);
    EXPECT_EQ(loaded->rasterType, kRasterTypeRGB24);
    EXPECT_EQ(std::vector<uint8_t>(loaded->pixelAddress(0, 0), loaded->pixelAddress(0, 0) + loaded->bufferBytes()),
              pixels);
}

TEST_F(LoadSaveTest, PathFormatsGetNativeFiles)
{
    FileFormatDescriptor byPath = MakeFormat(L"PathRaw", L".praw");
    // With no handle functions set, the load and save have to resolve "test:/a.praw" to a native
    // path and pass that on.
    byPath.readPath = RawReadPath;
    byPath.writePath = RawWritePath;
    Add(&byPath);
    Raster* original = MakeTarget(kRasterTypeGray8);
    std::vector<uint8_t> pixels(original->pixelAddress(0, 0), original->pixelAddress(0, 0) + original->bufferBytes());
    ASSERT_EQ(Run(L"save", {{L"Name", L"test:/a.praw"}}), kErrNone);
    ASSERT_EQ(Run(L"load", {{L"Name", L"test:/a.praw"}}), kErrNone);
    auto* loaded = static_cast<Raster*>(m_target);
    EXPECT_EQ(std::vector<uint8_t>(loaded->pixelAddress(0, 0), loaded->pixelAddress(0, 0) + loaded->bufferBytes()),
              pixels);
    // A save names a missing mount before any format asks for a native file.
    EXPECT_EQ(Run(L"save", {{L"Name", L"nomount:/a.praw"}}), kErrUndefinedFileSystem);
}

TEST_F(LoadSaveTest, LoadChoosesTheFormatByTypeNameExtensionAndDetection)
{
    // This format is registered first and owns ".bin" and ".oth", so the copies with these
    // extensions reach Raw only through Type or detection.
    FileFormatDescriptor other = MakeFormat(L"Other", L".oth,.bin");
    other.read = WrongTypeRead;
    other.probe = NoProbe;
    FileFormatDescriptor raw = RawFormat(L"Raw", L".raw,.rr");
    Add(&other);
    Add(&raw);
    MakeTarget(kRasterTypeGray8);
    ASSERT_EQ(Run(L"save", {{L"Name", L"test:/src.raw"}}), kErrNone);
    // The four copies have the same RAW1 content, which makes the outcome depend on the name and
    // the parameters alone. There is no copy named none.oth, so that case fails when the file is
    // opened.
    for (const char* copy : {"a.RAW", "a.bin", "a.oth", "noext"})
        fs::copy_file(Native("src.raw"), Native(copy));

    struct Case {
        const wchar_t* name;
        const wchar_t* type;
        const wchar_t* detect;
        int expected;
    } cases[] = {
        {L"test:/a.RAW", L"", L"false", kErrNone},          // extension, without case
        {L"test:/a.bin", L"rr", L"false", kErrNone},        // Type as an extension
        {L"test:/a.bin", L"RAW", L"false", kErrNone},       // Type as a name
        {L"test:/a.oth", L"", L"false", kErrFileTypeWrong}, // the chosen format refuses
        {L"test:/a.oth", L"", L"true", kErrNone},           // ... and detection finds Raw
        {L"test:/noext", L"", L"false", kErrNoFormatFound},
        {L"test:/noext", L"", L"true", kErrNone},
        {L"test:/a.zzz", L"", L"true", kErrFileNotFound},     // no format, no file
        {L"test:/none.oth", L"", L"false", kErrFileNotFound}, // the failed open's code
    };
    for (const Case& c : cases) {
        // The target is RGB-24 and the file Gray-8, so the raster type checked below tells a
        // loaded raster from the old one.
        MakeTarget(kRasterTypeRGB24);
        EXPECT_EQ(Run(L"load", {{L"Name", c.name}, {L"Type", c.type}, {L"Detect", c.detect}}), c.expected)
            << c.name << L" " << c.type;
        if (c.expected == kErrNone) {
            ASSERT_NE(m_target, nullptr);
            EXPECT_EQ(static_cast<Raster*>(m_target)->rasterType, kRasterTypeGray8) << c.name;
        } else if (c.expected == kErrFileTypeWrong) {
            EXPECT_EQ(m_target, nullptr); // a hard failure leaves no object
        }
    }
}

TEST_F(LoadSaveTest, SoftRefusalsTryTheNextFormatAndAreReportedLast)
{
    FileFormatDescriptor picky = MakeFormat(L"Picky", L".raw");
    // No write function is set, so the save below falls to Raw, although Picky was added first for
    // the same extension.
    picky.read = UnsupportedRead;
    FileFormatDescriptor raw = RawFormat(L"Raw", L".raw");
    Add(&picky);
    Add(&raw);
    MakeTarget(kRasterTypeRGB24);
    ASSERT_EQ(Run(L"save", {{L"Name", L"test:/a.raw"}}), kErrNone);
    EXPECT_EQ(Run(L"load", {{L"Name", L"test:/a.raw"}}), kErrNone);

    // With Raw gone nothing is left to try after Picky, so its refusal becomes the result of the
    // load.
    OxSDK_PipeRemoveFileFormat(&raw);
    MakeTarget(kRasterTypeRGB24);
    Raster* kept = static_cast<Raster*>(m_target);
    EXPECT_EQ(Run(L"load", {{L"Name", L"test:/a.raw"}}), kErrUnsupportedFeatures);
    EXPECT_EQ(m_target, kept); // a soft refusal leaves the object alone
}

TEST_F(LoadSaveTest, FormatParametersAreValidatedBeforeReading)
{
    FileFormatDescriptor strict = RawFormat(L"Strict", L".str");
    strict.declare = StrictDeclare;
    Add(&strict);
    MakeTarget(kRasterTypeRGB24);
    std::wstring message;
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/a.str"}}, &message), kErrParameterMissing);
    EXPECT_EQ(message, L"Required parameter \"Quality\" is missing");
    // The parameter check comes before the file is created, so the refused save leaves nothing in
    // the folder.
    EXPECT_FALSE(fs::exists(Native("a.str")));
    ASSERT_EQ(Run(L"save", {{L"Name", L"test:/a.str"}, {L"Quality", L"5"}}), kErrNone);
    EXPECT_EQ(Run(L"load", {{L"Name", L"test:/a.str"}}, &message), kErrParameterMissing);
    // The file itself is fine: the value 500 lies above the upper limit of 100 and stops the load.
    EXPECT_EQ(Run(L"load", {{L"Name", L"test:/a.str"}, {L"Quality", L"500"}}), kErrParameterBad);
}

TEST_F(LoadSaveTest, DeclareParamsCallsEveryFormatTheTypeNames)
{
    // A format that can neither read nor write still gets its parameters declared.
    FileFormatDescriptor byName = MakeFormat(L"Strict", L".s1", FileFormatNoRead | FileFormatNoWrite);
    byName.declare = StrictDeclare;
    FileFormatDescriptor byExtension = MakeFormat(L"Other", L".x,.strict");
    byExtension.declare = StrictDeclare;
    Add(&byName);
    Add(&byExtension);
    // "strict" matches the first format by name and the second by extension, so Quality is
    // declared twice without an error. "s1" reaches the first format through its extension.
    for (const wchar_t* type : {L"strict", L"s1", L""}) {
        PipeContext* raw = nullptr;
        ASSERT_EQ(PipeContextCreate(&raw, nullptr), kErrNone);
        // From here the context is freed on leaving the loop body, also when an assertion ends the
        // test.
        PipeContextPtr context(raw);
        context->params->setText(L"Type", type);
        ASSERT_EQ(DeclareLoadParams(0, context.get()), kErrNone);
        bool declared = context->params->findDeclaration(L"Quality") != nullptr;
        EXPECT_EQ(declared, *type != 0) << type;
    }
}

TEST_F(LoadSaveTest, SaveAddExtAppendsTheDefaultExtension)
{
    FileFormatDescriptor raw = RawFormat(L"Raw", L".raw,.rw");
    Add(&raw);
    MakeTarget(kRasterTypeRGB24);
    // "rw" selects the format, but the extension added is the first in its list: "out" becomes
    // "out.raw", not "out.rw".
    ASSERT_EQ(Run(L"save", {{L"Name", L"test:/out"}, {L"Type", L"rw"}, {L"AddExt", L"true"}}), kErrNone);
    // The extension is appended without looking at the name, so "out.raw" becomes "out.raw.raw".
    ASSERT_EQ(Run(L"save", {{L"Name", L"test:/out.raw"}, {L"Type", L"Raw"}, {L"AddExt", L"true"}}), kErrNone);
    EXPECT_TRUE(fs::exists(Native("out.raw")));
    EXPECT_TRUE(fs::exists(Native("out.raw.raw")));
    EXPECT_FALSE(fs::exists(Native("out.rw")));
}

TEST_F(LoadSaveTest, SaveRefusesWhatNoFormatCanTake)
{
    FileFormatDescriptor raw = RawFormat(L"Raw", L".raw");
    FileFormatDescriptor cmyk = RawFormat(L"Cmyk", L".cmk", FileFormatCmykSave);
    FileFormatDescriptor readOnly = RawFormat(L"ReadOnly", L".ro", FileFormatNoWrite);
    for (FileFormatDescriptor* format : {&raw, &cmyk, &readOnly})
        Add(format);

    // The missing picture is reported here although the name matches a usable format.
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/a.raw"}}), kErrNoMedia);
    MakeTarget(kRasterTypeCMYK32);
    std::wstring message;
    // The format is found by its extension but lacks the CMYK flag, so the save ends with -1 and
    // its own message before a file appears. The same raster goes through for ".cmk", whose format
    // has the flag.
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/a.raw"}}, &message), -1);
    EXPECT_EQ(message, L"The specified file format does not support saving CMYK images");
    EXPECT_FALSE(fs::exists(Native("a.raw")));
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/a.cmk"}}), kErrNone);
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/noext"}}), kErrNoFormatFound);
    // The extension is known, but a format marked as unable to write counts as no match, with the
    // same code as an unknown extension.
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/a.ro"}}), kErrNoFormatFound);
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/a.zzz"}}), kErrNoFormatFound);
}

TEST_F(LoadSaveTest, FailedSaveLeavesTheOldFileWholeAndNoNewOne)
{
    FileFormatDescriptor broken = MakeFormat(L"Broken", L".brk");
    broken.write = MangledWrite;
    Add(&broken);
    MakeTarget(kRasterTypeRGB24);
    // There was no file of this name before, so the three bytes the writer produced must be gone
    // again.
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/new.brk"}}), kErrFileMangled);
    EXPECT_FALSE(fs::exists(Native("new.brk")));

    // The writer wrote part of the file before it failed: none of it replaces the old.
    WriteNative("old.brk", "previous contents");
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/old.brk"}}), kErrFileMangled);
    ASSERT_TRUE(fs::exists(Native("old.brk")));
    EXPECT_EQ(ReadNative("old.brk"), "previous contents");

    // Remote paths are never removed; the temporary of a native one leaves nothing.
    VirtualFileSystem::mountNative(L"ftp", Root().c_str(), true, false);
    // The "ftp" mount points at the same local folder, which lets the test look for remains of a
    // save that the commands treat as remote.
    EXPECT_EQ(Run(L"save", {{L"Name", L"ftp:/remote.brk"}}), kErrFileMangled);
    EXPECT_FALSE(fs::exists(Native("remote.brk")));
    VirtualFileSystem::mountNative(L"ftp", nullptr, false, false);
    // Temporaries are recognised by their leading dot, so a name like that in the folder would be
    // one left behind by a failed save.
    for (const auto& entry : fs::directory_iterator(Root()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST_F(LoadSaveTest, SoftRefusalOnSaveTriesTheNextFormatAndOtherwiseNamesTheRefusal)
{
    FileFormatDescriptor picky = MakeFormat(L"Picky", L".raw");
    picky.write = UnsupportedWrite;
    FileFormatDescriptor raw = RawFormat(L"Raw", L".raw");
    Add(&picky);
    MakeTarget(kRasterTypeRGB24);
    std::wstring message;
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/a.raw"}}, &message), kErrUnsupportedFeatures);
    EXPECT_EQ(message, L"The Picky writer refused the picture: Format contains unsupported features (8)");
    EXPECT_FALSE(fs::exists(Native("a.raw")));
    // The refused save must leave an existing file's content alone, not merely avoid creating a
    // new one.
    WriteNative("a.raw", "kept");
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/a.raw"}}), kErrUnsupportedFeatures);
    EXPECT_EQ(ReadNative("a.raw"), "kept");
    Add(&raw);
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/a.raw"}}), kErrNone);
    // The count covers the calls of RawWrite. The two saves before Raw was added were refused by
    // Picky and do not appear in it.
    EXPECT_EQ(LastWrite().calls, 1);
}

// A save whose write mount differs from its read mount: a failed save must judge the
// file it writes, never a same-named file on the read mount.
TEST_F(LoadSaveTest, FailedSaveJudgesTheFileOnTheWriteMount)
{
    fs::create_directory(Native("r"));
    fs::create_directory(Native("w"));
    // A name without a mount, such as "a.brk" below, is looked up on "read" and written to
    // "write", so the two folders can hold different files under one name.
    VirtualFileSystem::mountNative(L"read", m_folder.WidePath("r").c_str(), false, false);
    VirtualFileSystem::mountNative(L"write", m_folder.WidePath("w").c_str(), true, false);
    FileFormatDescriptor broken = MakeFormat(L"Broken", L".brk");
    broken.write = MangledWrite;
    Add(&broken);
    MakeTarget(kRasterTypeRGB24);

    WriteNative("r/a.brk", "on the read mount only");
    EXPECT_EQ(Run(L"save", {{L"Name", L"a.brk"}}), kErrFileMangled);
    EXPECT_FALSE(fs::exists(Native("w/a.brk")));
    // A clean-up that looked the name up for reading would find and remove this file, which the
    // save did not write.
    EXPECT_TRUE(fs::exists(Native("r/a.brk")));
    // Both mounts are taken away again, since the mount table is shared and other tests would see
    // names without a mount resolved through these folders.
    VirtualFileSystem::mountNative(L"read", nullptr, false, false);
    VirtualFileSystem::mountNative(L"write", nullptr, false, false);
}

TEST_F(LoadSaveTest, AlphaIsFlattenedByTheCompositeCommandForFormatsWithoutAlpha)
{
    FileFormatDescriptor opaque = RawFormat(L"Opaque", L".opq");
    FileFormatDescriptor keeps = RawFormat(L"Keeps", L".kpa", FileFormatKeepsAlpha);
    Add(&opaque);
    Add(&keeps);
    // Two things ask for flattening here: the raster carries the flag and the format lacks
    // FileFormatKeepsAlpha. The cases at the end switch one condition off at a time.
    Raster* target = MakeTarget(kRasterTypeRGBA32, kPipeObjFlattenAlpha);

    // Until an image operation registers "composite" the save fails with the registry's
    // code and writes nothing.
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/a.opq"}}), kErrCommandNotFound);
    EXPECT_FALSE(fs::exists(Native("a.opq")));

    ASSERT_EQ(RegisterPipeCommand(0, 1, 0, L"composite", FakeComposite, nullptr, true), 0);
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/a.opq"}}), kErrNone);
    EXPECT_EQ(Seen().calls, 1);
    // The composite call gets a parameter set of its own, so the save's file name must not show up
    // in it.
    EXPECT_FALSE(Seen().hadName);
    EXPECT_EQ(Seen().color, 0xFFFFFF);
    EXPECT_EQ(Seen().blend, L"Under");
    // The fake command deletes the object it is given. The test's target survives because the save
    // runs the command on a copy.
    EXPECT_NE(LastWrite().object, target);
    EXPECT_EQ(LastWrite().rasterType, kRasterTypeRGB24);
    EXPECT_EQ(m_target, target); // the caller's object is untouched

    struct Case {
        const wchar_t* name;
        const wchar_t* collapse;
        uint16_t flags;
    } writtenAsIs[] = {
        {L"test:/b.kpa", L"true", kPipeObjFlattenAlpha},  // the format keeps alpha
        {L"test:/c.opq", L"false", kPipeObjFlattenAlpha}, // Collapse off
        {L"test:/d.opq", L"true", 0},                     // the raster does not ask for it
    };
    for (const Case& c : writtenAsIs) {
        // The flags are assigned as a whole, which also removes the flatten flag left by the
        // previous case.
        target->flags = c.flags;
        EXPECT_EQ(Run(L"save", {{L"Name", c.name}, {L"Collapse", c.collapse}}), kErrNone) << c.name;
        EXPECT_EQ(LastWrite().object, target) << c.name;
    }
    // The count is still the one from the first save, so none of the three cases ran the composite
    // command.
    EXPECT_EQ(Seen().calls, 1);
    // The command has to go again, because the start of this test expects it to be unknown, also
    // when the tests are repeated.
    RegisterPipeCommand(0, 1, 0, L"composite", FakeComposite, nullptr, false);
}

TEST_F(LoadSaveTest, MediaIsCollapsedByTheCollapseCommand)
{
    FileFormatDescriptor opaque = RawFormat(L"Opaque", L".opq");
    FileFormatDescriptor keeps = RawFormat(L"Keeps", L".kpa", FileFormatKeepsAlpha);
    Add(&opaque);
    Add(&keeps);
    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, 3, 2), kErrNone);
    // The fixture owns the Media from here on, and the layer goes with it once it has been
    // appended.
    m_target = media;
    Raster* layer = nullptr;
    ASSERT_EQ(RasterCreate(&layer, 3, 2, kRasterTypeRGB24), kErrNone);
    ASSERT_EQ(media->appendLayer(layer), kErrNone);

    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/m.opq"}}), kErrCommandNotFound);
    EXPECT_FALSE(fs::exists(Native("m.opq")));

    ASSERT_EQ(RegisterPipeCommand(0, 1, 0, L"collapse", FakeCollapse, nullptr, true), 0);
    struct Case {
        const wchar_t* name;
        bool likePs;
    } cases[] = {
        {L"test:/m.opq", true}, // no alpha in the format
        {L"test:/m.kpa", true}, // alpha kept, but nothing in the layers has alpha
    };
    for (const Case& c : cases) {
        // The record is reset so that the count of one belongs to this save alone.
        Seen() = {};
        EXPECT_EQ(Run(L"save", {{L"Name", c.name}}), kErrNone) << c.name;
        EXPECT_EQ(Seen().calls, 1);
        EXPECT_EQ(Seen().likePs, c.likePs) << c.name;
        EXPECT_EQ(LastWrite().rasterType, kRasterTypeRGB24);
        EXPECT_NE(LastWrite().object, media);
    }
    // The flag makes the Media count as having alpha. A format that keeps alpha then no longer
    // gets the LikePS collapse.
    media->flags |= kPipeObjFlattenAlpha;
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/n.kpa"}}), kErrNone);
    EXPECT_FALSE(Seen().likePs);
    // Pal-8 has no alpha to keep, so the requested type outweighs what the format could store;
    // RGBA-32 below turns LikePS off again.
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/o.kpa"}, {L"RType", L"Pal-8"}}), kErrNone);
    EXPECT_TRUE(Seen().likePs); // the requested type has no alpha
    EXPECT_EQ(Run(L"save", {{L"Name", L"test:/p.kpa"}, {L"RType", L"RGBA-32"}}), kErrNone);
    EXPECT_FALSE(Seen().likePs);
    // FakeCollapse deletes the target in its context, so an unchanged Media shows that the
    // collapse worked on a copy.
    EXPECT_EQ(m_target, media);
    RegisterPipeCommand(0, 1, 0, L"collapse", FakeCollapse, nullptr, false);
}

TEST_F(LoadSaveTest, FileInfoTakesTheFirstFormatWithInfoAndClearsOnFailure)
{
    FileFormatDescriptor noInfo = RawFormat(L"NoInfo", L".raw");
    // The info function is set, but the stated size does not reach it, so the format has to be
    // passed over. Reading the field regardless would give "NoInfo" as the type below.
    noInfo.size = FILE_FORMAT_DESCRIPTOR_INFO_MIN; // too short to carry the info functions
    FileFormatDescriptor raw = RawFormat(L"Raw", L".raw,.bad");
    Add(&noInfo);
    Add(&raw);
    MakeTarget(kRasterTypeRGB24);
    ASSERT_EQ(Run(L"save", {{L"Name", L"test:/a.raw"}}), kErrNone);
    // These are 14 bytes, fewer than the 16 of the header, so RawInfo refuses the file as a wrong
    // type.
    WriteNative("a.bad", "not raw at all");

    // One dictionary serves both calls, so the entries of the first are still in it when the
    // second fails and has to clear them.
    StringDict* dict = StringDictNew(1);
    auto info = [&](const wchar_t* name) {
        PipeContext* rawContext = nullptr;
        EXPECT_EQ(PipeContextCreate(&rawContext, nullptr), kErrNone);
        PipeContextPtr context(rawContext);
        context->params->setText(L"Name", name);
        DeclareLoadParams(0, context.get());
        // File info takes the same route as a load, with another function applied to the chosen
        // format and the dictionary handed through to it.
        return LoadIntoContext(context.get(), FileInfoWithFormat, dict);
    };
    ASSERT_EQ(info(L"test:/a.raw"), kErrNone);
    EXPECT_STREQ(StringDictGet(dict, L"Type", nullptr), L"Raw");
    EXPECT_STREQ(StringDictGet(dict, L"Width", nullptr), L"3");
    EXPECT_STREQ(StringDictGet(dict, L"Height", nullptr), L"2");
    EXPECT_EQ(info(L"test:/a.bad"), kErrFileTypeWrong);
    EXPECT_EQ(dict->map->entries.size(), 0u);
    StringDictFree(dict);
}

// ---------------------------------------------------------------------------------
// Metadata after a load

int XmpRead(PiffHandle*, XmlDocument** document, wchar_t**)
{
    // The document built here is <xmp>seen</xmp>, which the test looks for in the attached text.
    XmlDocument::Create(document);
    (*document)->AddNode(L"xmp", false);
    (*document)->AppendText(L"seen");
    return kErrNone;
}

int ExifFail(PiffHandle*, XmlDocument**, wchar_t** errorText)
{
    *errorText = HostHeapWcsDup(L"the block is damaged");
    return -1;
}

TEST_F(LoadSaveTest, MetadataLoadersAttachTheirTextsAndNeverFailTheLoad)
{
    FileFormatDescriptor raw = RawFormat(L"Raw", L".raw");
    Add(&raw);
    MakeTarget(kRasterTypeRGB24);
    ASSERT_EQ(Run(L"save", {{L"Name", L"test:/a.raw"}}), kErrNone);

    std::wstring message;
    // No loader is registered for Raw yet, so asking for metadata gives neither an attachment nor
    // a message.
    ASSERT_EQ(Run(L"load", {{L"Name", L"test:/a.raw"}, {L"LoadMetadata", L"true"}}, &message), kErrNone);
    EXPECT_EQ(m_target->attachments, nullptr);
    EXPECT_TRUE(message.empty());

    // The record says "raw" while the format's id is "Raw"; the XMP text is still expected, so the
    // two are matched without regard to case.
    MetadataLoaderRecord xmp{sizeof(MetadataLoaderRecord), 1, L"raw", L"XMP", XmpRead, nullptr, nullptr, nullptr};
    MetadataLoaderRecord exif{sizeof(MetadataLoaderRecord), 1, L"Raw", L"Exif", ExifFail, nullptr, nullptr, nullptr};
    // It belongs to another format, so no IPTC attachment may appear after loading a Raw file.
    MetadataLoaderRecord other{sizeof(MetadataLoaderRecord), 1, L"Jpeg", L"IPTC", XmpRead, nullptr, nullptr, nullptr};
    for (MetadataLoaderRecord* record : {&xmp, &exif, &other})
        ASSERT_EQ(MetadataLoaderRegister(record), kErrNone);

    ASSERT_EQ(Run(L"load", {{L"Name", L"test:/a.raw"}}), kErrNone);
    EXPECT_EQ(m_target->attachments, nullptr); // LoadMetadata is off by default

    ASSERT_EQ(Run(L"load", {{L"Name", L"test:/a.raw"}, {L"LoadMetadata", L"true"}}, &message), kErrNone);
    // The load itself answers kErrNone and the failure shows up in the message alone, beside the
    // XMP text that did load.
    EXPECT_EQ(message, L"Metadata load for type Exif failed because the block is damaged");
    ASSERT_NE(m_target->attachments, nullptr);
    auto* text = static_cast<const wchar_t*>(PipeObjGetAttachmentItem(m_target->attachments, L"XMP", 0));
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::wstring(text).find(L"<xmp>seen</xmp>"), std::wstring::npos);
    EXPECT_EQ(PipeObjGetAttachmentItem(m_target->attachments, L"IPTC", 0), nullptr);

    // With the Exif loader removed, the next message can come only from the loader without a read
    // function.
    MetadataLoaderUnregister(&exif);
    MetadataLoaderRecord invalid{sizeof(MetadataLoaderRecord), 1, L"Raw", L"IPTC", nullptr, nullptr, nullptr, nullptr};
    // Registration accepts the record although it has no read function; the load reports it when
    // the loader is due.
    ASSERT_EQ(MetadataLoaderRegister(&invalid), kErrNone);
    message.clear();
    ASSERT_EQ(Run(L"load", {{L"Name", L"test:/a.raw"}, {L"LoadMetadata", L"true"}}, &message), kErrNone);
    EXPECT_EQ(message, L"Metadata load for type IPTC failed because handler is not valid");
    EXPECT_NE(PipeObjGetAttachmentItem(m_target->attachments, L"XMP", 0), nullptr);

    // TearDown resets the formats but not the metadata loaders, so the remaining records are
    // removed here before they go out of scope.
    for (MetadataLoaderRecord* record : {&xmp, &invalid, &other})
        MetadataLoaderUnregister(record);
}

} // namespace

namespace {

// The built-in BMP format through both commands: the name picks it for saving, the
// extension for loading, and the file comes back with the same pixels.
TEST_F(LoadSaveTest, BuiltInBmpRoundTripWithAddExt)
{
    // SetUp emptied the registry, so the built-in formats have to be loaded before BMP can be
    // looked up.
    FileFormatRegistry::instance().resetToBuiltIns();
    if (FileFormatRegistry::instance().indexOfId(L"BMP") < 0)
        GTEST_SKIP() << "BMP is not part of this build";
    Raster* original = MakeTarget(kRasterTypeRGB24);
    std::vector<uint8_t> pixels;
    // Rows are collected one by one with four bytes per pixel, so the copy has 12 bytes per row
    // whatever distance the raster keeps between its rows.
    for (int y = 0; y < original->height; ++y)
        pixels.insert(pixels.end(), original->pixelAddress(0, y), original->pixelAddress(0, y) + 4 * original->width);

    // The type is given in lower case and the id is "BMP"; the extension appended must then be
    // ".bmp".
    ASSERT_EQ(Run(L"save", {{L"Name", L"test:/out"}, {L"Type", L"bmp"}, {L"AddExt", L"true"}}), kErrNone);
    ASSERT_TRUE(fs::exists(Native("out.bmp")));
    ASSERT_EQ(Run(L"load", {{L"Name", L"test:/out.bmp"}}), kErrNone);
    auto* loaded = static_cast<Raster*>(m_target);
    ASSERT_EQ(loaded->width, 3);
    ASSERT_EQ(loaded->height, 2);
    // The index follows the packed copy: pixel x 2, y 1, byte 1 is at 12 + 8 + 1 = 21.
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            // Colour bytes only: the fourth byte of an RGB-24 pixel carries nothing.
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(loaded->pixelAddress(x, y)[c], pixels[static_cast<size_t>(y * 12 + x * 4 + c)]);
        }
    }
}

} // namespace
