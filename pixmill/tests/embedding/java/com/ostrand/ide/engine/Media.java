package com.ostrand.ide.engine;

/** Images the IDE holds: a handle is the engine's, freed with free. */
public class Media {
    public static native int getWidth(long handle, int layer);

    public static native int getHeight(long handle, int layer);

    public static native boolean getInfo(long handle, Object info, int layer);

    public static native int getMediaType(long handle);

    public static native double getXResolution(long handle, int layer);

    public static native double getYResolution(long handle, int layer);

    public static native java.awt.Color getColor(long handle, int layer, int x, int y);

    public static native String getBlend(long handle, int layer);

    public static native int getOpacity(long handle, int layer);

    public static native boolean isVisible(long handle, int layer);

    public static native int getMediaData(long handle, int layer, int[] pixels);

    public static native int getMediaData(long handle, int layer, byte[] data);

    public static native long runScript(long handle, String commandLine);

    public static native int getLayerCount(long handle);

    public static native String getLayerName(long handle, int layer);

    public static native long getIcon(long handle, int layer, int width, int height);

    public static native boolean mediaDifferent(long a, long b);

    public static native boolean scriptObject(long handle);

    public static native int getChangeCount(long handle);

    public static native int getErrorCode(long handle);

    public static native String getErrorString(long handle);

    public static native String makeSourceString(long handle);

    public static native String extensionToFileType(String extension);

    public static native long clone(long handle);

    public static native void free(long handle);
}
