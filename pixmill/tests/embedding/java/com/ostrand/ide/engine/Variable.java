package com.ostrand.ide.engine;

/** A script variable as the engine describes it; media is a Media handle (0 for none). */
public class Variable {
    public final int kind;
    public final String name;
    public String value;
    public final boolean hasValue;
    public final long media;

    public Variable(int kind, String name, String value, boolean hasValue, long media) {
        this.kind = kind;
        this.name = name;
        this.value = value;
        this.hasValue = hasValue;
        this.media = media;
    }

    public String getName() {
        return name;
    }

    public String getValue() {
        return value;
    }
}
