// What the codecs share: the one way a failure is recorded.
#include "pipeDevices/Rasterloom/Codec.h"

#include <stdarg.h>
#include <stdio.h>

int RlFail(RlError* error, int code, const char* format, ...)
{
    if (error) {
        va_list args;
        va_start(args, format);
        vsnprintf(error->message, sizeof error->message, format, args);
        va_end(args);
        error->code = code;
    }
    return code;
}
