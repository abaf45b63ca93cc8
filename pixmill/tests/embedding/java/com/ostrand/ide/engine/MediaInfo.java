package com.ostrand.ide.engine;

/** What Media.getInfo fills. */
public class MediaInfo {
    public int rasterType;
    public int height;
    public int width;
    public int rowBytes;
    public int bitsPerPixel;
    public int colorTableSize;
}
