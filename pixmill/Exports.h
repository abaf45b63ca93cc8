// What libpixmill.so exports: the functions that programs call to start, drive and stop
// the engine. Everything else in the library is hidden, so a plug-in's own function
// never resolves to an engine function of the same name; plug-ins reach the engine only
// through the host object handed to their entry point.
//
// An exported function is declared here, one a line, starting with PIXMILL_EXPORT, and
// its definition includes this header. The build reads these lines to make the
// library's export list, and a check compares the library's dynamic symbols with them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pixmill/EmbeddingRecords.h"

#ifdef __cplusplus
#define PIXMILL_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define PIXMILL_EXPORT extern __attribute__((visibility("default")))
#endif

// Engine start-up and teardown, single requests, the server, the command-line runner
// and the embedding interface join this list as they are built.

// Names the process to the device plug-ins before the engine starts: its name and its kind
// (1 server, 2 command-line script runner). The name is copied.
PIXMILL_EXPORT void OxSDK_SetApplicationName(const wchar_t* name, int flags);

// What a lifecycle export answers when it failed (0 is success); the failure is logged.
enum { kEngineStartFailed = 0xffff };

// The server's options: the worker command prefix (-P) and the execution-thread priority
// list (-T), UTF-8, either null. The prefix must stay valid while the server runs.
struct RenderhostOptions {
    const char* workerCommandPrefix;
    const char* executionThreadPriorities;
};

// The lifecycle exports below each run the start or stop list of their process kind
// (pixmill/server/ProcessStart.cpp).

// Engine start for the server: properties (a folder or "default"), devices, logging,
// mounts, then the request server layer. 0, or kEngineStartFailed after a severe log line.
PIXMILL_EXPORT int InitializeRenderhost(const wchar_t* propertiesPath, const struct RenderhostOptions* options);
// Engine start for the command-line runner, then the pipeline, the script libraries and
// the request server layer (cached-result functions of scripts).
// propsCallback is a Props::PropsInitCallback* told the property-loading phases, or null.
PIXMILL_EXPORT int InitializeScriv(const wchar_t* propertiesPath, void* propsCallback);
// The build's recording host: starts the command-line runner without its devices, loads
// each device of the folder alone, notes what it registers and writes the folder's device
// manifest, then stops. 0, or 1 when the engine does not start or the file is not written.
PIXMILL_EXPORT int WriteDeviceManifest(const wchar_t* devicesFolder);
// Engine teardown after either start; the two names are one function.
PIXMILL_EXPORT void DisposeRenderhost(void);
PIXMILL_EXPORT void DisposeScriv(void);
// Every property on standard output (secrets masked).
PIXMILL_EXPORT void PrintPropertiesList(void);
// The mounted file systems on standard output.
PIXMILL_EXPORT void PrintVFSList(void);
// Runs one request URL in this process without server or workers (an existing shared
// result answers without running the script): 0 when it produced a result, 0xffff when
// it failed or answered with an error. The result path goes into the caller's buffer of
// resultPathLength wide characters, cut to one less and always terminated.
PIXMILL_EXPORT int ProcessVRL(const wchar_t* url, wchar_t* resultPath, size_t resultPathLength);
// ProcessVRL that also hands out the error text (cut and terminated the same way; empty
// after a result), which ProcessVRL drops. Either buffer may be null.
PIXMILL_EXPORT int ProcessVRLWithError(const wchar_t* url, wchar_t* resultPath, size_t resultPathLength,
                                       wchar_t* errorText, size_t errorTextLength);
// A worker process's whole life (the Workcell program): connects to the server at host and
// port (UTF-8), asks for its properties (askProperties nonzero), serves requests of the
// priority until "Stop" and returns; noRestart nonzero asks the server not to replace it.
// logFile (UTF-8, may be null) and logLevel set its logger until the server's properties
// configure logging.
PIXMILL_EXPORT void SubProcessExecute(const char* logFile, int logLevel, const char* host, unsigned int port,
                                      int askProperties, int priority, int noRestart);
// The command-line script runner on UTF-8 arguments (argv[0] the program, argv[1]
// "-scriv"): 0 success, 1 failure or usage shown, 2 when the script's run failed. The
// process is expected to end when it returns: the script engine is left to that end.
PIXMILL_EXPORT int RenderhostScrivMain(int argc, char** argv);

// The request server, after InitializeRenderhost: runs on the calling thread until
// StopServer, then answers 0. A server that cannot start (the listener cannot bind, no
// property store) answers kEngineStartFailed after a severe log line; ServerLaunchError
// gives the text.
PIXMILL_EXPORT int LaunchServer(void);
// A listener and workers that serve the server at host (global.SlaveWorkerSecret must be
// set); answers like LaunchServer.
PIXMILL_EXPORT int LaunchSlave(const wchar_t* host);
// Stops a running server from any thread; returns once its queues have drained (at most
// 180 seconds).
PIXMILL_EXPORT void StopServer(void);
// The text of the last failed launch, cut to length - 1 characters and terminated; its
// full length in characters (0 when no launch failed).
PIXMILL_EXPORT int ServerLaunchError(wchar_t* buffer, int length);

// What a server tells its host once it serves: the address it listens on ("0.0.0.0" for
// every interface), its port, its Workcell count and its log file (the configured
// paths.LogFilePath; empty when it logs nowhere). Valid during the call only.
struct RenderhostReadyInfo {
    const wchar_t* address;
    int port;
    int workers;
    const wchar_t* logPath;
};
typedef void (*RenderhostReadyHandler)(const struct RenderhostReadyInfo* info, void* context);
// The handler LaunchServer calls on its own thread once the listener is bound and the
// workers are launched, just before it accepts the first connection; null removes it.
PIXMILL_EXPORT void SetServerReadyHandler(RenderhostReadyHandler handler, void* context);
// Kills the process group of every worker the server started, at once, and gives the
// clients of their requests a few seconds to be answered ("Request cancelled: the server
// is stopping."): the host's way out when a stop takes too long.
PIXMILL_EXPORT void KillServerWorkers(void);

// The embedding interface: a debugger host runs request scripts in its own process, steps
// through them, reads and changes their variables and shows their images
// (pixmill/server/embedding). Unless said otherwise an answer of 0xffff is a refusal. Texts
// and records handed out are zeroed allocations the caller frees with GlobalFree.
// Handles are checked: a MediaHandle that Free released or that was never made acts as
// null; a borrowed one, and an engine context or variable, is read only during the host
// callback on the thread it was called on.

// Frees what the interface handed out (texts, arrays); null for a ported host's calls.
PIXMILL_EXPORT void* GlobalFree(void* memory);

// Starts the engine for scripts run in this process (properties folder or "default");
// names the process as a script runner (kind 2) when the host has not named it. 0, or
// 0xffff; a second call answers 0 and starts nothing.
PIXMILL_EXPORT uint16_t Initialize(const wchar_t* propertiesPath);
// The function asked before every statement of the runs from now on; null switches it off.
PIXMILL_EXPORT int32_t SetCallback(HostDebugFunction function, void* data);
// Runs a request URL on the calling thread: the request's result code (0xffff on failure)
// with the result path and the error text handed out (empty texts when there are none).
// From the first call on, every script run of the process is debug-hooked.
PIXMILL_EXPORT uint16_t ExecuteVRL(const wchar_t* url, wchar_t** resultPath, wchar_t** errorText);

// Stack and variables of the paused script (the engine context of the host callback).
PIXMILL_EXPORT int32_t GetStackFrameDepth(void* engineContext);
// flags: 0x1 argument kinds, 0x2 parameter names, 0x4 values, 0x8 hexadecimal numbers.
// Outermost frame first.
PIXMILL_EXPORT int32_t GetStackFrames(void* engineContext, uint32_t flags, StackFrameInfo** frames);
// The members of variable, or (null) the locals of frame depth, or with flag 0x1 its
// globals that filter keeps; 0x8 hexadecimal numbers.
PIXMILL_EXPORT int32_t GetVariables(void* engineContext, uint64_t variable, uint32_t flags, uint32_t depth,
                                    VariableInfo** variables, VariableFilter filter, void* data);
PIXMILL_EXPORT int SetVariable(void* engineContext, uint64_t variable, const wchar_t* value);
// 1 with the value described in result; flag 0x2 evaluates only into an empty record.
PIXMILL_EXPORT int32_t EvaluateExpression(void* engineContext, const wchar_t* expression, uint32_t flags,
                                          VariableInfo* result);
// Saves each Media variable of frame depth that changed since the last call as
// base + name + ".jpg"; answers the stack depth (0 when not paused).
PIXMILL_EXPORT int32_t ConvertMediaToFiles(void* engineContext, uint32_t depth, const wchar_t* basePath,
                                           MediaFileEntry** list);
PIXMILL_EXPORT void FreeMediaList(MediaFileEntry** list);

// Media handles. changeCount -1 hands the object over to the handle.
PIXMILL_EXPORT MediaHandle* CreatePipeComObject(void* pipeObject, int32_t changeCount);
PIXMILL_EXPORT MediaHandle* Clone(MediaHandle* handle);
PIXMILL_EXPORT void Free(MediaHandle* handle);
PIXMILL_EXPORT void CollapseToIndex(MediaHandle* handle, int32_t layer, int32_t frame);
// Runs one pipe command line on the handle's object (a null handle gets a new one);
// always 0: the outcome is GetErrorCode and GetErrorString.
PIXMILL_EXPORT uint16_t RunScript(MediaHandle** handle, const wchar_t* commandLine);
PIXMILL_EXPORT int IsMediaDifferent(MediaHandle* a, MediaHandle* b);
PIXMILL_EXPORT int IsOwnedByScript(MediaHandle* handle);
PIXMILL_EXPORT int32_t GetChangeCount(MediaHandle* handle);
PIXMILL_EXPORT int32_t GetErrorCode(MediaHandle* handle);
PIXMILL_EXPORT wchar_t* GetErrorString(MediaHandle* handle);
// "source=0x..." naming the handle's object in a command line for RunScript.
PIXMILL_EXPORT wchar_t* MakeSourceString(MediaHandle* handle);

// Media inspection: layer -1 picks by frame (1 to the track's count).
PIXMILL_EXPORT int32_t GetRasterInfo(MediaHandle* handle, int32_t layer, int32_t frame, IdeRasterInfo* info);
PIXMILL_EXPORT uint16_t GetLayerInfo(MediaHandle* handle, int32_t layer, IdeLayerInfo* info);
// Always 0xffff; the record tells the outcome.
PIXMILL_EXPORT uint16_t GetFrameInfo(MediaHandle* handle, int32_t frame, IdeFrameInfo* info);
PIXMILL_EXPORT uint16_t GetColor(MediaHandle* handle, int32_t layer, int32_t frame, int32_t x, int32_t y, int32_t* red,
                                 int32_t* green, int32_t* blue, int32_t* alpha);
// Rows top to bottom: Pal-8 and Gray-8 as stored (rows padded to 4), others as BGRA bytes.
PIXMILL_EXPORT uint16_t GetMediaData(MediaHandle* handle, int32_t layer, int32_t frame, void* buffer);
PIXMILL_EXPORT uint16_t GetPaletteData(MediaHandle* handle, int32_t layer, int32_t frame, uint32_t* colours);
// The id of the first format that lists the extension (".jpg"); empty when none.
PIXMILL_EXPORT wchar_t* ConvertExtensionToFileType(const wchar_t* extension);

// Properties, paths and documentation.
PIXMILL_EXPORT wchar_t* GetProperty(const wchar_t* key);
PIXMILL_EXPORT int32_t SetProperty(const wchar_t* key, const wchar_t* value);
PIXMILL_EXPORT uint16_t WriteProperties(void);
PIXMILL_EXPORT wchar_t* ConvertVirtualToFullPath(const wchar_t* virtualPath);
PIXMILL_EXPORT wchar_t* ConvertFullPathToVirtual(const wchar_t* nativePath, int executableOnly);
// The readable extensions joined with ","; the two names are one function.
PIXMILL_EXPORT wchar_t* GetImageExtensions(void);
PIXMILL_EXPORT wchar_t* GetExtensions(void);
// The pipe commands' XML documentation, or null.
PIXMILL_EXPORT wchar_t* GetFunctionHelpXML(void);

// The Java IDE's native methods (pixmill/server/embedding/java), under JNI's names for the
// IDE's classes com/ostrand/pipe/PiffStrm, com/ostrand/ide/engine/Media and
// com/ostrand/ide/engine/Ductus. Their types are JNI's, so only the sources built with
// PIXMILL_JAVA_EXPORTS (which see <jni.h>) declare them; nothing links the JVM. They are
// the C exports above for a Java caller: handles and engine contexts travel as longs and
// are checked as those exports check them; an unknown one gets the method's "none"
// answer (-1, null, false or 0).
#ifdef PIXMILL_JAVA_EXPORTS
#include <jni.h>

// A stream over the virtual file system; the object's int field "stream" names an open
// stream of the library (from 1; 0 none).
PIXMILL_EXPORT jint Java_com_ostrand_pipe_PiffStrm_Open(JNIEnv*, jobject, jstring, jstring);
PIXMILL_EXPORT jint Java_com_ostrand_pipe_PiffStrm_Write(JNIEnv*, jobject, jbyteArray, jint, jint);
PIXMILL_EXPORT jint Java_com_ostrand_pipe_PiffStrm_Close(JNIEnv*, jobject);
PIXMILL_EXPORT jboolean Java_com_ostrand_pipe_PiffStrm_Exists(JNIEnv*, jclass, jstring);
PIXMILL_EXPORT jlong Java_com_ostrand_pipe_PiffStrm_ModDate(JNIEnv*, jclass, jstring);
PIXMILL_EXPORT jlong Java_com_ostrand_pipe_PiffStrm_AccDate(JNIEnv*, jclass, jstring);
PIXMILL_EXPORT jlong Java_com_ostrand_pipe_PiffStrm_GetSize(JNIEnv*, jclass, jstring);
// Media handles as longs; the layer picks 0 to a media's layer count - 1, layer 0 of any
// other object.
PIXMILL_EXPORT jint Java_com_ostrand_ide_engine_Media_getWidth(JNIEnv*, jclass, jlong, jint);
PIXMILL_EXPORT jint Java_com_ostrand_ide_engine_Media_getHeight(JNIEnv*, jclass, jlong, jint);
PIXMILL_EXPORT jboolean Java_com_ostrand_ide_engine_Media_getInfo(JNIEnv*, jclass, jlong, jobject, jint);
PIXMILL_EXPORT jint Java_com_ostrand_ide_engine_Media_getMediaType(JNIEnv*, jclass, jlong);
PIXMILL_EXPORT jdouble Java_com_ostrand_ide_engine_Media_getXResolution(JNIEnv*, jclass, jlong, jint);
PIXMILL_EXPORT jdouble Java_com_ostrand_ide_engine_Media_getYResolution(JNIEnv*, jclass, jlong, jint);
PIXMILL_EXPORT jobject Java_com_ostrand_ide_engine_Media_getColor(JNIEnv*, jclass, jlong, jint, jint, jint);
PIXMILL_EXPORT jstring Java_com_ostrand_ide_engine_Media_getBlend(JNIEnv*, jclass, jlong, jint);
PIXMILL_EXPORT jint Java_com_ostrand_ide_engine_Media_getOpacity(JNIEnv*, jclass, jlong, jint);
PIXMILL_EXPORT jboolean Java_com_ostrand_ide_engine_Media_isVisible(JNIEnv*, jclass, jlong, jint);
PIXMILL_EXPORT jint Java_com_ostrand_ide_engine_Media_getMediaData__JI_3I(JNIEnv*, jclass, jlong, jint, jintArray);
PIXMILL_EXPORT jint Java_com_ostrand_ide_engine_Media_getMediaData__JI_3B(JNIEnv*, jclass, jlong, jint, jbyteArray);
PIXMILL_EXPORT jlong Java_com_ostrand_ide_engine_Media_runScript(JNIEnv*, jclass, jlong, jstring);
PIXMILL_EXPORT jint Java_com_ostrand_ide_engine_Media_getLayerCount(JNIEnv*, jclass, jlong);
PIXMILL_EXPORT jstring Java_com_ostrand_ide_engine_Media_getLayerName(JNIEnv*, jclass, jlong, jint);
PIXMILL_EXPORT jlong Java_com_ostrand_ide_engine_Media_getIcon(JNIEnv*, jclass, jlong, jint, jint, jint);
PIXMILL_EXPORT jboolean Java_com_ostrand_ide_engine_Media_mediaDifferent(JNIEnv*, jclass, jlong, jlong);
PIXMILL_EXPORT jboolean Java_com_ostrand_ide_engine_Media_scriptObject(JNIEnv*, jclass, jlong);
PIXMILL_EXPORT jint Java_com_ostrand_ide_engine_Media_getChangeCount(JNIEnv*, jclass, jlong);
PIXMILL_EXPORT jint Java_com_ostrand_ide_engine_Media_getErrorCode(JNIEnv*, jclass, jlong);
PIXMILL_EXPORT jstring Java_com_ostrand_ide_engine_Media_getErrorString(JNIEnv*, jclass, jlong);
PIXMILL_EXPORT jstring Java_com_ostrand_ide_engine_Media_makeSourceString(JNIEnv*, jclass, jlong);
PIXMILL_EXPORT jstring Java_com_ostrand_ide_engine_Media_extensionToFileType(JNIEnv*, jclass, jstring);
PIXMILL_EXPORT jlong Java_com_ostrand_ide_engine_Media_clone(JNIEnv*, jclass, jlong);
PIXMILL_EXPORT void Java_com_ostrand_ide_engine_Media_free(JNIEnv*, jclass, jlong);
// Engine, requests, the paused script's stack and variables, properties and paths.
PIXMILL_EXPORT jint Java_com_ostrand_ide_engine_Ductus_initialize(JNIEnv*, jobject, jstring);
PIXMILL_EXPORT jint Java_com_ostrand_ide_engine_Ductus_startServer(JNIEnv*, jobject);
PIXMILL_EXPORT jint Java_com_ostrand_ide_engine_Ductus_stopServer(JNIEnv*, jobject);
PIXMILL_EXPORT jstring Java_com_ostrand_ide_engine_Ductus_execute(JNIEnv*, jobject, jstring);
PIXMILL_EXPORT jstring Java_com_ostrand_ide_engine_Ductus_getProperty(JNIEnv*, jobject, jstring);
PIXMILL_EXPORT void Java_com_ostrand_ide_engine_Ductus_setProperty(JNIEnv*, jobject, jstring, jstring);
PIXMILL_EXPORT jint Java_com_ostrand_ide_engine_Ductus_writeProperties(JNIEnv*, jobject);
PIXMILL_EXPORT jstring Java_com_ostrand_ide_engine_Ductus_pathToVFS(JNIEnv*, jobject, jstring, jboolean);
PIXMILL_EXPORT jstring Java_com_ostrand_ide_engine_Ductus_convertPath(JNIEnv*, jobject, jstring);
PIXMILL_EXPORT jstring Java_com_ostrand_ide_engine_Ductus_getImageExtensions(JNIEnv*, jobject);
PIXMILL_EXPORT jstring Java_com_ostrand_ide_engine_Ductus_getParamXML(JNIEnv*, jobject);
PIXMILL_EXPORT jint Java_com_ostrand_ide_engine_Ductus_getStackTraceDepth(JNIEnv*, jobject, jlong);
PIXMILL_EXPORT jobjectArray Java_com_ostrand_ide_engine_Ductus_getStackTrace(JNIEnv*, jobject, jlong);
PIXMILL_EXPORT jobjectArray Java_com_ostrand_ide_engine_Ductus_getLocalVariables(JNIEnv*, jobject, jlong, jint);
PIXMILL_EXPORT jobject Java_com_ostrand_ide_engine_Ductus_getVariable(JNIEnv*, jobject, jlong, jint, jstring);
PIXMILL_EXPORT jint Java_com_ostrand_ide_engine_Ductus_setVariable(JNIEnv*, jobject, jlong, jobject, jint);
#endif
