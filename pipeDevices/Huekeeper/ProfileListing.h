// The profile files of the "color" mount: every folder of the mount is walked in the
// order the mount lists them, each in name order (the same list every run), through
// directory handles; links to folders are not followed. A file counts when its extension
// is .icc or .icm (any case), it opens as a profile, and its colour space and class are in
// the masks (bit 1 << code; a mask of 0 takes every one).
#pragma once

#include "sdk/OxSDK_HuekeeperSuite.h"

#include <cstdint>

// Suite slot 17: the virtual paths ("color:/sub/name.icc") of the matching files in a
// Util-heap list; null when none matches.
ProfileList* OxSDK_HuekeeperListProfiles(uint32_t colourSpaceMask, uint32_t classMask);
// Suite slot 18: frees the paths and the list; null is ignored.
void OxSDK_HuekeeperFreeProfileList(ProfileList* list);
