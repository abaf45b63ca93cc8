// The server's own small commands and the request commands, registered with the
// dispatcher in the order the server lists them; the worker pool adds its own.
#pragma once

#include "pixmill/server/CommandDispatch.h"

#include <cstdint>
#include <vector>

void RegisterServerCommands();

int HandlePing(DispatchContext& context);
int HandleGetRhostStatus(DispatchContext& context);
int HandleUpdateReqCount(DispatchContext& context);
int HandleOpenPersistentSocket(DispatchContext& context);
int HandleClosePersistentSocket(DispatchContext& context);

int HandleParsedVRL(DispatchContext& context);
int HandleTranslateVRL(DispatchContext& context);
int HandleGetFile(DispatchContext& context);

// The GetRhostStatus blobs (big-endian), exposed for their tests.
std::vector<uint8_t> ThreadIdsBlob();
std::vector<uint8_t> ThreadAvailBlob();
std::vector<uint8_t> ThreadStatusBlob();
