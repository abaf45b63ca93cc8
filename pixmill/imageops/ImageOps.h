// The image-operation layer: compositing, blend modes, collapse, crop, frames, canvas,
// rotate and flip, convolution and the built-in filters, registered as pipe commands.
#pragma once

// The layer's init: hands its command registrar, the placement declarer and the raster
// placer to the media model and registers the built-in filters. Safe to call more than once. A process kind calls it
// before the pipeline start (InitPipe), which runs the registrar.
void InitImageOps();

// Engine shut-down: removes the built-in filters again.
void StopImageOps();
