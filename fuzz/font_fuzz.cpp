// A font file as the fonts library opens it from the "fonts" mount: leading bytes choose the
// size, quality, weight, slant, underline and escapement, the rest is the file, put in a
// memory-backed file (/dev/shm) because FreeType and fontconfig open fonts by path. Its
// metrics are read, a line of characters is placed, measured, kerned and drawn into a line
// canvas of the size the metrics give (bounded). Every file opens or is refused; nothing
// crashes or writes outside the canvas.
#include "fuzz/FuzzInput.h"
#include "platform/fonts/FontFace.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The memory file of this process, removed when the process ends.
struct ShmFile {
    std::string path = "/dev/shm/velumi-font-fuzz-" + std::to_string(getpid()) + ".ttf";
    ~ShmFile() { std::remove(path.c_str()); }
};

bool PutFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    fonts::FontRequest request;
    request.height = 1 + input.Byte() % 96;
    request.quality = 3 + input.Byte() % 3;
    const uint8_t style = input.Byte();
    request.weight = style & 1 ? 700 : 400;
    request.italic = style & 2;
    request.underline = style & 4;
    request.strikeout = style & 8;
    request.escapement = style & 16 ? input.Byte() % 90 : 0;
    static const ShmFile file;
    const std::string& path = file.path;
    fuzz::Check(PutFile(path, input.Rest(), input.RestSize()), "the memory file is written");
    std::unique_ptr<fonts::FontFace> font;
    if (fonts::FontFace::OpenFile(path, request, font) != fonts::FontOpenResult::Opened)
        return 0;
    fuzz::Check(font != nullptr, "an opened font is handed out");
    const fonts::TextMetrics& metrics = font->Metrics();
    fuzz::Check(metrics.height == metrics.ascent + metrics.descent, "the height is ascent plus descent");
    const std::wstring text = L"AVWa.fij\u00e9\u4e2d\U0001F600";
    std::vector<uint32_t> glyphs(text.size());
    std::vector<int> advances(text.size());
    font->Place(text.c_str(), text.size(), glyphs.data(), advances.data());
    int width = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        int a = 0, c = 0;
        font->AbcWidths(text[i], a, c);
        if (i + 1 < text.size() && font->HasKerning())
            advances[i] += font->Kerning(text[i], text[i + 1]);
        width += std::clamp(advances[i], -4096, 4096);
    }
    constexpr int kSide = 512;
    const int canvasWidth = std::clamp(width, 1, kSide), canvasHeight = std::clamp(metrics.height, 1, kSide);
    std::vector<uint8_t> pixels(size_t(canvasWidth) * canvasHeight * 4 + 64, 0);
    fonts::LineCanvas canvas{pixels.data(), canvasWidth, canvasHeight, ptrdiff_t(canvasWidth) * 4, true};
    font->Draw(canvas, 0, 0, glyphs.data(), advances.data(), glyphs.size());
    for (size_t i = pixels.size() - 64; i < pixels.size(); ++i)
        fuzz::Check(pixels[i] == 0, "nothing is drawn past the canvas");
    return 0;
}
