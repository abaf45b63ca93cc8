// The IDE's stream over the virtual file system. A Java object's 32-bit "stream" field
// cannot hold an open stream, so it holds the stream's index in the table below.
#include "com_ostrand_pipe_PiffStrm.h"
#include "pixmill/Exports.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/server/embedding/java/JavaText.h"
#include "sdk/OxSDK_FileSys.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace {

constexpr jint kNoStream = 0;
constexpr jint kParameterMissing = 14;

struct StreamTable {
    // Held while a stream is written or closed, so a close on another thread cannot free
    // the stream under a write.
    std::mutex lock;
    std::map<jint, PiffHandle*> open; // guarded by lock
    jint last = 0;                    // guarded by lock
};

StreamTable& Streams()
{
    static auto* table = new StreamTable; // lives until the process ends
    return *table;
}

// The next free index from 1 on; a wrapped counter skips the indexes still open.
jint AddStream(StreamTable& table, PiffHandle* handle)
{
    do {
        table.last = table.last == INT32_MAX ? 1 : table.last + 1;
    } while (table.open.count(table.last));
    table.open.emplace(table.last, handle);
    return table.last;
}

jfieldID StreamField(JNIEnv* env, jobject self)
{
    LocalRef<jclass> type(env, env->GetObjectClass(self));
    jfieldID field = type ? env->GetFieldID(type.get(), "stream", "I") : nullptr;
    if (!field)
        env->ExceptionClear(); // a class without the field has no stream
    return field;
}

template <class T, class Body>
T QueryPath(JNIEnv* env, jstring path, T none, Body&& body)
{
    return Util::GuardValue<T>(none, [&]() -> T {
        const std::optional<std::wstring> text = JavaToWide(env, path);
        return text ? body(text->c_str()) : none;
    });
}

} // namespace

jint Java_com_ostrand_pipe_PiffStrm_Open(JNIEnv* env, jobject self, jstring path, jstring mode)
{
    jfieldID field = StreamField(env, self);
    if (!field)
        return kParameterMissing;
    // The object holds one stream: one it still holds is closed, not lost.
    if (env->GetIntField(self, field) != kNoStream)
        Java_com_ostrand_pipe_PiffStrm_Close(env, self);
    env->SetIntField(self, field, kNoStream);
    return Util::GuardErrorCode([&]() -> jint {
        const std::optional<std::wstring> name = JavaToWide(env, path);
        const std::optional<std::wstring> how = JavaToWide(env, mode);
        if (!name || !how)
            return kParameterMissing;
        PiffHandle* handle = nullptr;
        const ErrorCode status = VirtualFileSystem::open(&handle, name->c_str(), how->c_str());
        if (status != 0 || !handle)
            return status != 0 ? status : kParameterMissing;
        StreamTable& table = Streams();
        std::lock_guard hold(table.lock);
        env->SetIntField(self, field, AddStream(table, handle));
        return 0;
    });
}

jint Java_com_ostrand_pipe_PiffStrm_Write(JNIEnv* env, jobject self, jbyteArray data, jint itemSize, jint itemCount)
{
    jfieldID field = StreamField(env, self);
    if (!field || !data || itemSize <= 0 || itemCount < 0)
        return 0;
    const jint index = env->GetIntField(self, field);
    // Only whole items inside the array are written.
    const int64_t room = static_cast<int64_t>(env->GetArrayLength(data)) / itemSize;
    const auto items = static_cast<size_t>(std::min<int64_t>(itemCount, room));
    if (items == 0)
        return 0;
    return Util::GuardValue<jint>(0, [&]() -> jint {
        StreamTable& table = Streams();
        std::lock_guard hold(table.lock);
        const auto found = table.open.find(index);
        if (index == kNoStream || found == table.open.end())
            return 0;
        PiffHandle* handle = found->second;
        jbyte* bytes = env->GetByteArrayElements(data, nullptr);
        if (!bytes)
            return 0;
        size_t written = 0;
        try {
            handle->pushedBack = -1;
            written = handle->kind->write(bytes, static_cast<size_t>(itemSize), items, handle);
        } catch (...) {
            env->ReleaseByteArrayElements(data, bytes, JNI_ABORT);
            throw;
        }
        env->ReleaseByteArrayElements(data, bytes, JNI_ABORT); // nothing to copy back
        return static_cast<jint>(written);
    });
}

jint Java_com_ostrand_pipe_PiffStrm_Close(JNIEnv* env, jobject self)
{
    jfieldID field = StreamField(env, self);
    if (!field)
        return -1;
    const jint index = env->GetIntField(self, field);
    PiffHandle* handle = nullptr;
    {
        StreamTable& table = Streams();
        std::lock_guard hold(table.lock);
        const auto found = table.open.find(index);
        if (index == kNoStream || found == table.open.end())
            return -1;
        handle = found->second;
        table.open.erase(found);
    }
    env->SetIntField(self, field, kNoStream);
    return Util::GuardErrorCode([&]() -> jint { return VirtualFileSystem::close(handle); });
}

jboolean Java_com_ostrand_pipe_PiffStrm_Exists(JNIEnv* env, jclass, jstring path)
{
    return QueryPath<jboolean>(env, path, JNI_FALSE, [](const wchar_t* name) {
        return VirtualFileSystem::exists(name) ? JNI_TRUE : JNI_FALSE;
    });
}

jlong Java_com_ostrand_pipe_PiffStrm_ModDate(JNIEnv* env, jclass, jstring path)
{
    return QueryPath<jlong>(env, path, 0, [](const wchar_t* name) { return VirtualFileSystem::getModDate(name); });
}

jlong Java_com_ostrand_pipe_PiffStrm_AccDate(JNIEnv* env, jclass, jstring path)
{
    return QueryPath<jlong>(env, path, 0, [](const wchar_t* name) { return VirtualFileSystem::getAccDate(name); });
}

jlong Java_com_ostrand_pipe_PiffStrm_GetSize(JNIEnv* env, jclass, jstring path)
{
    return QueryPath<jlong>(env, path, -1, [](const wchar_t* name) { return VirtualFileSystem::getSize(name); });
}
