// Pixels left to a fill (Raster::deferPixels) whose fill fails are zero, and every read of
// them reports the fill's code on the reading thread. A watch collects those reports while
// it lives, so the command runner can answer a command that read such pixels with the
// failure instead of a result made from zeros.
#pragma once

class PixelFillWatch {
public:
    // Starts with nothing seen; an enclosing watch on the thread keeps what it saw.
    PixelFillWatch();
    // Hands what this watch saw on to the enclosing one.
    ~PixelFillWatch();
    PixelFillWatch(const PixelFillWatch&) = delete;
    PixelFillWatch& operator=(const PixelFillWatch&) = delete;

    // The code of the first failed fill read on this thread since the watch began, else 0.
    int failure() const;

private:
    int m_outer;
};
