// The image-operation layer: compositing, blend modes, collapse, crop, frames, canvas,
// rotate and flip, registered as built-in pipe commands.
#pragma once

// The layer's init: hands its command registrar, the placement declarer and the raster
// placer to the media model. Safe to call more than once. A process kind calls it before
// the pipeline start (InitPipe), which runs the registrar.
void InitImageOps();
