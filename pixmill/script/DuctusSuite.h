// The "Ductus" suite: plug-ins that add script classes reach script Media objects and the
// script library registry through it. The script layer hands it to the suite registry at
// its init.
#pragma once

#include "sdk/OxSDK_EngineSuites.h"

const OxSDK_DuctusSuite& DuctusSuite();

// Hands the suite over (AddBuiltinSuite); before the first device loads.
void InitScriptSuites();
