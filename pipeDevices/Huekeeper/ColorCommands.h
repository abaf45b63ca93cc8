// The colour pipe commands (colorCorrect, embeddedProfile, getEmbeddedProfileName,
// saveEmbeddedProfile, setSourceProfile, colorToImage, colorFromImage) and the conversion
// parameter table that suite slot 10 declares for other callers.
#pragma once

#include "sdk/OxSDK_PipeCmd.h"
#include "sdk/OxSDK_PipeContext.h"

namespace huekeeper {

// In registration order, ending at null.
extern const PipeCommandDescriptor* const kColorCommands[];

// Stores the configured default intent as the Intent default of the conversion tables
// (run once, when the engine has initialised, before a command declares them).
void ApplyIntentDefault();

} // namespace huekeeper

// Suite slot 10: the conversion table into the context's parameter set; 29 without the
// PipeCmd suite.
int OxSDK_HuekeeperDeclareParams(PipeContext* context);
