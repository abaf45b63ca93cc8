/* The cost of a debug-hooked statement: runs a request script under a host callback that
 * answers at once and prints the callback count and the nanoseconds per call, the run's
 * time less that of an empty request. Usage: debug_step <properties folder> <loop URL>
 * <empty URL>. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <wchar.h>

#include "pixmill/Exports.h"

static long long calls;

static int32_t GoOn(void* cx, const wchar_t* source, uint32_t line, void* data)
{
    (void)cx;
    (void)source;
    (void)line;
    (void)data;
    ++calls;
    return 1;
}

static double Run(const wchar_t* url)
{
    struct timespec start, end;
    wchar_t* path = NULL;
    wchar_t* error = NULL;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int code = ExecuteVRL(url, &path, &error);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (code != 0)
        fprintf(stderr, "run failed: %ls\n", error ? error : L"");
    GlobalFree(path);
    GlobalFree(error);
    return (double)(end.tv_sec - start.tv_sec) * 1e9 + (double)(end.tv_nsec - start.tv_nsec);
}

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    wchar_t props[4096], loop[4096], empty[4096];
    mbstowcs(props, argv[1], 4096);
    mbstowcs(loop, argv[2], 4096);
    mbstowcs(empty, argv[3], 4096);
    if (Initialize(props) != 0)
        return 1;
    SetCallback(GoOn, NULL);
    Run(empty); /* the first run starts the script libraries */
    calls = 0;
    const double base = Run(empty);
    const long long baseCalls = calls;
    calls = 0;
    const double total = Run(loop);
    printf("%lld %.1f\n", calls - baseCalls, (total - base) / (double)(calls - baseCalls));
    return 0;
}
