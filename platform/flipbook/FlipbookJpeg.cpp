// JPEG bitmaps through libjpeg-turbo, with its errors turned into MovieError and its
// declared size checked against the bitmap cap before any row is decoded.
#include "platform/flipbook/Flipbook.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace flipbook {

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void OnError(j_common_ptr info)
{
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

void Quiet(j_common_ptr, int) {}

// Decodes into image; false with the library's message on failure. No C++ object with a
// destructor lives across the jump.
bool Decode(const uint8_t* bytes, size_t size, Image* image, ErrorManager* errors, bool* tooLarge)
{
    jpeg_decompress_struct info;
    info.err = jpeg_std_error(&errors->base);
    errors->base.error_exit = OnError;
    errors->base.emit_message = Quiet;
    if (setjmp(errors->jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    if (info.image_width < 1 || info.image_height < 1 ||
        int64_t(info.image_width) * int64_t(info.image_height) > kMaxBitmapPixels) {
        *tooLarge = true;
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    image->width = int(info.output_width);
    image->height = int(info.output_height);
    image->rgba.resize(size_t(image->width) * size_t(image->height) * 4);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image->rgba.data() + size_t(info.output_scanline) * size_t(image->width) * 4;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

} // namespace

Image DecodeJpeg(const uint8_t* bytes, size_t size)
{
    Image image;
    ErrorManager errors{};
    bool tooLarge = false;
    if (size == 0)
        throw MovieError{kExitDamaged, "an empty JPEG bitmap"};
    if (!Decode(bytes, size, &image, &errors, &tooLarge)) {
        if (tooLarge)
            throw MovieError{kExitTooLarge, "a JPEG bitmap past the bitmap cap"};
        throw MovieError{kExitDamaged, std::string("JPEG bitmap: ") + errors.message};
    }
    return image;
}

} // namespace flipbook
