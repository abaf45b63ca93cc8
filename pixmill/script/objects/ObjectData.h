// Native data of script objects that knows its class. A script can call any method with
// any object as `this` (Crypto.prototype.release.call(System)), so a method takes an
// object's data only when its own class attached it; anything else reads as none.
#pragma once

#include "platform/jse/jse.h"

#include <memory>
#include <typeinfo>

namespace ObjectData {

// The class that attached the data, or null when it was not attached here.
const std::type_info* KindOf(const void* data);
void Remember(const void* data, const std::type_info& kind);
void Forget(const void* data);

// The object's data when it is a T attached with Attach, else null.
template <class T>
T* Get(jseContext cx, jseVariable object)
{
    void* data = object ? jseGetObjectData(cx, object) : nullptr;
    const std::type_info* kind = data ? KindOf(data) : nullptr;
    return kind && *kind == typeid(T) ? static_cast<T*>(data) : nullptr;
}

// Gives the object the data and the callbacks whose finaliser calls Release. False when the
// object cannot carry data; the data is then deleted.
template <class T>
bool Attach(jseContext cx, jseVariable object, std::unique_ptr<T> data, const jseObjectCallbacks* callbacks)
{
    Remember(data.get(), typeid(T));
    jseSetObjectData(cx, object, data.get());
    if (jseGetObjectData(cx, object) != data.get()) {
        Forget(data.get());
        return false;
    }
    jseSetObjectCallbacks(cx, object, callbacks);
    data.release();
    return true;
}

// The data of the running method's `this` when it is a T attached with Attach, else null.
template <class T>
T* OfThis(jseContext cx)
{
    jseVariable object = jseGetCurrentThisVariable(cx);
    return object ? Get<T>(cx, object) : nullptr;
}

// In a finaliser: takes the data back for freeing (null when it is not a T).
template <class T>
std::unique_ptr<T> Release(jseContext cx, jseVariable object)
{
    T* data = Get<T>(cx, object);
    if (data)
        Forget(data);
    return std::unique_ptr<T>(data);
}

} // namespace ObjectData
