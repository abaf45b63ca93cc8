// The image-operation layer: compositing, blend modes, collapse, crop, frames, canvas,
// rotate and flip, convolution and the built-in filters, registered as pipe commands.
#pragma once

// Hands the layer's command registrar to the media model and registers the built-in
// filters. Safe to call more than once.
void InitImageOps();

// Engine shut-down: removes the built-in filters again.
void StopImageOps();

// Engine start-up for programs: the image operations first, then the pipeline, so that
// every built-in command is registered once the call returns. Always 0.
int StartEngine();
