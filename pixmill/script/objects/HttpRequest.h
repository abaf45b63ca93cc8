// The HttpRequest script class: read access to the request a run serves (its parameters,
// headers, uploaded files, the parts of its URL, its job and batch and their temporary
// folders). _VL_InitContext makes one bound to the run's request and stores it in the
// global `req`; one a script constructs itself is unbound and its getters answer null.
#pragma once

#include "pixmill/script/ScriptLibrary.h"

#include <string>
#include <vector>

class ScriptRequestView;

int AddHttpRequestLibrary(jseContext link, ScriptContext* context);

// Binds an object made by the HttpRequest constructor to the request; false for any
// other object.
bool BindHttpRequest(jseContext cx, jseVariable object, const ScriptRequestView* request);

// A new Array of the texts in *out (through the global "Array" with the length 0); false
// with the library's error flag set when it cannot be made.
bool NewTextArray(jseContext cx, const std::vector<std::wstring>& texts, jseVariable* out);
