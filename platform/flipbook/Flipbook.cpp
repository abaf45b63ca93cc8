/*
 * Reads an SWF movie and renders chosen frames of it, drawing only axis-aligned rectangles filled
 * with bitmaps. The Movie constructor checks the header, unpacks the body and walks its tags once
 * to count the frames; Play walks the same tags again and feeds them to a new Player. The Player
 * keeps characters by id and placed objects by depth: definition tags change the first table,
 * placement tags the second, and a wanted ShowFrame draws the second by looking up the first.
 * Content that cannot be drawn is mostly remembered as such and refused only when a drawn frame
 * uses it. Failures leave as a MovieError with an exit code, and caps on sizes and pixel totals
 * are checked along the way.
 */
#include "platform/flipbook/Flipbook.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

namespace flipbook {

namespace {

// Twips to a pixel: a frame 11000 twips wide is 550 pixels wide.
constexpr int kTwips = 20;

[[noreturn]] void Fail(int code, const std::string& message) { throw MovieError{code, message}; }
[[noreturn]] void Truncated() { Fail(kExitDamaged, "the movie ends inside a record"); }

// Bytes of one record, read little-endian, with bit fields from the most significant bit.
class Reader {
public:
    // Keeps the pointer and copies nothing, so the bytes must outlive the reader.
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    size_t Left() const { return m_size - m_at; }
    size_t At() const { return m_at; }
    const uint8_t* Here() const { return m_data + m_at; }
    // The check comes before the move, so m_at never passes m_size and Left() cannot wrap around.
    void Skip(size_t count)
    {
        if (count > Left())
            Truncated();
        m_at += count;
        m_bits = 0;
    }
    uint32_t U8()
    {
        // Whole bytes start on a byte boundary. m_at already stands behind a partly read byte, so
        // dropping its remaining bits is all that is needed.
        m_bits = 0;
        if (Left() < 1)
            Truncated();
        return m_data[m_at++];
    }
    uint32_t U16() { return U8() | U8() << 8; }
    uint32_t U32() { return U16() | U16() << 16; }

    // Unused bits stay in m_byte for the next call. From the byte 10110100, Bits(3) gives 101,
    // which is 5, and then Bits(5) gives 10100, which is 20. A count of 0 reads nothing and gives
    // 0.
    uint32_t Bits(int count)
    {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (m_bits == 0) {
                if (Left() < 1)
                    Truncated();
                m_byte = m_data[m_at++];
                m_bits = 8;
            }
            --m_bits;
            value = value << 1 | ((m_byte >> m_bits) & 1);
        }
        return value;
    }
    int32_t SignedBits(int count)
    {
        // A field without bits means 0, and returning here keeps the shift by count - 1 from being
        // negative.
        if (count == 0)
            return 0;
        const uint32_t value = Bits(count);
        // A set top bit means a negative number, so the bits above the field are filled with ones:
        // 11101 in five bits is 29 and becomes -3. The count test keeps the shift below 32.
        if (count < 32 && (value >> (count - 1)) & 1)
            return static_cast<int32_t>(value | ~((uint32_t(1) << count) - 1));
        return static_cast<int32_t>(value);
    }
    void Align() { m_bits = 0; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
    int m_bits = 0;
    uint8_t m_byte = 0;
};

struct Rect {
    int32_t xMin = 0, xMax = 0, yMin = 0, yMax = 0;
};

// All four numbers share one width, given in the first five bits. The final Align matters because
// the data that follows starts on a new byte.
Rect ReadRect(Reader& in)
{
    const int n = int(in.Bits(5));
    Rect r;
    r.xMin = in.SignedBits(n);
    r.xMax = in.SignedBits(n);
    r.yMin = in.SignedBits(n);
    r.yMax = in.SignedBits(n);
    in.Align();
    return r;
}

// x' = a x + c y + tx, y' = b x + d y + ty.
struct Matrix {
    // The defaults are the identity, which ReadMatrix relies on for the parts a record leaves out.
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    // Applies this matrix first and outer second. The shift goes through outer too: a tx of 10
    // under an outer scale of 0.5 and shift of 3 becomes 8.
    Matrix Then(const Matrix& outer) const
    {
        Matrix m;
        m.a = outer.a * a + outer.c * b;
        m.b = outer.b * a + outer.d * b;
        m.c = outer.a * c + outer.c * d;
        m.d = outer.b * c + outer.d * d;
        m.tx = outer.a * tx + outer.c * ty + outer.tx;
        m.ty = outer.b * tx + outer.d * ty + outer.ty;
        return m;
    }
    // The inverse; false for a matrix that flattens the plane.
    bool Inverse(Matrix* out) const
    {
        // A determinant near zero would divide into huge or infinite factors, so such a matrix
        // counts as not invertible and out is left untouched.
        const double det = a * d - b * c;
        if (!std::isfinite(det) || std::fabs(det) < 1e-12)
            return false;
        // The out matrix must be a different object, because this one's fields are still read
        // while out is being filled.
        out->a = d / det;
        out->b = -b / det;
        out->c = -c / det;
        out->d = a / det;
        out->tx = -(out->a * tx + out->c * ty);
        out->ty = -(out->b * tx + out->d * ty);
        return true;
    }
};

Matrix ReadMatrix(Reader& in)
{
    Matrix m;
    // Scale and rotation are each optional, with a flag bit and a width of their own. They are
    // 16.16 fixed point, so 32768 reads as 0.5.
    if (in.Bits(1)) {
        const int n = int(in.Bits(5));
        m.a = in.SignedBits(n) / 65536.0;
        m.d = in.SignedBits(n) / 65536.0;
    }
    if (in.Bits(1)) {
        const int n = int(in.Bits(5));
        m.b = in.SignedBits(n) / 65536.0;
        m.c = in.SignedBits(n) / 65536.0;
    }
    // The shift is always present and is a whole number of twips, so it is not divided.
    const int n = int(in.Bits(5));
    m.tx = in.SignedBits(n);
    m.ty = in.SignedBits(n);
    in.Align();
    return m;
}

// Exactly size bytes out of a zlib stream; more is left unread, less is damage.
std::vector<uint8_t> Inflate(const uint8_t* data, size_t size, size_t wanted)
{
    // The full result is allocated before a byte is unpacked, so a caller should bound wanted
    // first, as ReadLossless and the Movie constructor do.
    std::vector<uint8_t> out(wanted);
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        Fail(kExitTooLarge, "zlib could not start");
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = static_cast<uInt>(std::min<size_t>(size, 0xFFFFFFFFu));
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(wanted);
    int result = Z_OK;
    // Stops at a full output, at the stream's end or at an error. Only the byte count decides
    // afterwards, so damage behind the wanted bytes goes unnoticed.
    while (z.avail_out > 0 && result == Z_OK)
        result = inflate(&z, Z_NO_FLUSH);
    const size_t got = wanted - z.avail_out;
    // Released before the check, because Fail throws and would otherwise leak zlib's state.
    inflateEnd(&z);
    if (got < wanted)
        Fail(kExitDamaged, "compressed data ends early or is damaged");
    return out;
}

// The values are the tag numbers of the SWF format and are compared with the raw codes, so they
// must not be renumbered.
enum class TagCode {
    End = 0,
    ShowFrame = 1,
    DefineShape = 2,
    FreeCharacter = 3,
    PlaceObject = 4,
    RemoveObject = 5,
    SetBackgroundColor = 9,
    DefineBitsLossless = 20,
    DefineBitsJPEG2 = 21,
    DefineShape2 = 22,
    PlaceObject2 = 26,
    RemoveObject2 = 28,
    DefineShape3 = 32,
    DefineBitsJPEG3 = 35,
    DefineBitsLossless2 = 36,
};

// The body points into the walker's buffer and is valid only as long as that buffer.
struct TagView {
    int code = 0;
    const uint8_t* body = nullptr;
    size_t size = 0;
};

// The tags of the main timeline one by one, up to End; throws at truncation.
class TagWalker {
public:
    // Reads the caller's string in place, so a temporary must not be passed; Movie hands in its
    // member m_body.
    explicit TagWalker(const std::string& body) : m_in(reinterpret_cast<const uint8_t*>(body.data()), body.size()) {}
    bool Next(TagView* tag)
    {
        // Once End was seen nothing behind it is read. A body that stops without an End tag throws
        // in U16 instead of ending quietly.
        if (m_ended)
            return false;
        const uint32_t head = m_in.U16();
        // The upper ten bits are the code and the lower six the length: 0x0243 is code 9 with 3
        // bytes. A length of 0x3F says that the real one follows in 32 bits.
        tag->code = int(head >> 6);
        size_t length = head & 0x3F;
        if (length == 0x3F)
            length = m_in.U32();
        if (length > m_in.Left())
            Truncated();
        tag->body = m_in.Here();
        tag->size = length;
        // Steps over the whole body at once, so the next tag is found no matter how much of this
        // one its handler reads.
        m_in.Skip(length);
        if (tag->code == int(TagCode::End)) {
            m_ended = true;
            return false;
        }
        return true;
    }

private:
    Reader m_in;
    bool m_ended = false;
};

// ---- Characters ----------------------------------------------------------------------------

struct Shape {
    Rect area;           // the rectangle, in the shape's twips
    int bitmapId = 0;    // its fill
    Matrix fill;         // bitmap pixels to shape twips
    bool repeat = false; // 0x40 and 0x42 repeat, 0x41 and 0x43 clip
};

// Stays Other for whatever could not be read as a drawable shape. The bitmap is set only for the
// Bitmap kind, and code tests the pointer to see whether an id names a bitmap.
struct Character {
    enum class Kind { Bitmap, Shape, Other } kind = Kind::Other;
    std::shared_ptr<const Image> bitmap;
    Shape shape;
};

void CheckBitmapSize(int width, int height)
{
    if (width < 1 || height < 1)
        Fail(kExitDamaged, "a bitmap without pixels");
    // Multiplied in 64 bits, since two 16-bit sides can pass the range of int. It runs before the
    // pixels are unpacked, so an oversized header costs no memory.
    if (int64_t(width) * height > kMaxBitmapPixels)
        Fail(kExitTooLarge, "a bitmap larger than " + std::to_string(kMaxBitmapPixels) + " pixels");
}

// Undoes the multiplication by alpha with rounding: 64 at alpha 128 gives 128. A colour above its
// alpha would pass 255 and is capped, and alpha 0 gives 0 instead of a division by zero.
uint8_t Unpremultiply(uint8_t value, uint8_t alpha)
{
    return alpha == 0 ? 0 : uint8_t(std::min(255, (value * 255 + alpha / 2) / alpha));
}

Image ReadLossless(Reader& in, size_t size, bool withAlpha)
{
    // The header's length is measured rather than fixed, because format 3 has one byte more than
    // the others. The size passed in counts from here, behind the id.
    const size_t start = in.At();
    const int format = int(in.U8());
    Image image;
    image.width = int(in.U16());
    image.height = int(in.U16());
    CheckBitmapSize(image.width, image.height);
    const size_t w = size_t(image.width), h = size_t(image.height);
    int entries = 0;
    size_t rowBytes = 0, tableBytes = 0;
    if (format == 3) {
        // The file stores the count less one, so 0 means one entry and 255 means 256.
        entries = int(in.U8()) + 1;
        tableBytes = size_t(entries) * (withAlpha ? 4 : 3);
        // Rows are padded to a multiple of four bytes: 5 pixels take 8 bytes.
        rowBytes = (w + 3) & ~size_t(3);
    } else if (format == 4 && !withAlpha) {
        rowBytes = (2 * w + 3) & ~size_t(3);
    } else if (format == 5) {
        rowBytes = 4 * w;
    } else {
        Fail(kExitUnsupported, "bitmap format " + std::to_string(format) + " is not drawn");
    }
    const size_t header = in.At() - start;
    if (size < header)
        Truncated();
    // The colour table and the rows form one compressed stream, table first. The exact size asked
    // for here is what keeps the reads in the loops below inside data.
    const std::vector<uint8_t> data = Inflate(in.Here(), size - header, tableBytes + rowBytes * h);
    image.rgba.resize(4 * w * h);
    uint8_t* out = image.rgba.data();
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* row = data.data() + tableBytes + rowBytes * y;
        for (size_t x = 0; x < w; ++x, out += 4) {
            if (format == 3) {
                // An index past the table uses its last entry, so with 4 entries a 9 reads entry 3
                // and never runs into the rows.
                const size_t i = std::min<size_t>(row[x], size_t(entries) - 1);
                const uint8_t* e = data.data() + i * (withAlpha ? 4 : 3);
                const uint8_t alpha = withAlpha ? e[3] : 255;
                out[0] = Unpremultiply(e[0], alpha), out[1] = Unpremultiply(e[1], alpha);
                out[2] = Unpremultiply(e[2], alpha), out[3] = alpha;
                if (!withAlpha)
                    out[0] = e[0], out[1] = e[1], out[2] = e[2];
            } else if (format == 4) {
                // Five bits widen by repeating their high bits, so 31 is 255 (white stays white).
                const unsigned v = unsigned(row[2 * x]) << 8 | row[2 * x + 1];
                auto widen = [](unsigned five) { return uint8_t(five << 3 | five >> 2); };
                out[0] = widen((v >> 10) & 31), out[1] = widen((v >> 5) & 31);
                out[2] = widen(v & 31), out[3] = 255;
            } else {
                // The first of the four bytes is alpha, followed by red, green and blue. Without
                // alpha that byte is ignored and the pixel is opaque.
                const uint8_t* p = row + 4 * x;
                const uint8_t alpha = withAlpha ? p[0] : 255;
                out[0] = withAlpha ? Unpremultiply(p[1], alpha) : p[1];
                out[1] = withAlpha ? Unpremultiply(p[2], alpha) : p[2];
                out[2] = withAlpha ? Unpremultiply(p[3], alpha) : p[3];
                out[3] = alpha;
            }
        }
    }
    return image;
}

// Some writers put a stray pair of markers before the real start of the image: an end and
// a start, or a start and an end of their own.
Image ReadJpeg(const uint8_t* data, size_t size)
{
    // Either stray pair is four bytes long. Asking for six leaves at least the two bytes of a
    // start marker behind it.
    if (size >= 6 && data[0] == 0xFF && data[2] == 0xFF &&
        ((data[1] == 0xD9 && data[3] == 0xD8) || (data[1] == 0xD8 && data[3] == 0xD9)))
        data += 4, size -= 4;
    return DecodeJpeg(data, size);
}

Image ReadJpeg3(Reader& in, size_t size)
{
    // Unlike in ReadLossless, size is the whole tag. The 6 is the id and this offset, both already
    // read successfully, so size - 6 cannot wrap.
    const size_t offset = in.U32();
    if (offset > size - 6)
        Truncated();
    Image image = ReadJpeg(in.Here(), offset);
    // The alpha values lie behind the JPEG data, one byte per pixel, so their number is known only
    // once the image is decoded.
    const std::vector<uint8_t> alpha =
        Inflate(in.Here() + offset, size - 6 - offset, size_t(image.width) * size_t(image.height));
    for (size_t i = 0; i < alpha.size(); ++i) {
        uint8_t* p = &image.rgba[4 * i];
        // The colour is stored multiplied by alpha.
        p[0] = Unpremultiply(p[0], alpha[i]), p[1] = Unpremultiply(p[1], alpha[i]);
        p[2] = Unpremultiply(p[2], alpha[i]), p[3] = alpha[i];
    }
    return image;
}

// A shape that is one axis-aligned rectangle with a bitmap fill, or Other.
Character ReadShape(Reader& in, int version)
{
    // Returned for everything this reader does not draw. That is no error yet, since the shape may
    // never be placed.
    Character other;
    Character shape;
    shape.kind = Character::Kind::Shape;
    ReadRect(in); // bounds
    size_t fills = in.U8();
    // From version 2 on, 0xFF announces a 16-bit count; in version 1 it is simply 255.
    if (fills == 0xFF && version >= 2)
        fills = in.U16();
    std::vector<std::pair<int, std::pair<int, Matrix>>> styles; // type, bitmap, matrix
    for (size_t i = 0; i < fills; ++i) {
        const int type = int(in.U8());
        if (type < 0x40 || type > 0x43)
            return other; // colours and gradients are not drawn here
        const int bitmap = int(in.U16());
        styles.push_back({type, {bitmap, ReadMatrix(in)}});
    }
    if (in.U8() != 0)
        return other; // lines
    // These are the widths of the style indexes in the records below, so a wrong value would put
    // every later bit out of step.
    const int fillBits = int(in.Bits(4)), lineBits = int(in.Bits(4));
    int32_t x = 0, y = 0;
    int used = 0;
    std::vector<std::pair<int32_t, int32_t>> points;
    for (;;) {
        // A 0 bit starts a style change, whose five flags are 0 at the end of the shape; a 1 bit
        // starts an edge.
        if (in.Bits(1) == 0) {
            const uint32_t flags = in.Bits(5);
            if (flags == 0)
                break;
            if (flags & 0x10)
                return other; // new styles
            if (flags & 0x01) {
                const int n = int(in.Bits(5));
                // A move gives an absolute position, while edges give differences. It is allowed
                // only before the first edge.
                x = in.SignedBits(n);
                y = in.SignedBits(n);
                if (!points.empty())
                    return other; // a second outline
            }
            // The two fill indexes, one for each side of the edge, are stored in this order. Style
            // 0 means no fill; the outline may use one other style on either side, but not two.
            for (int bit : {0x02, 0x04}) {
                if (!(flags & bit))
                    continue;
                const int style = int(in.Bits(fillBits));
                if (style != 0) {
                    if (used != 0 && used != style)
                        return other;
                    used = style;
                }
            }
            // The index is read only when its flag is set, and it must be read even though lines
            // are not drawn, to reach the next record.
            if ((flags & 0x08) && in.Bits(lineBits) != 0)
                return other;
            continue;
        }
        if (in.Bits(1) == 0)
            return other; // curves
        // The width is stored less two, so 0 means two bits.
        const int n = int(in.Bits(4)) + 2;
        int32_t dx = 0, dy = 0;
        // A 1 bit means both differences follow. Otherwise the next bit picks the single one: 1
        // for vertical, 0 for horizontal.
        if (in.Bits(1)) {
            dx = in.SignedBits(n);
            dy = in.SignedBits(n);
        } else if (in.Bits(1)) {
            dy = in.SignedBits(n);
        } else {
            dx = in.SignedBits(n);
        }
        if (dx != 0 && dy != 0)
            return other; // slanted edges
        // The start is recorded together with the first edge, so a plain rectangle of four edges
        // ends up with five points.
        if (points.empty())
            points.push_back({x, y});
        x += dx, y += dy;
        points.push_back({x, y});
    }
    // The outline must use a style that exists, with indexes counting from 1, and must come back
    // to its start.
    if (used == 0 || size_t(used) > styles.size() || points.size() < 5 || points.front() != points.back())
        return other;
    Rect& r = shape.shape.area;
    // Started from a real point and not from the zeros of Rect, which would stretch a rectangle at
    // 100 to 300 down to 0.
    r.xMin = r.xMax = points[0].first;
    r.yMin = r.yMax = points[0].second;
    for (const auto& p : points) {
        r.xMin = std::min(r.xMin, p.first), r.xMax = std::max(r.xMax, p.first);
        r.yMin = std::min(r.yMin, p.second), r.yMax = std::max(r.yMax, p.second);
    }
    // Every corner on the rectangle's outline: a rectangle, whatever its edge count.
    for (const auto& p : points)
        if ((p.first != r.xMin && p.first != r.xMax) || (p.second != r.yMin && p.second != r.yMax))
            return other;
    const auto& style = styles[size_t(used) - 1];
    shape.shape.repeat = style.first == 0x40 || style.first == 0x42;
    shape.shape.bitmapId = style.second.first;
    shape.shape.fill = style.second.second;
    return shape;
}

// ---- The player ----------------------------------------------------------------------------

struct Placed {
    int character = 0;
    Matrix matrix;
};

// Tag must be called for every tag in file order, because each frame builds on what the earlier
// ones left. SetOrigin has to come before the first Draw.
class Player {
public:
    Player(const MovieInfo& info, int width, int height) : m_info(info), m_width(width), m_height(height) {}

    void Tag(const TagView& tag)
    {
        // The reader covers only this tag's body, so a malformed tag throws instead of reading
        // into the next one.
        Reader in(tag.body, tag.size);
        switch (static_cast<TagCode>(tag.code)) {
        case TagCode::SetBackgroundColor:
            m_background[0] = uint8_t(in.U8()), m_background[1] = uint8_t(in.U8()), m_background[2] = uint8_t(in.U8());
            break;
        case TagCode::DefineBitsLossless:
        case TagCode::DefineBitsLossless2: {
            const int id = int(in.U16());
            Define(id, ReadLossless(in, tag.size - 2, tag.code == int(TagCode::DefineBitsLossless2)));
            break;
        }
        case TagCode::DefineBitsJPEG2: {
            const int id = int(in.U16());
            Define(id, ReadJpeg(in.Here(), tag.size - 2));
            break;
        }
        case TagCode::DefineBitsJPEG3: {
            const int id = int(in.U16());
            Define(id, ReadJpeg3(in, tag.size));
            break;
        }
        case TagCode::DefineShape:
        case TagCode::DefineShape2:
        case TagCode::DefineShape3: {
            const int id = int(in.U16());
            const int version = tag.code == int(TagCode::DefineShape)    ? 1
                                : tag.code == int(TagCode::DefineShape2) ? 2
                                                                         : 3;
            // Needed before the assignment: the id may belong to a bitmap, whose pixels would
            // otherwise stay counted in m_held.
            Forget(id);
            m_characters[id] = ReadShape(in, version);
            break;
        }
        case TagCode::FreeCharacter:
            Forget(int(in.U16()));
            break;
        case TagCode::PlaceObject: {
            Placed placed;
            placed.character = int(in.U16());
            const int depth = int(in.U16());
            placed.matrix = ReadMatrix(in);
            // The optional colour transform has no flag in this older tag; bytes left over after
            // the matrix are what shows it.
            if (in.Left() > 0)
                Fail(kExitUnsupported, "colour transforms are not drawn");
            m_list[depth] = placed;
            break;
        }
        case TagCode::PlaceObject2:
            Place2(in);
            break;
        case TagCode::RemoveObject:
            // This form names the character before the depth. Only the depth matters, but the id
            // has to be read to get to it.
            in.U16();
            m_list.erase(int(in.U16()));
            break;
        case TagCode::RemoveObject2:
            m_list.erase(int(in.U16()));
            break;
        default:
            // Definitions of anything else are refused when placed; other tags draw nothing.
            break;
        }
    }

    // Starts from the plain background each time and leaves the display list alone, so a movie can
    // be drawn at several frames.
    Image Draw()
    {
        Image image;
        image.width = m_width, image.height = m_height;
        image.rgba.resize(size_t(m_width) * size_t(m_height) * 4);
        for (size_t i = 0; i < image.rgba.size(); i += 4) {
            std::memcpy(&image.rgba[i], m_background, 3);
            image.rgba[i + 3] = 255;
        }
        // Stage twips to output pixels.
        Matrix stage;
        // For a 550 pixel movie drawn 275 wide this is 275 / 11000, or 0.025 pixels per twip.
        // Width and height scale separately, so the output may be distorted.
        stage.a = double(m_width) / (double(m_info.width) * kTwips);
        stage.d = double(m_height) / (double(m_info.height) * kTwips);
        // Moves the frame's own corner to pixel 0, since a frame need not start at 0: an xMin of
        // 200 at 0.05 gives a shift of -10.
        stage.tx = -m_origin[0] * stage.a, stage.ty = -m_origin[1] * stage.d;
        // The map is ordered by depth, so deeper numbers are drawn later and cover the lower ones.
        for (const auto& [depth, placed] : m_list)
            DrawOne(placed, stage, image);
        return image;
    }

    void SetOrigin(int32_t x, int32_t y) { m_origin[0] = x, m_origin[1] = y; }

private:
    void Define(int id, Image image)
    {
        // Drops an older holder of the id first, so that a redefinition does not count both
        // bitmaps against the cap.
        Forget(id);
        m_held += int64_t(image.width) * image.height;
        if (m_held > kMaxHeldPixels)
            Fail(kExitTooLarge, "the bitmaps held at once pass " + std::to_string(kMaxHeldPixels) + " pixels");
        Character c;
        c.kind = Character::Kind::Bitmap;
        c.bitmap = std::make_shared<const Image>(std::move(image));
        m_characters[id] = std::move(c);
    }

    // Keeps m_held equal to the pixels of the bitmaps in m_characters. Shapes refer to bitmaps by
    // id, so one that used a freed bitmap draws nothing from then on.
    void Forget(int id)
    {
        auto found = m_characters.find(id);
        if (found == m_characters.end())
            return;
        if (found->second.bitmap)
            m_held -= int64_t(found->second.bitmap->width) * found->second.bitmap->height;
        m_characters.erase(found);
    }

    void Place2(Reader& in)
    {
        const uint32_t flags = in.U8();
        const int depth = int(in.U16());
        if (flags & 0xC8)
            Fail(kExitUnsupported, "colour transforms, masks and clip actions are not drawn");
        auto existing = m_list.find(depth);
        // Begins with what stands at the depth, so the parts the tag leaves out keep their values.
        Placed placed = existing != m_list.end() ? existing->second : Placed{};
        const bool move = flags & 0x01, hasCharacter = flags & 0x02;
        if (!move && !hasCharacter)
            return;
        // A character without the move flag is a new placement and starts from the identity; with
        // the flag it replaces the character but keeps the matrix. A move alone needs an object at
        // that depth.
        if (hasCharacter) {
            placed.character = int(in.U16());
            if (!move)
                placed.matrix = Matrix{};
        } else if (existing == m_list.end()) {
            return; // moving nothing
        }
        if (flags & 0x04)
            placed.matrix = ReadMatrix(in);
        m_list[depth] = placed;
    }

    void DrawOne(const Placed& placed, const Matrix& stage, Image& out)
    {
        auto found = m_characters.find(placed.character);
        // This is where undrawable content finally stops the run: an unknown id, a bitmap placed
        // directly, or a shape that was read as Other.
        if (found == m_characters.end() || found->second.kind != Character::Kind::Shape)
            Fail(kExitUnsupported, "character " + std::to_string(placed.character) + " is not drawn here");
        const Shape& shape = found->second.shape;
        auto bitmapFound = m_characters.find(shape.bitmapId);
        // A fill whose bitmap is missing shows nothing in players.
        if (bitmapFound == m_characters.end() || !bitmapFound->second.bitmap)
            return;
        const Image& bitmap = *bitmapFound->second.bitmap;
        // Drawing goes backwards: each output pixel is taken to the shape and from there to the
        // bitmap, so enlarging leaves no holes. Both matrices therefore need an inverse.
        const Matrix toOutput = placed.matrix.Then(stage);
        Matrix fromOutput, fromShape;
        if (!toOutput.Inverse(&fromOutput) || !shape.fill.Inverse(&fromShape))
            Fail(kExitUnsupported, "a matrix that flattens the picture");
        // The output pixels the rectangle may touch.
        double xs[4], ys[4];
        const double cx[4] = {double(shape.area.xMin), double(shape.area.xMax), double(shape.area.xMin),
                              double(shape.area.xMax)};
        const double cy[4] = {double(shape.area.yMin), double(shape.area.yMin), double(shape.area.yMax),
                              double(shape.area.yMax)};
        // All four corners are needed because a rotation can make any of them the outermost.
        for (int i = 0; i < 4; ++i) {
            xs[i] = toOutput.a * cx[i] + toOutput.c * cy[i] + toOutput.tx;
            ys[i] = toOutput.b * cx[i] + toOutput.d * cy[i] + toOutput.ty;
        }
        // Clamped while still a double, because converting a value outside the range of int is
        // undefined.
        const int x0 = int(std::clamp(std::floor(*std::min_element(xs, xs + 4)), 0.0, double(out.width)));
        const int x1 = int(std::clamp(std::ceil(*std::max_element(xs, xs + 4)), 0.0, double(out.width)));
        const int y0 = int(std::clamp(std::floor(*std::min_element(ys, ys + 4)), 0.0, double(out.height)));
        const int y1 = int(std::clamp(std::ceil(*std::max_element(ys, ys + 4)), 0.0, double(out.height)));
        // Adds up over all objects and all frames drawn by this player, and is checked before the
        // pixel loop so the work is bounded in advance.
        m_drawn += int64_t(x1 - x0) * int64_t(y1 - y0);
        if (m_drawn > kMaxDrawnPixels)
            Fail(kExitTooLarge, "the movie draws too many pixels");
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                // Samples at the pixel's centre. The upper limits below are exclusive, so two
                // rectangles sharing an edge do not both paint a pixel that falls on it.
                const double px = x + 0.5, py = y + 0.5;
                const double sx = fromOutput.a * px + fromOutput.c * py + fromOutput.tx;
                const double sy = fromOutput.b * px + fromOutput.d * py + fromOutput.ty;
                if (sx < shape.area.xMin || sx >= shape.area.xMax || sy < shape.area.yMin || sy >= shape.area.yMax)
                    continue;
                const double bx = std::floor(fromShape.a * sx + fromShape.c * sy + fromShape.tx);
                const double by = std::floor(fromShape.b * sx + fromShape.d * sy + fromShape.ty);
                int ix, iy;
                if (shape.repeat) {
                    // fmod keeps the sign, so a second round brings negative positions into range:
                    // at width 4, -1 becomes 3, and 4 becomes 0.
                    ix = int(std::fmod(std::fmod(bx, bitmap.width) + bitmap.width, bitmap.width));
                    iy = int(std::fmod(std::fmod(by, bitmap.height) + bitmap.height, bitmap.height));
                } else {
                    // Positions outside a clipped bitmap take its nearest edge pixel.
                    ix = int(std::clamp(bx, 0.0, double(bitmap.width - 1)));
                    iy = int(std::clamp(by, 0.0, double(bitmap.height - 1)));
                }
                const uint8_t* s = &bitmap.rgba[(size_t(iy) * size_t(bitmap.width) + size_t(ix)) * 4];
                uint8_t* d = &out.rgba[(size_t(y) * size_t(out.width) + size_t(x)) * 4];
                // Mixes by the bitmap's alpha, with 127 for rounding: 255 at alpha 128 over 0
                // gives 128. The output's own alpha is not touched and stays 255.
                for (int c = 0; c < 3; ++c)
                    d[c] = uint8_t((s[c] * s[3] + d[c] * (255 - s[3]) + 127) / 255);
            }
        }
    }

    // Held by reference, so the movie must outlive the player, as it does inside Play.
    const MovieInfo& m_info;
    int m_width, m_height;
    int32_t m_origin[2] = {0, 0};
    uint8_t m_background[3] = {255, 255, 255};
    std::map<int, Character> m_characters;
    // One object per depth; placing at a depth in use replaces what was there.
    std::map<int, Placed> m_list;
    int64_t m_held = 0;
    // Only ever grows, unlike m_held, which goes down when a bitmap is forgotten.
    int64_t m_drawn = 0;
};

} // namespace

// The high byte is the whole part and the low byte counts 256ths: 0x0C00 gives "12" and 0x1780
// gives "23.5".
std::string RateText(uint16_t rate88)
{
    std::string text = std::to_string(rate88 >> 8);
    unsigned fraction = rate88 & 0xFF;
    if (fraction == 0)
        return text;
    text += '.';
    // Each 1/256 is exact in at most eight decimals.
    while (fraction != 0) {
        // Long division by 256: the remainder is below 256, so ten times it divided by 256 is
        // always a single digit.
        fraction *= 10;
        text += char('0' + fraction / 256);
        fraction %= 256;
    }
    return text;
}

Movie::Movie(std::string_view file)
{
    if (file.size() < 8 || (file[0] != 'F' && file[0] != 'C') || file[1] != 'W' || file[2] != 'S')
        Fail(kExitDamaged, "no SWF movie");
    m_info.version = uint8_t(file[3]);
    m_info.compressed = file[0] == 'C';
    Reader head(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    head.Skip(4);
    const uint32_t length = head.U32();
    // The length includes the 8 header bytes and is the unpacked size even for a compressed movie.
    // Testing for less than 8 first keeps the unsigned subtraction from wrapping.
    if (length < 8 || length - 8 > kMaxMovieBytes)
        Fail(kExitTooLarge, "a movie length of " + std::to_string(length) + " bytes");
    std::string rest;
    if (m_info.compressed) {
        const std::vector<uint8_t> inflated =
            Inflate(reinterpret_cast<const uint8_t*>(file.data()) + 8, file.size() - 8, length - 8);
        rest.assign(inflated.begin(), inflated.end());
    } else {
        // Bytes beyond the stated length are cut off. A file shorter than stated is accepted here
        // and fails only if a record is really cut short, while a compressed one fails in Inflate.
        rest.assign(file.substr(8, std::min<size_t>(file.size() - 8, length - 8)));
    }
    Reader in(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    const Rect frame = ReadRect(in);
    // Widened before subtracting, because the difference of two 32-bit values may not fit in 32
    // bits.
    const int64_t width = (int64_t(frame.xMax) - frame.xMin) / kTwips;
    const int64_t height = (int64_t(frame.yMax) - frame.yMin) / kTwips;
    if (width < 1 || height < 1 || width > kMaxOutputSide || height > kMaxOutputSide)
        Fail(kExitTooLarge, "a frame of " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
    m_info.width = int(width), m_info.height = int(height);
    m_info.rate88 = uint16_t(in.U16());
    m_info.headerFrames = int(in.U16());
    // The tags start right behind the rectangle, rate and frame count, and this is the part both
    // walks go through.
    m_body = rest.substr(in.At());
    m_origin[0] = frame.xMin, m_origin[1] = frame.yMin;
    // The frame count comes from the tags themselves, not from the header's number. Walking them
    // all also reports a truncated movie here, before Play draws anything.
    TagWalker walker(m_body);
    for (TagView tag; walker.Next(&tag);)
        if (tag.code == int(TagCode::ShowFrame))
            ++m_info.frames;
}

void Movie::Play(const std::set<int>& wanted, int width, int height,
                 const std::function<void(int, const Image&)>& shot) const
{
    // The size is checked even when no frame is wanted. The caps on each side come first and the
    // product is taken in 64 bits.
    if (width < 1 || height < 1 || width > kMaxOutputSide || height > kMaxOutputSide ||
        int64_t(width) * height > kMaxOutputPixels)
        Fail(kExitTooLarge, "an output of " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
    if (wanted.empty())
        return;
    Player player(m_info, width, height);
    player.SetOrigin(m_origin[0], m_origin[1]);
    TagWalker walker(m_body);
    int frame = 0;
    for (TagView tag; walker.Next(&tag);) {
        if (tag.code != int(TagCode::ShowFrame)) {
            player.Tag(tag);
            continue;
        }
        // ShowFrame closes a frame, so everything before the first one belongs to frame 0.
        // Pictures come in ascending order, and a wanted frame the movie never reaches gets no
        // call.
        if (wanted.count(frame))
            shot(frame, player.Draw());
        // Stops behind the highest wanted frame, so later tags are never decoded: with only frame
        // 2 wanted, the third ShowFrame returns. The set is not empty here, which makes rbegin
        // valid.
        if (++frame > *wanted.rbegin())
            return;
    }
}

} // namespace flipbook
