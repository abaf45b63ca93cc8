// Item arrays and field-layout records in either byte order.
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/foundation/vfs/tests/VfsTestKind.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace vfs = VirtualFileSystem;

namespace {

// The natural C record of the layout "42111111244224".
struct LayeredHeader {
    uint32_t a;
    uint16_t b;
    // Six one-byte codes of the layout fill this array, at offsets 6 to 11, so d follows at 12
    // without a gap.
    uint8_t c[6];
    uint16_t d;
    // Two padding bytes come before this field: d ends at 14, and a four-byte field starts at a
    // multiple of four, here 16.
    uint32_t e;
    uint32_t f;
    uint16_t g;
    uint16_t h;
    uint32_t i;
};
// The fields add up to 30 bytes and the padding before e makes 32. The layout code has to reach
// the same size, since readStruct stores into this struct by computed offsets.
static_assert(sizeof(LayeredHeader) == 32);

// Each digit is the byte width of one field, in struct order, so a change to LayeredHeader needs
// the same change here.
const wchar_t* kLayout = L"42111111244224";

// Mounts a test kind as "layout" and keeps the handles that tests open, so a test that stops early
// still has them closed.
class FieldLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        vfs::registerKind(&m_kind);
        vfs::mountWithFlags(&m_kind, L"layout", true, false);
    }
    void TearDown() override
    {
        // Handles reach their functions through their kind, so they are closed before the kind is
        // removed. A test that closes a handle itself must take it out of m_open first, or it
        // would be closed twice here.
        for (PiffHandle* handle : m_open)
            vfs::close(handle);
        vfs::removeKind(m_kind.name);
    }
    PiffHandle* Open(const wchar_t* path, const wchar_t* mode)
    {
        // A failed open is recorded but does not end the test, so the result can be null and
        // callers that dereference it check first.
        PiffHandle* handle = nullptr;
        EXPECT_EQ(vfs::open(&handle, path, mode), kErrNone);
        if (handle)
            m_open.push_back(handle);
        return handle;
    }
    // Rewrites the same native file on each call. A plain literal passed here ends at its first
    // zero byte; data with zeros needs a string built with an explicit length.
    PiffHandle* WithBytes(const std::string& bytes)
    {
        m_root.WriteFile("layout/bytes.bin", bytes);
        return Open(L"layout:/bytes.bin", L"r");
    }

    VfsTest::TempRoot m_root{"layout"};
    FileSystemKind m_kind = VfsTest::MakeKind(L"FieldLayoutTestKind");
    // The newest handle is at the back, which is why tests can drop the one they just closed with
    // pop_back.
    std::vector<PiffHandle*> m_open;
};

TEST(FieldLayoutOffsets, FieldsAlignToTheirWidth)
{
    size_t size = 0;
    std::vector<size_t> offsets;
    for (const vfs::LayoutField& field : vfs::layoutFields(kLayout, &size))
        offsets.push_back(field.offset);
    // The step from 12 to 16 is the padding: the two-byte field ends at 14 and the next four-byte
    // field moves up to 16.
    EXPECT_EQ(offsets, (std::vector<size_t>{0, 4, 6, 7, 8, 9, 10, 11, 12, 16, 20, 24, 26, 28}));
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(offsetof(LayeredHeader, i), 28u);

    // The one-byte field ends at 1, but a two-byte field starts at an even offset, so byte 1 is
    // skipped.
    auto fields = vfs::layoutFields(L"12");
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[1].offset, 2u);
    fields = vfs::layoutFields(L"4x"); // any other character repeats the width
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[1].offset, 4u);
    EXPECT_EQ(fields[1].width, 4);
    // Widths may also be given as the raw values 1, 2 and 4 or as the letters b, w and d; the zero
    // ends the list.
    const wchar_t codes[] = {1, 2, 4, L'b', L'w', L'd', 0};
    fields = vfs::layoutFields(codes, &size);
    EXPECT_EQ(size, 16u); // 0, 2, 4, 8, 10, 12
}

// Records made by Python's struct module with an explicit byte order, no padding.
void MakePythonRecords(const VfsTest::TempRoot& root)
{
    // The script takes the output folder as its argument. Both paths are in single quotes so that
    // spaces in them survive the shell.
    std::string made = "python3 '" VELUMI_SOURCE_DIR
                       "/pixmill/foundation/vfs/tests/fixtures/make_layout_records.py' '" +
                       root.Path() + "/layout'";
    if (std::system(made.c_str()) != 0) {
        // Without python3 the committed output of the same script is used.
        root.WriteFile("layout/layout_le.bin", VfsTest::TempRoot::Slurp(VELUMI_TEST_FIXTURES "/layout_le.bin"));
        root.WriteFile("layout/layout_be.bin", VfsTest::TempRoot::Slurp(VELUMI_TEST_FIXTURES "/layout_be.bin"));
    }
}

// Compares field by field and not the whole struct, because the padding bytes are not in the file
// and hold whatever was there before the read.
void ExpectPackedFields(const LayeredHeader& header)
{
    EXPECT_EQ(header.a, 0x11223344u);
    EXPECT_EQ(header.b, 0x5566u);
    const uint8_t bytes[6] = {0x01, 0x02, 0x7F, 0x80, 0xFE, 0xFF};
    EXPECT_EQ(std::memcmp(header.c, bytes, 6), 0);
    EXPECT_EQ(header.d, 0xA1B2u);
    EXPECT_EQ(header.e, 0xC3D4E5F6u);
    EXPECT_EQ(header.f, 7u);
    EXPECT_EQ(header.g, 0xBEEFu);
    EXPECT_EQ(header.h, 0x0102u);
    EXPECT_EQ(header.i, 0xFFFFFFFEu);
}

TEST_F(FieldLayout, ReadsRecordsPackedByPythonInBothByteOrders)
{
    MakePythonRecords(m_root);
    struct Case {
        const wchar_t* path;
        // The swapped case is the big-endian file, so the expected values hold on a little-endian
        // machine.
        bool swap;
    } cases[] = {{L"layout:/layout_le.bin", false}, {L"layout:/layout_be.bin", true}};
    for (const Case& c : cases) {
        LayeredHeader header;
        // The fill makes a field that readStruct leaves out show up, as none of the expected
        // values is made of 0xCC bytes.
        std::memset(&header, 0xCC, sizeof header);
        PiffHandle* handle = Open(c.path, L"r");
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(vfs::readStruct(&header, kLayout, handle, c.swap), kErrNone);
        ExpectPackedFields(header);
        EXPECT_EQ(handle->kind->tell(handle), 30); // the file holds the fields unpadded

        // Written back in the same order, the record gives the same bytes.
        std::wstring copy = std::wstring(c.path) + L".copy";
        PiffHandle* out = Open(copy.c_str(), L"w");
        ASSERT_EQ(vfs::writeStruct(&header, kLayout, out, c.swap), kErrNone);
        // Closed before the native file is compared, and taken out of m_open so that TearDown does
        // not close it again.
        vfs::close(out);
        m_open.pop_back();
        // Drops the eight characters of "layout:/", leaving for example "layout_le.bin".
        std::string name = VfsTest::Narrow(c.path).substr(8);
        EXPECT_EQ(m_root.ReadFile("layout/" + name + ".copy"), m_root.ReadFile("layout/" + name));
    }
}

// The same records through the engine's own kinds: a folder mount on native files.
TEST_F(FieldLayout, ReadsPythonRecordsThroughANativeFolderMount)
{
    MakePythonRecords(m_root);
    std::wstring folder;
    // The cast keeps bytes above 127 from being sign-extended into wrong wide characters.
    for (char ch : m_root.Path() + "/layout")
        folder.push_back(static_cast<unsigned char>(ch));
    vfs::mountNative(L"layoutnative", folder.c_str(), false, false);
    for (auto [path, order] :
         {std::pair{L"layoutnative:/layout_le.bin", 0}, std::pair{L"layoutnative:/layout_be.bin", 1}}) {
        PiffHandle* handle = Open(path, L"r");
        ASSERT_NE(handle, nullptr);
        handle->kind->setByteOrder(handle, order);
        LayeredHeader header{};
        // The swap flag comes from the lowest bit of the handle's byte order: order 0 reads as is,
        // order 1 swaps.
        ASSERT_EQ(vfs::readStruct(&header, kLayout, handle, (handle->byteOrder & 1) != 0), kErrNone);
        ExpectPackedFields(header);
        uint8_t beyond = 0;
        // The record used all 30 bytes of the file, so not even one more byte can be read.
        EXPECT_EQ(vfs::readItems(&beyond, 1, 1, handle, false, 0), 0u);
    }
}

TEST_F(FieldLayout, ShortFileGivesFileTooShort)
{
    uint32_t value = 0;
    EXPECT_EQ(vfs::readStruct(&value, L"4", WithBytes("\x01\x02"), false), kErrFileTooShort);
}

TEST_F(FieldLayout, ThreeByteItemsExpandToFourByteElements)
{
    // Three-byte items take four bytes each in memory, so two items need eight.
    uint8_t elements[8];
    // Only the three bytes of an item are reversed; the last argument, here 0, goes into the
    // fourth byte.
    EXPECT_EQ(vfs::readItems(elements, 3, 2, WithBytes("\x01\x02\x03\x04\x05\x06"), true, 0), 2u);
    const uint8_t swapped[8] = {3, 2, 1, 0, 6, 5, 4, 0};
    EXPECT_EQ(std::memcmp(elements, swapped, 8), 0);

    // Two items use six of the seven bytes, and the seventh is not touched.
    EXPECT_EQ(vfs::readItems(elements, 3, 2, WithBytes("\x01\x02\x03\x04\x05\x06\x07"), false, 0xAA), 2u);
    const uint8_t plain[8] = {1, 2, 3, 0xAA, 4, 5, 6, 0xAA};
    EXPECT_EQ(std::memcmp(elements, plain, 8), 0);

    PiffHandle* out = Open(L"layout:/triples.bin", L"w");
    const uint8_t element[8] = {0x0A, 0x0B, 0x0C, 0x00, 0x1A, 0x1B, 0x1C, 0x00};
    EXPECT_EQ(vfs::writeItems(element, 3, 2, out, true), 2u);
    EXPECT_EQ(vfs::writeItems(element, 3, 1, out, false), 1u);
    // The plain write also steps four bytes per three-byte item, so the second item is 1A 1B 1C
    // and the zero between them is not written.
    EXPECT_EQ(vfs::write(element, 3, 2, out), 2u);
    vfs::close(out);
    m_open.pop_back();
    EXPECT_EQ(m_root.ReadFile("layout/triples.bin"),
              std::string("\x0C\x0B\x0A\x1C\x1B\x1A\x0A\x0B\x0C\x0A\x0B\x0C\x1A\x1B\x1C", 15));
}

TEST_F(FieldLayout, TwoAndFourByteItemsSwapInPlace)
{
    uint16_t shorts[2];
    // The two items use four of the five bytes. Swapping turns the file bytes 12 34 into 0x1234 on
    // a little-endian machine.
    EXPECT_EQ(vfs::readItems(shorts, 2, 2, WithBytes("\x12\x34\x56\x78\x9A"), true, 0), 2u);
    EXPECT_EQ(shorts[0], 0x1234);
    EXPECT_EQ(shorts[1], 0x5678);
    uint32_t longs[2] = {};
    // Three whole bytes short of the second item: only one item counts.
    EXPECT_EQ(vfs::readItems(longs, 4, 2, WithBytes("\x12\x34\x56\x78\x9A"), false, 0), 1u);
    EXPECT_EQ(longs[0], 0x78563412u);

    PiffHandle* out = Open(L"layout:/longs.bin", L"w");
    const uint32_t values[2] = {0x11223344, 0x55667788};
    EXPECT_EQ(vfs::writeItems(values, 4, 2, out, true), 2u);
    // Writes the first two bytes of 0x11223344, which are 44 33 in memory. It also shows that the
    // swapped write before it left the caller's array unchanged.
    EXPECT_EQ(vfs::writeItems(values, 2, 1, out, false), 1u);
    vfs::close(out);
    m_open.pop_back();
    EXPECT_EQ(m_root.ReadFile("layout/longs.bin"), std::string("\x11\x22\x33\x44\x55\x66\x77\x88\x44\x33", 10));
}

TEST_F(FieldLayout, PushedBackByteComesFirst)
{
    PiffHandle* handle = WithBytes("\x22\x33");
    handle->pushedBack = 0x11;
    uint16_t value = 0;
    EXPECT_EQ(vfs::readItems(&value, 2, 1, handle, false, 0), 1u);
    // The pushed-back 0x11 is the low byte and 0x22 from the file the high one.
    EXPECT_EQ(value, 0x2211);
    // The value -1 means that no byte is waiting.
    EXPECT_EQ(handle->pushedBack, -1);
    // Only one of the two bytes came from the file, so the position moved by one.
    EXPECT_EQ(handle->kind->tell(handle), 1);
}

TEST_F(FieldLayout, ReadValuesFollowsTheHandlesByteOrder)
{
    // One byte, a two-byte and a four-byte value, "abc" with its zero, and a last byte make 1 + 2
    // + 4 + 4 + 1 = 12. The literal is split because a, b and c are hex digits and would otherwise
    // join the escape before them.
    PiffHandle* handle = WithBytes(std::string("\x07\x12\x34\x00\x00\x00\x2A"
                                               "abc\0"
                                               "\x05",
                                               12));
    handle->kind->setByteOrder(handle, 1);
    uint8_t byte = 0;
    uint16_t word = 0;
    uint32_t dword = 0;
    char text[8] = {};
    int ignored = 0;
    uint8_t last = 0;
    // Upper and lower case letters read the same widths. The x takes an argument but no bytes from
    // the file, so text still starts right after the four-byte value.
    EXPECT_EQ(vfs::readValues(handle, "BwDxsb", &byte, &word, &dword, &ignored, text, &last), kErrNone);
    EXPECT_EQ(byte, 7);
    EXPECT_EQ(word, 0x1234);
    EXPECT_EQ(dword, 0x2Au);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(last, 5);
    // All twelve bytes are used up. A single byte missing at the end gives kErrOther, while a
    // two-byte value cut in half, as in the next check, gives kErrFileTooShort.
    EXPECT_EQ(vfs::readValues(handle, "1", &byte), kErrOther);
    EXPECT_EQ(vfs::readValues(WithBytes("\x01"), "2", &word), kErrFileTooShort);
    // The data ends before the zero that closes a string, which is also kErrOther.
    EXPECT_EQ(vfs::readValues(WithBytes("ab"), "s", text), kErrOther);
}

} // namespace
