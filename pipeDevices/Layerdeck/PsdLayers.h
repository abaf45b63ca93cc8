// The layers of a layered document: the records as the file holds them, group nesting,
// the blend table shared by reader and writer, and the two ways a read turns records into
// layer rasters of a media (all layers, or the ones a selection names).
#pragma once

#include "pipeDevices/Layerdeck/PsdReadState.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>
#include <string>

namespace layerdeck {

class PsdStream;

// A blend key ("mul ") to the engine's blend name, null for a key outside the table.
const wchar_t* PsdBlendName(uint32_t key);
// An engine blend name to its key, without regard to case; "norm" for a name outside the
// table, since a zero key leaves the file unreadable elsewhere.
uint32_t PsdBlendKey(const wchar_t* name);

// The records of the layer info; the stream stands behind the layer count and is left at
// the first layer's channel data. infoEnd is where the layer info ends.
void PsdReadLayerRecords(PsdStream& in, PsdReadState& state, int64_t infoEnd, int count);

// The records read become layer rasters of the media that is the context's object: all
// of them in file order, or those the selection text picks, in its order.
void PsdLoadLayers(PsdStream& in, PsdReadState& state, PipeContext* context, const std::wstring& selection,
                   bool visibleOnly);

// Whether bytes are well-formed UTF-8 (names that are not read as empty).
bool PsdValidUtf8(const std::string& bytes);

} // namespace layerdeck
