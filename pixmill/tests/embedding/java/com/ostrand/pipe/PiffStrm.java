package com.ostrand.pipe;

/** A stream over a virtual file of the engine; stream names the engine's open stream (0: none). */
public class PiffStrm {
    public int stream;

    public native int Open(String path, String mode);

    public native int Write(byte[] data, int itemSize, int itemCount);

    public native int Close();

    public static native boolean Exists(String path);

    public static native long ModDate(String path);

    public static native long AccDate(String path);

    public static native long GetSize(String path);
}
