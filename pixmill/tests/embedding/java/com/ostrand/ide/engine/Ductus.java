package com.ostrand.ide.engine;

/** The engine as the IDE drives it; an IDE overrides the two callbacks. */
public class Ductus {
    /** Asked before each statement with "source;line": 0 goes on, anything else stops. */
    public int scriptDebug(long context, String where) {
        return 0;
    }

    /** The script's print texts. */
    public void scriptPrint(String text) {
    }

    public native int initialize(String propertiesFolder);

    public native int startServer();

    public native int stopServer();

    public native String execute(String url);

    public native String getProperty(String key);

    public native void setProperty(String key, String value);

    public native int writeProperties();

    public native String pathToVFS(String nativePath, boolean executableOnly);

    public native String convertPath(String virtualPath);

    public native String getImageExtensions();

    public native String getParamXML();

    public native int getStackTraceDepth(long context);

    public native String[] getStackTrace(long context);

    public native Variable[] getLocalVariables(long context, int depth);

    public native Variable getVariable(long context, int depth, String path);

    public native int setVariable(long context, Variable variable, int depth);
}
