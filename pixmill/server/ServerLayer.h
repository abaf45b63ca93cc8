// The request server layer's own init and stop: it hands the layers below what they
// reach of it (the result-cache functions of the Cache suite, the script functions'
// request services). The process starts call them; nothing below names this layer.
#pragma once

void InitServerLayer();
// Takes the hand-overs back, so nothing below calls into the layer afterwards.
void StopServerLayer();
