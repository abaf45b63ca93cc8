// The IDE's view of a script paused in scriptDebug: its stack and its variables. The
// engine context is accepted only while its script is paused on the calling thread.
#include "com_ostrand_ide_engine_Ductus.h"
#include "pixmill/Exports.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/server/embedding/HostPause.h"
#include "pixmill/server/embedding/MediaHandles.h"
#include "pixmill/server/embedding/ScriptValues.h"
#include "pixmill/server/embedding/StackFrames.h"
#include "pixmill/server/embedding/java/JavaText.h"

#include <cwchar>
#include <memory>
#include <vector>

namespace {

// Compared with a frame's source so that the placeholder is not printed as a path.
const wchar_t kNoSource[] = L"no filename";

// Java holds the context as a plain number. The callers test the answer for null before they touch
// the engine.
jseContext ContextOf(jlong context) { return PausedContext(reinterpret_cast<void*>(static_cast<intptr_t>(context))); }

// "function(values);source;line", the source relative to the scripts folder when it lies
// in it.
std::wstring TraceLine(const FrameRecord& frame, const std::wstring& scripts)
{
    if (frame.global)
        return L"global";
    std::wstring line = frame.function + L"(" + frame.arguments + L");";
    std::wstring source;
    if (frame.source.compare(0, scripts.size(), scripts) == 0) {
        source = frame.source.substr(scripts.size());
        // A folder named without its closing slash leaves one in front of the name.
        if (!source.empty() && source[0] == L'/' && (scripts.empty() || scripts.back() != L'/'))
            source.erase(0, 1);
    } else if (frame.source != kNoSource) {
        source = frame.source;
    }
    // Without a source the line number is left out too, and the entry ends after its first
    // semicolon, as in f(3);
    if (!source.empty()) {
        wchar_t number[16];
        std::swprintf(number, 16, L"%u", static_cast<unsigned>(frame.line));
        line += source + L";" + number;
    }
    return line;
}

// The property's text is copied before it is freed; a null text gives an empty folder.
std::wstring ScriptsFolder()
{
    wchar_t* text = GetProperty(L"paths.ScriptsPath");
    std::wstring folder = text ? text : L"";
    GlobalFree(text);
    return folder;
}

// A new Variable (its media handle now the Java side's); null when the class is missing.
jobject NewJavaVariable(JNIEnv* env, jstring name, ScriptValueDescription& description)
{
    LocalRef<jclass> type(env, env->FindClass("com/ostrand/ide/engine/Variable"));
    // The signature must match the Java constructor: kind, name, value text, whether the value can
    // be set, and the media handle as a long.
    jmethodID make =
        type ? env->GetMethodID(type.get(), "<init>", "(ILjava/lang/String;Ljava/lang/String;ZJ)V") : nullptr;
    // A failed lookup leaves a Java exception pending. It is cleared so that the IDE gets null
    // instead of a throw.
    if (!make) {
        env->ExceptionClear();
        return nullptr;
    }
    // This is the plain text and not the quoted form of ShownValue, so a string read by the IDE
    // can go back through setVariable without gaining quotes.
    LocalRef<jstring> value(env, WideToJava(env, description.valueText));
    if (!value)
        return nullptr;
    jobject made = env->NewObject(type.get(), make, description.kind, name, value.get(),
                                  description.hasValue ? JNI_TRUE : JNI_FALSE,
                                  static_cast<jlong>(reinterpret_cast<intptr_t>(description.mediaHandle)));
    // The handle changes owner only once the Java object exists. If the constructor fails, the
    // description still owns it and its destructor deals with it.
    if (made)
        description.mediaHandle = nullptr; // freed with Media.free from now on
    return made;
}

// Calls a String getter without parameters. A missing method, a getter that throws and one that
// returns null all give nullopt.
std::optional<std::wstring> CallTextMethod(JNIEnv* env, jobject object, const char* name)
{
    LocalRef<jclass> type(env, env->GetObjectClass(object));
    jmethodID method = type ? env->GetMethodID(type.get(), name, "()Ljava/lang/String;") : nullptr;
    if (!method) {
        env->ExceptionClear();
        return std::nullopt;
    }
    LocalRef<jstring> text(env, static_cast<jstring>(env->CallObjectMethod(object, method)));
    // The exception has to be cleared before the text is read, because most JNI calls are not
    // allowed while one is pending.
    if (ClearJavaException(env))
        return std::nullopt;
    return JavaToWide(env, text.get());
}

} // namespace

jint Java_com_ostrand_ide_engine_Ductus_getStackTraceDepth(JNIEnv*, jobject, jlong context)
{
    return GetStackFrameDepth(reinterpret_cast<void*>(static_cast<intptr_t>(context)));
}

jobjectArray Java_com_ostrand_ide_engine_Ductus_getStackTrace(JNIEnv* env, jobject, jlong context)
{
    return Util::GuardValue<jobjectArray>(nullptr, [&]() -> jobjectArray {
        jseContext cx = ContextOf(context);
        if (!cx)
            return nullptr;
        // Only the value bit is set, so the trace shows arguments without names or kinds, and
        // numbers are not asked for in hexadecimal.
        const std::vector<FrameRecord> frames = CollectFrames(cx, kArgumentValues);
        // No frames gives null rather than an empty array, the same answer as for a context that
        // is not accepted.
        if (frames.empty())
            return nullptr;
        const std::wstring scripts = ScriptsFolder();
        LocalRef<jclass> type(env, env->FindClass("java/lang/String"));
        if (!type)
            return nullptr;
        LocalRef<jobjectArray> trace(env, env->NewObjectArray(static_cast<jsize>(frames.size()), type.get(), nullptr));
        if (!trace)
            return nullptr;
        for (size_t i = 0; i < frames.size(); ++i) {
            // CollectFrames lists the innermost frame first and Java gets the outermost first: of
            // three frames, entry 0 is frames[2]. An index into this array is therefore not a
            // depth.
            LocalRef<jstring> line(env, WideToJava(env, TraceLine(frames[frames.size() - 1 - i], scripts)));
            if (!line)
                return nullptr; // out of room: Java's exception says so
            env->SetObjectArrayElement(trace.get(), static_cast<jsize>(i), line.get());
        }
        return trace.release();
    });
}

jobjectArray Java_com_ostrand_ide_engine_Ductus_getLocalVariables(JNIEnv* env, jobject, jlong context, jint depth)
{
    return Util::GuardValue<jobjectArray>(nullptr, [&]() -> jobjectArray {
        jseContext cx = ContextOf(context);
        // Depths below -1 are turned away before the cast to unsigned, which would make huge
        // depths of them.
        if (!cx || depth < -1)
            return nullptr;
        // -1: the globals, as the engine fills them for the innermost frame.
        StackInfoHolder frame(cx, depth == -1 ? 0 : static_cast<uint32_t>(depth));
        if (!frame.filled())
            return nullptr;
        jseVariable object = depth == -1 ? frame.info().globalVariables : frame.info().variableObject;
        // A description can be neither copied nor moved, so it is held by pointer to let the
        // vector grow.
        struct Member {
            std::wstring name;
            std::unique_ptr<ScriptValueDescription> value;
        };
        // The members are gathered before a Java object is made, so the array can be created at
        // its final size.
        std::vector<Member> members;
        try {
            jseVariable member = nullptr;
            const wchar_t* name = nullptr;
            // Passing the last member back moves the walk on, and null starts it. These members
            // are not destroyed here, unlike a variable found by FindScriptVariable.
            while (object && (member = jseGetNextMemberEx(cx, object, member, &name)) != nullptr) {
                if (!name)
                    continue;
                auto value = std::make_unique<ScriptValueDescription>();
                DescribeScriptValue(*value, cx, member, false);
                members.push_back({name, std::move(value)});
            }
        } catch (...) {
            Log::Debug(L"getLocalVariables exception!"); // what was listed is handed out
        }
        if (members.empty())
            return nullptr;
        LocalRef<jclass> type(env, env->FindClass("com/ostrand/ide/engine/Variable"));
        if (!type) {
            env->ExceptionClear();
            return nullptr;
        }
        LocalRef<jobjectArray> list(env, env->NewObjectArray(static_cast<jsize>(members.size()), type.get(), nullptr));
        if (!list)
            return nullptr;
        for (size_t i = 0; i < members.size(); ++i) {
            LocalRef<jstring> name(env, WideToJava(env, members[i].name));
            if (!name)
                return nullptr;
            LocalRef<jobject> variable(env, NewJavaVariable(env, name.get(), *members[i].value));
            if (!variable)
                return nullptr;
            env->SetObjectArrayElement(list.get(), static_cast<jsize>(i), variable.get());
        }
        return list.release();
    });
}

jobject Java_com_ostrand_ide_engine_Ductus_getVariable(JNIEnv* env, jobject, jlong context, jint depth, jstring path)
{
    return Util::GuardValue<jobject>(nullptr, [&]() -> jobject {
        jseContext cx = ContextOf(context);
        const std::optional<std::wstring> dotted = JavaToWide(env, path);
        // The -1 of getLocalVariables is not accepted here; FindScriptVariable turns to the
        // globals by itself when the frame's scope lacks the first name.
        if (!cx || !dotted || depth < 0)
            return nullptr;
        jseVariable found = FindScriptVariable(cx, static_cast<uint32_t>(depth), dotted->c_str());
        if (!found)
            return nullptr;
        ScriptValueDescription value;
        DescribeScriptValue(value, cx, found, false);
        // The Java object is named with the whole dotted path, so setVariable can find the same
        // member again from getName.
        jobject variable = NewJavaVariable(env, path, value);
        jseDestroyVariable(cx, found);
        return variable;
    });
}

jint Java_com_ostrand_ide_engine_Ductus_setVariable(JNIEnv* env, jobject, jlong context, jobject variable, jint depth)
{
    // The answer is 0 when the value was set and -1 for every other outcome, an exception
    // included.
    return Util::GuardValue<jint>(-1, [&]() -> jint {
        jseContext cx = ContextOf(context);
        if (!cx || !variable || depth < 0)
            return -1;
        const std::optional<std::wstring> name = CallTextMethod(env, variable, "getName");
        if (!name)
            return -1;
        jseVariable found = FindScriptVariable(cx, static_cast<uint32_t>(depth), name->c_str());
        if (!found)
            return -1;
        jint result = -1;
        const jseDataType type = jseGetType(cx, found);
        // The type tested is that of the engine's variable and not the kind stored in the Java
        // object, as the script may have changed it since. Other types are refused before getValue
        // is called.
        if (type == jseTypeBoolean || type == jseTypeString || type == jseTypeNumber) {
            if (const std::optional<std::wstring> value = CallTextMethod(env, variable, "getValue")) {
                result = SetScriptValueFromText(cx, found, value->c_str()) ? 0 : -1;
            }
        }
        jseDestroyVariable(cx, found);
        return result;
    });
}
