// The suite registry and the host object "Main" that every device and script extension
// receives. Records are constant data of their owner: the registry stores pointers only.
#pragma once

#include "sdk/OxSDK_Suite.h"

#include <vector>

// Registers a record under its own name; a registered record of a higher version stays.
// A null record or name is ignored. Always null.
const SuiteHeader* AddSuite(const SuiteHeader* suite);

// Removes the entry of the record's name, whichever record it holds. Always 0.
int OxSDK_PipeRemoveSuite(const SuiteHeader* suite);

// The registered record of that name (case-insensitive, A-Z folded), or null.
const SuiteHeader* OxSDK_MainGetSuite(const wchar_t* suiteName);

// Names a built-in suite for InitSuites. Each layer hands its own suites over at its init
// (the media layer first, the script layer's "Ductus" later); InitSuites registers them in
// the fixed order of the 22 built-in suites, whatever the order they arrived in. A suite
// handed over twice is named once.
void AddBuiltinSuite(const SuiteHeader* suite);

// The built-in suites handed over so far, in registration order.
std::vector<const SuiteHeader*> BuiltinSuites();

// Registers the built-in suites when the registry is empty; the host object, or null
// when the registry is still empty afterwards.
const SuiteHeader* InitSuites();
