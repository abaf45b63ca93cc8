// The image-operation layer: compositing, blend modes, collapse, crop, frames, canvas,
// rotate and flip, registered as built-in pipe commands.
#pragma once

// Hands the layer's command registrar to the media model. Safe to call more than once.
void InitImageOps();

// Engine start-up for programs: the image operations first, then the pipeline, so that
// every built-in command is registered once the call returns. Always 0.
int StartEngine();
