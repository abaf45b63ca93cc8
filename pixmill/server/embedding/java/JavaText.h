// What every Java native method of the engine needs at the JNI boundary: texts between
// Java's UTF-16 and wide characters, exceptions raised by calls into Java, and local
// references released when a scope ends.
#pragma once

#include <jni.h>

#include <optional>
#include <string>

// The text of a Java string, surrogate pairs joined; nullopt for null.
std::optional<std::wstring> JavaToWide(JNIEnv* env, jstring text);
// A new Java string, characters beyond U+FFFF split into pairs; null (with Java's
// exception pending) when the JVM has no room.
jstring WideToJava(JNIEnv* env, const std::wstring& text);
// A handed-out engine text as a Java string, the engine text freed; null for null.
jstring TakeEngineText(JNIEnv* env, wchar_t* text);

// After a call into Java: describes and clears an exception it raised; true when there
// was one.
bool ClearJavaException(JNIEnv* env);

// A local reference deleted when the scope ends, so loops and callbacks leave none behind.
template <class Ref>
class LocalRef {
public:
    LocalRef(JNIEnv* env, Ref ref) : env_(env), ref_(ref) {}
    ~LocalRef()
    {
        if (ref_)
            env_->DeleteLocalRef(ref_);
    }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    Ref get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }
    // Hands the reference to the caller (a method's answer).
    Ref release()
    {
        Ref ref = ref_;
        ref_ = nullptr;
        return ref;
    }

private:
    JNIEnv* env_;
    Ref ref_;
};
