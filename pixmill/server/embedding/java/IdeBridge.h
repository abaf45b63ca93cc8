// The IDE object whose execute call runs on this thread, and the two methods the engine
// calls on it. It belongs to that thread and that call only: a script run elsewhere, or
// after execute returned, never reaches the Java object.
#pragma once

#include "platform/jse/jse.h"

#include <jni.h>

struct IdeBridge {
    JNIEnv* env = nullptr;
    jobject ide = nullptr; // the local reference execute received
    jmethodID scriptDebug = nullptr;
    jmethodID scriptPrint = nullptr;
};

// The bridge of this thread's running execute (empty outside one).
IdeBridge& CurrentIdeBridge();

// The process's debug hook and print callback while the IDE drives the engine.
jsebool IdeDebugCallback(jseContext cx);
void IdePrintCallback(const wchar_t* text);
