// The HttpResponse script class: how a request's script chooses its answer. Some calls
// go straight into the run's Response (status, headers, text, a file to stream, a memory
// file); the rest are hidden members of `resp` that the system script reads after the
// request's own script has finished:
//   _VL_respObj     the object (as a rule a Media) to save as the answer
//   _VL_respPath    a path whose file is the answer
//   _VL_respType    the response type or format the script asks for
//   _VL_saveParams  the save parameters for _VL_respObj
#pragma once

#include "pixmill/script/ScriptLibrary.h"

int AddHttpResponseLibrary(jseContext link, ScriptContext* context);

// Makes content the answer of the global `resp` (a Media saved without a name): content
// must be an object; `resp` must be an HttpResponse. Raises Util::BaseException with the
// reason otherwise.
void SetResponseObject(jseContext cx, jseVariable content, jseVariable saveParameters);
