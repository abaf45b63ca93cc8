// The IDE's Ductus class: engine start, the request server, request runs with the IDE's
// callbacks, properties and paths.
#include "com_ostrand_ide_engine_Ductus.h"
#include "pixmill/Exports.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/server/InProcessRequest.h"
#include "pixmill/server/embedding/EmbeddingPaths.h"
#include "pixmill/server/embedding/HostPause.h"
#include "pixmill/server/embedding/java/JavaText.h"
#include "pixmill/server/requests/RequestScript.h"

#include <cwchar>

namespace {

// The IDE object whose execute call runs on this thread, and the two methods the engine
// calls on it. It belongs to that thread and that call only: a script run elsewhere, or
// after execute returned, never reaches the Java object.
struct IdeBridge {
    JNIEnv* env = nullptr;
    jobject ide = nullptr; // the local reference execute received
    jmethodID scriptDebug = nullptr;
    jmethodID scriptPrint = nullptr;
};

const wchar_t kPreludeSource[] = L"no filename";
const wchar_t kStoppedByIde[] = L"The debugger stopped the script";
constexpr int32_t kDefaultLogMask = 7;

thread_local IdeBridge tBridge;
// The IDE's scriptDebug stopped the run of this thread.
thread_local bool tStoppedByIde = false;

// Fills the bridge for one execute call and empties it when the call returns.
class BridgeScope {
public:
    BridgeScope(JNIEnv* env, jobject ide)
    {
        LocalRef<jclass> type(env, env->GetObjectClass(ide));
        jmethodID debug = type ? env->GetMethodID(type.get(), "scriptDebug", "(JLjava/lang/String;)I") : nullptr;
        if (!debug)
            env->ExceptionClear();
        jmethodID print = type ? env->GetMethodID(type.get(), "scriptPrint", "(Ljava/lang/String;)V") : nullptr;
        if (!print)
            env->ExceptionClear();
        tBridge = IdeBridge{env, ide, debug, print};
    }
    ~BridgeScope() { tBridge = IdeBridge{}; }
    BridgeScope(const BridgeScope&) = delete;
    BridgeScope& operator=(const BridgeScope&) = delete;
};

jstring Answer(JNIEnv* env, const std::wstring& path, int code, const std::wstring& error)
{
    wchar_t number[16];
    std::swprintf(number, 16, L"%d", static_cast<int>(static_cast<int16_t>(code)));
    return WideToJava(env, path + L";" + number + L";" + error);
}

// The process's debug hook while the IDE drives the engine.
jsebool IdeDebugCallback(jseContext cx)
{
    const IdeBridge& bridge = tBridge;
    if (!bridge.env || !bridge.scriptDebug)
        return 1;
    unsigned line = 0;
    const wchar_t* source = jseLocateSource(cx, &line);
    if (!source || std::wcscmp(source, kPreludeSource) == 0)
        return 1;
    JNIEnv* env = bridge.env;
    jint answer = 0;
    try {
        wchar_t number[16];
        std::swprintf(number, 16, L"%u", line);
        LocalRef<jstring> where(env, WideToJava(env, std::wstring(source) + L";" + number));
        if (!where) {
            ClearJavaException(env);
            return 1;
        }
        ClearJavaException(env);
        HostPause pause(cx); // the stack, variable and media methods accept this context now
        answer = env->CallIntMethod(bridge.ide, bridge.scriptDebug, static_cast<jlong>(reinterpret_cast<intptr_t>(cx)),
                                    where.get());
        if (ClearJavaException(env))
            answer = 0; // a throwing IDE lets the script go on
    } catch (...) {
        return 1;
    }
    if (answer != 0)
        tStoppedByIde = true;
    return answer == 0;
}

void IdePrintCallback(const wchar_t* text)
{
    const IdeBridge& bridge = tBridge;
    if (!bridge.env || !bridge.scriptPrint || !text)
        return;
    JNIEnv* env = bridge.env;
    try {
        LocalRef<jstring> shown(env, WideToJava(env, text));
        ClearJavaException(env);
        if (!shown)
            return;
        env->CallVoidMethod(bridge.ide, bridge.scriptPrint, shown.get());
        ClearJavaException(env);
    } catch (...) { // the print is lost, the script goes on
    }
}

} // namespace

jint Java_com_ostrand_ide_engine_Ductus_initialize(JNIEnv* env, jobject, jstring propertiesFolder)
{
    return Util::GuardValue<jint>(-1, [&]() -> jint {
        SetProcessDebugHook(IdeDebugCallback);
        const std::wstring folder = JavaToWide(env, propertiesFolder).value_or(L"default");
        if (Initialize(folder.c_str()) != 0)
            return -1;
        // The IDE shows the engine's log from its standard error, without line headers.
        const CountedPtr<Log::Logger> previous = Log::GetGlobalLogger();
        auto logger = MakeCounted<Log::Logger>(L"stderr");
        logger->SetMask(previous ? previous->GetMask() : kDefaultLogMask);
        logger->SetHeader(false);
        Log::SetGlobalLogger(logger);
        return 0;
    });
}

jint Java_com_ostrand_ide_engine_Ductus_startServer(JNIEnv*, jobject) { return LaunchServer(); }

jint Java_com_ostrand_ide_engine_Ductus_stopServer(JNIEnv*, jobject)
{
    StopServer();
    return 0;
}

jstring Java_com_ostrand_ide_engine_Ductus_execute(JNIEnv* env, jobject self, jstring url)
{
    std::wstring path;
    std::wstring error;
    int code = -1;
    try {
        if (InsideHostCallback()) // the IDE's callback asked for a run of its own
            return Answer(env, L"", -1, L"execute cannot run a request from inside the debug callback");
        BridgeScope bridge(env, self);
        SetProcessPrintCallback(IdePrintCallback);
        const std::optional<std::wstring> request = JavaToWide(env, url);
        if (!request)
            return WideToJava(env, L"");
        Log::Debug(L"Executing %ls", request->c_str());
        tStoppedByIde = false;
        code = ExecuteVRLInProcess(request->c_str(), path, error, false);
        if (tStoppedByIde) { // a stopped script failed, whatever it left behind
            code = -1;
            path.clear();
            if (error.empty())
                error = kStoppedByIde;
        }
    } catch (...) {
        code = -1;
    }
    if (env->ExceptionCheck())
        return nullptr;
    return Util::GuardValue<jstring>(nullptr, [&] { return Answer(env, path, code, error); });
}

jstring Java_com_ostrand_ide_engine_Ductus_getProperty(JNIEnv* env, jobject, jstring key)
{
    return Util::GuardValue<jstring>(nullptr, [&]() -> jstring {
        const std::optional<std::wstring> name = JavaToWide(env, key);
        jstring value = name ? TakeEngineText(env, GetProperty(name->c_str())) : nullptr;
        return value || env->ExceptionCheck() ? value : WideToJava(env, L"");
    });
}

void Java_com_ostrand_ide_engine_Ductus_setProperty(JNIEnv* env, jobject, jstring key, jstring value)
{
    Util::GuardValue(0, [&] {
        const std::optional<std::wstring> name = JavaToWide(env, key);
        const std::optional<std::wstring> text = JavaToWide(env, value);
        if (name)
            SetProperty(name->c_str(), text ? text->c_str() : nullptr);
        return 0;
    });
}

jint Java_com_ostrand_ide_engine_Ductus_writeProperties(JNIEnv*, jobject) { return WriteProperties() == 0 ? 0 : -1; }

jstring Java_com_ostrand_ide_engine_Ductus_pathToVFS(JNIEnv* env, jobject, jstring nativePath, jboolean executableOnly)
{
    return Util::GuardValue<jstring>(nullptr, [&]() -> jstring {
        const std::optional<std::wstring> path = JavaToWide(env, nativePath);
        return path ? TakeEngineText(env, ConvertFullPathToVirtual(path->c_str(), executableOnly ? 1 : 0)) : nullptr;
    });
}

jstring Java_com_ostrand_ide_engine_Ductus_convertPath(JNIEnv* env, jobject, jstring virtualPath)
{
    return Util::GuardValue<jstring>(nullptr, [&]() -> jstring {
        const std::optional<std::wstring> path = JavaToWide(env, virtualPath);
        return WideToJava(env, path ? NativeWritePath(*path) : std::wstring());
    });
}

jstring Java_com_ostrand_ide_engine_Ductus_getImageExtensions(JNIEnv* env, jobject)
{
    return Util::GuardValue<jstring>(nullptr, [&] { return TakeEngineText(env, GetImageExtensions()); });
}

jstring Java_com_ostrand_ide_engine_Ductus_getParamXML(JNIEnv* env, jobject)
{
    return Util::GuardValue<jstring>(nullptr, [&] { return TakeEngineText(env, GetFunctionHelpXML()); });
}
