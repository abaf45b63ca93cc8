// The counted stream over a virtual file: byte-order marks, sizes, failures.
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/vfs/PiffFile.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/foundation/vfs/tests/VfsTestKind.h"

#include <gtest/gtest.h>

namespace vfs = VirtualFileSystem;

namespace {

// Registers a new kind for each test and mounts it twice, "read" for reading and "write" for
// writing, so a bare name such as marked.txt goes to one of the two by its open mode. The
// temporary root holds a folder for each mount, which lets a test check the raw bytes on disk
// without going through the stream.
class PiffFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vfs::registerKind(&m_kind);
        vfs::mountWithFlags(&m_kind, L"read", false, false);
        vfs::mountWithFlags(&m_kind, L"write", true, false);
    }
    // Removing the kind drops its mounts too. It has to happen here because the registry holds the
    // address of m_kind, which ends with the fixture.
    void TearDown() override { vfs::removeKind(m_kind.name); }

    VfsTest::TempRoot m_root{"read", "write"};
    FileSystemKind m_kind = VfsTest::MakeKind(L"PiffFileTestKind");
};

// Owns one reference of a counted stream.
struct Ref {
    explicit Ref(PiffFile* file) : file(file) {}
    // Gives up the one reference that new handed over. When the PiffFile constructor throws, no
    // Ref exists yet and nothing is released.
    ~Ref() { file->Release(); }
    PiffFile* operator->() const { return file; }
    PiffFile* file;
};

TEST_F(PiffFileTest, WritingPutsTheTypesMarkFirst)
{
    struct Case {
        int32_t type;
        std::string mark;
    } cases[] = {
        {Util::TypeUTF8, "\xEF\xBB\xBF"},
        {Util::TypeUTF16LE, "\xFF\xFE"},
        {Util::TypeUTF16BE, "\xFE\xFF"},
        {Util::TypeText, ""},
        {Util::TypeBinary, ""},
        {Util::TypeUnicode, ""},
        {0, ""},
    };
    for (const Case& c : cases) {
        {
            // The inner block ends the stream before the file is read back, so the comparison sees
            // the finished bytes.
            Ref file(new PiffFile(L"marked.txt", L"w", c.type));
            EXPECT_TRUE(file->UsesCRLF());
            EXPECT_FALSE(file->IsDiskFile());
            file->Write("hi", 2);
            file->Write("!", 1); // not at position 0: no second mark
        }
        EXPECT_EQ(m_root.ReadFile("write/marked.txt"), c.mark + "hi!") << c.type;
    }
}

TEST_F(PiffFileTest, ReadingDetectsTheMark)
{
    struct Case {
        std::string bytes;
        int32_t type;
        int64_t position;
    } cases[] = {
        {"\xFF\xFEh", Util::TypeUTF16LE, 2},
        {"\xFE\xFFh", Util::TypeUTF16BE, 2},
        {"\xEF\xBB\xBFh", Util::TypeUTF8, 3},
        {"\xEF\xBBh", Util::TypeText, 0},
        {"plain", Util::TypeText, 0},
        {"x", Util::TypeText, 0},
        {"", Util::TypeText, 0},
    };
    // The expected position is the length of the mark: FF FE plus "h" is 3 bytes long and starts
    // at 2. A cut-off mark such as EF BB is plain content, so reading starts at 0 and loses
    // nothing.
    for (const Case& c : cases) {
        m_root.WriteFile("read/probe.txt", c.bytes);
        Ref file(new PiffFile(L"probe.txt", L"r"));
        EXPECT_EQ(file->GetStreamType(), c.type) << c.bytes;
        EXPECT_EQ(file->Tell(), c.position) << c.bytes;
        EXPECT_EQ(file->GetSize(), static_cast<int64_t>(c.bytes.size()));
        // Asking for the size must leave the position where it was.
        EXPECT_EQ(file->Tell(), c.position);
    }
    m_root.WriteFile("read/probe.txt", "\xFF\xFEh");
    // A requested type that contradicts the mark is refused, while the matching type below opens
    // and also starts behind the mark.
    EXPECT_THROW(new PiffFile(L"probe.txt", L"r", Util::TypeUTF8), Util::FileException);
    Ref unmarked(new PiffFile(L"probe.txt", L"r", Util::TypeUTF16LE));
    EXPECT_EQ(unmarked->Tell(), 2);
}

TEST_F(PiffFileTest, AppendingKeepsTheFilesCoding)
{
    // The length is given because the text holds a zero byte, which would otherwise end the string
    // early.
    m_root.WriteFile("write/log.txt", std::string("\xFF\xFEh\0", 4));
    {
        Ref file(new PiffFile(L"log.txt", L"a", Util::TypeDetect));
        EXPECT_EQ(file->GetStreamType(), Util::TypeUTF16LE);
        // The 4 bytes already there plus these 2 make 6, so appending puts no second mark in the
        // middle.
        file->Write("i\0", 2);
    }
    EXPECT_EQ(m_root.ReadFile("write/log.txt"), std::string("\xFF\xFEh\0i\0", 6));
    EXPECT_THROW(new PiffFile(L"log.txt", L"a", Util::TypeUTF8), Util::FileException);
    {
        Ref fresh(new PiffFile(L"new.txt", L"a", Util::TypeDetect));
        // A new file has no mark to detect and falls back to plain text.
        EXPECT_EQ(fresh->GetStreamType(), Util::TypeText);
    }
}

TEST_F(PiffFileTest, FailuresBecomeFileExceptions)
{
    EXPECT_THROW(new PiffFile(L"missing.txt", L"r"), Util::FileException);
    // Detection is accepted for appending but not for "w".
    EXPECT_THROW(new PiffFile(L"x.txt", L"w", Util::TypeDetect), Util::FileException);
    EXPECT_THROW(new PiffFile(L"read:/x.txt", L"w"), Util::FileException); // read-only mount
    try {
        new PiffFile(L"nomount:/x.txt", L"r");
        ADD_FAILURE();
    } catch (const Util::FileException& e) {
        EXPECT_STREQ(e.GetMessageText(),
                     L"Could not open file nomount:/x.txt, error 51: A reference was made to an undefined filesystem.");
    }
}

TEST_F(PiffFileTest, ReadSeekAndTellMoveThroughTheFile)
{
    m_root.WriteFile("read/data.bin", "0123456789");
    Ref file(new PiffFile(L"data.bin", L"r", Util::TypeBinary));
    char buffer[4] = {};
    // Seek answers 1 for success, not the new position 6.
    EXPECT_EQ(file->Seek(6, Util::SeekBegin), 1);
    EXPECT_EQ(file->Read(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(file->Read(buffer, 4), 0u);
    EXPECT_EQ(file->Tell(), 10);
}

} // namespace
