/*
 * Copies texts across the JNI boundary in both directions by way of UTF-16 units, so neither side
 * keeps a pointer into the other's string.
 */
#include "pixmill/server/embedding/java/JavaText.h"

#include "pixmill/foundation/TextConvert.h"

#include <cstdlib>

std::optional<std::wstring> JavaToWide(JNIEnv* env, jstring text)
{
    if (!text)
        return std::nullopt;
    const jsize length = env->GetStringLength(text);
    std::u16string units(static_cast<size_t>(length), u'\0');
    // The units are copied into our own buffer, so there is nothing to release to the JVM.
    if (length > 0)
        env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(units.data()));
    return CuUtf16ToWide(units);
}

jstring WideToJava(JNIEnv* env, const std::wstring& text)
{
    const std::u16string units = CuWideToUtf16(text);
    return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
}

jstring TakeEngineText(JNIEnv* env, wchar_t* text)
{
    if (!text)
        return nullptr;
    jstring made = nullptr;
    // The conversion can throw, so the engine text is freed on both ways out.
    try {
        made = WideToJava(env, text);
    } catch (...) {
        std::free(text);
        throw;
    }
    std::free(text);
    return made;
}

bool ClearJavaException(JNIEnv* env)
{
    if (!env->ExceptionCheck())
        return false;
    // Describing comes first, since nothing is left to print after the clear.
    env->ExceptionDescribe();
    env->ExceptionClear();
    return true;
}
