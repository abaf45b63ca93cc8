/* A debugger host in C11 that sees only the export header: it runs a request script with
 * the host callback and hands the engine made-up, freed and stale handles, null pointers
 * and indexes out of range, which must all be refused. Then it runs two requests on two
 * threads at once. Usage: embedding_host <properties folder> <request URL>; exit 0 when
 * every check held. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "pixmill/Exports.h"

/* A plain int is enough because CHECK is used in main and in the callback, never in RunOnThread. */
static int failures;
/* Set at the first pause and never cleared, so it is both the "already paused" flag for
   OnStatement and the stale context that main tries after the run. */
static void* pausedContext;
static uint64_t pausedVariable;
/* Filled inside the callback but released by main, so that its media can be tried once more after
   the run that lent them has ended. */
static MediaFileEntry* mediaList;

/* A failed check is counted and the run goes on. The do/while makes the macro one statement, which
   the unbraced ifs in OnStatement rely on. */
#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            fprintf(stderr, "FAILED line %d: %s\n", __LINE__, #condition);                                             \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* The three strings of an entry and the array itself are separate blocks, so the strings must go
   first, while the array can still be read. */
static void FreeVariables(VariableInfo* variables, int count)
{
    for (int i = 0; i < count; ++i) {
        GlobalFree(variables[i].name);
        GlobalFree(variables[i].kind);
        GlobalFree(variables[i].value);
    }
    GlobalFree(variables);
}

static void FreeFrames(StackFrameInfo* frames, int count)
{
    for (int i = 0; i < count; ++i) {
        GlobalFree(frames[i].function);
        GlobalFree(frames[i].arguments);
        GlobalFree(frames[i].source);
    }
    GlobalFree(frames);
}

static int32_t OnStatement(void* cx, const wchar_t* source, uint32_t line, void* data)
{
    (void)data;
    (void)source;
    if (line != 6 || pausedContext)
        return 1;
    pausedContext = cx;
    StackFrameInfo* frames = NULL;
    /* The request's own frames: the system script that runs it shows none. */
    const int count = GetStackFrames(cx, 0x7, &frames);
    CHECK(count == 2 && frames != NULL && GetStackFrameDepth(cx) == 2);
    if (count > 0)
        CHECK(wcscmp(frames[0].function, L"global") == 0);
    FreeFrames(frames, count);
    /* An address 8 bytes into a live context must be told from the context itself. The call must
       also reset frames, which still holds the array freed just before. */
    CHECK(GetStackFrames((char*)cx + 8, 0x7, &frames) == 0 && frames == NULL);
    VariableInfo* variables = NULL;
    const int listed = GetVariables(cx, 0, 0, 0, &variables, NULL, NULL);
    CHECK(listed > 0);
    /* Only the number is kept, not the entry, because the list is freed next; main uses it to try
       a real variable of a finished run. */
    if (listed > 0)
        pausedVariable = variables[0].handle;
    FreeVariables(variables, listed);
    /* Cleared because the array is gone, so a refused call that leaves the pointer alone also
       passes the check for null. */
    variables = NULL;
    CHECK(GetVariables(cx, 0xdeadbeef, 0, 0, &variables, NULL, NULL) == 0 && variables == NULL);
    CHECK(GetVariables(cx, 0, 0, 500, &variables, NULL, NULL) == 0);
    CHECK(SetVariable(cx, 0x1234, L"1") == 0);
    CHECK(SetVariable(cx, 0, L"1") == 0);
    VariableInfo result = {0};
    CHECK(EvaluateExpression(cx, L"throw new Error('no')", 0, &result) == 0 && result.handle == 0);
    CHECK(EvaluateExpression(cx, L"1 +", 0, &result) == 0);
    /* Both outcomes are accepted for a null expression; only a success that brings no kind fails. */
    CHECK(EvaluateExpression(cx, NULL, 0, &result) != 1 || result.kind != NULL);
    GlobalFree(result.kind);
    GlobalFree(result.value);
    CHECK(EvaluateExpression(cx, L"1", 0, NULL) == 0);
    CHECK(ConvertMediaToFiles(cx, 0, L"write:/c-host-", &mediaList) == 2);
    CHECK(mediaList != NULL);
    if (mediaList) {
        /* Index 0 must work first, so that the refusals of 5, 9 and -1 below come from the index
           and not from the handle. */
        IdeRasterInfo info = {0};
        CHECK(GetRasterInfo(mediaList->media, 0, 1, &info) == 0 && info.width > 0);
        CHECK(GetRasterInfo(mediaList->media, 5, 1, &info) == 0);
        CHECK(GetLayerInfo(mediaList->media, 9, NULL) == 0xffff);
        CHECK(GetMediaData(mediaList->media, -1, 2, &info) == 0xffff);
        /* RunScript takes the address of the handle and could replace it. A local copy keeps
           mediaList->media as it was for the later checks. */
        MediaHandle* borrowed = mediaList->media;
        CHECK(RunScript(&borrowed, L"discard") == 0 && GetErrorCode(borrowed) == -1);
        CollapseToIndex(borrowed, 0, 1);
        CHECK(GetErrorCode(borrowed) == -1);
    }
    /* A request started from inside the callback, while another is paused, must be turned down
       with 0xffff. */
    CHECK(ExecuteVRL(L"/rhost/dbg.dct?nc=1", NULL, NULL) == 0xffff);
    return 1;
}

/* Hands the result code back as the thread's return pointer, so a joined value of NULL means code
   0. The strings are freed after success and failure alike. */
static void* RunOnThread(void* url)
{
    wchar_t* path = NULL;
    wchar_t* error = NULL;
    const uint16_t code = ExecuteVRL((const wchar_t*)url, &path, &error);
    if (code != 0)
        fprintf(stderr, "thread run failed: %ls\n", error ? error : L"");
    GlobalFree(path);
    GlobalFree(error);
    return (void*)(intptr_t)code;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    wchar_t props[4096];
    wchar_t url[4096];
    mbstowcs(props, argv[1], 4096);
    mbstowcs(url, argv[2], 4096);

    /* Before anything runs: null and made-up values. */
    MediaHandle* madeUp = (MediaHandle*)(intptr_t)0x1000;
    /* These calls come before Initialize on purpose: bad handles must be refused even when the
       engine has not been started. */
    CHECK(GetStackFrameDepth(NULL) == -1);
    CHECK(GetStackFrameDepth((void*)0x10) == -1);
    CHECK(GetRasterInfo(madeUp, 0, 1, NULL) == -1);
    CHECK(GetErrorString(madeUp) == NULL && GetErrorString(NULL) == NULL);
    CHECK(IsMediaDifferent(NULL, NULL) == 0 && IsMediaDifferent(NULL, madeUp) == 0);
    CHECK(MakeSourceString(NULL) == NULL && Clone(madeUp) == NULL);
    CHECK(RunScript(NULL, L"discard") == 0);
    CHECK(ConvertMediaToFiles(NULL, 0, L"write:/x/", NULL) == 0);
    /* These three calls return nothing to check; the test is that the process survives them. */
    Free(madeUp);
    FreeMediaList(NULL);
    CollapseToIndex(madeUp, 0, 1);
    MediaHandle* empty = CreatePipeComObject((void*)0x1234, -1); /* a made-up object is not taken */
    CHECK(empty != NULL && GetRasterInfo(empty, 0, 1, NULL) == -1);
    Free(empty);

    CHECK(Initialize(props) == 0);
    /* What an earlier process set and wrote. */
    wchar_t* probe = GetProperty(L"local.IdeProbe");
    CHECK(probe != NULL && wcscmp(probe, L"kept") == 0);
    GlobalFree(probe);
    MediaHandle* owned = NULL;
    RunScript(&owned, L"load( name='read:/rgb.png' )");
    CHECK(owned != NULL && GetErrorCode(owned) == 0);
    MediaHandle* copy = Clone(owned);
    /* The clone must be a handle of its own but hold the same picture, for which the expected
       answer is 1. */
    CHECK(copy != NULL && IsMediaDifferent(owned, copy) == 1);
    CollapseToIndex(copy, 0, 1);
    Free(copy);
    Free(copy); /* freed before: nothing */
    /* The variable still holds the old address, so this checks that a freed handle is recognised
       by its value. */
    CHECK(GetRasterInfo(copy, 0, 1, NULL) == -1);
    CHECK(GetPaletteData(owned, 0, 2, NULL) == 0xffff);
    Free(owned);

    CHECK(SetCallback(OnStatement, NULL) == 0);
    wchar_t* path = NULL;
    wchar_t* error = NULL;
    CHECK(ExecuteVRL(url, &path, &error) == 0);
    GlobalFree(path);
    GlobalFree(error);
    CHECK(pausedContext != NULL);
    /* After the run: the context, its variables and its borrowed media are stale. */
    CHECK(GetStackFrameDepth(pausedContext) == -1);
    /* The variable handle was valid in that context, so the refusal must come from the run being
       over and not from a made-up number. */
    CHECK(SetVariable(pausedContext, pausedVariable, L"2") == 0);
    if (mediaList) {
        IdeRasterInfo info = {0};
        CHECK(GetRasterInfo(mediaList->media, 0, 1, &info) == -1);
    }
    FreeMediaList(&mediaList);
    CHECK(mediaList == NULL);

    /* With the callback removed, the two runs below never enter OnStatement and so never touch its
       unguarded statics. */
    SetCallback(NULL, NULL);
    pthread_t threads[2];
    for (int i = 0; i < 2; ++i)
        pthread_create(&threads[i], NULL, RunOnThread, url);
    /* Both threads read the same url buffer in main's frame, so main has to join them before it
       returns. */
    for (int i = 0; i < 2; ++i) {
        void* code = NULL;
        pthread_join(threads[i], &code);
        CHECK(code == NULL);
    }
    fprintf(stderr, "%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
