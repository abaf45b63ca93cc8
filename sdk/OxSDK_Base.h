// What every plug-in interface header needs so that it reads the same as C11 and as C++:
// the standard C headers, static_assert in both languages, typed constants and opaque
// engine objects. Plug-ins in C include these headers as they are.
#pragma once

#include <assert.h> // C11: static_assert expands to _Static_assert
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

// A named constant of a fixed type. In C++ it keeps its type, so `throw kErrParameterBad`
// throws an ErrorCode; in C it is an enumeration constant (every value here fits an int).
#ifdef __cplusplus
#define OXSDK_CONSTANT(type, name, value) inline constexpr type name = value
#else
#define OXSDK_CONSTANT(type, name, value) enum { name = (value) }
#endif

// An engine object that plug-ins hold only by pointer. In C++ the engine's class of the
// same name completes it; in C it stays an incomplete struct.
#ifdef __cplusplus
#define OXSDK_OPAQUE(name) class name
#else
#define OXSDK_OPAQUE(name) typedef struct name name
#endif
