// Start and stop of the media layer: its init (the globals in their order, the built-in
// suites, the hooks the foundation and the model reach the rooms above through), the
// pipeline start that fills the command table, and its stop. The process kinds call them
// in their start and stop lists; nothing in the media layer calls them.
#pragma once

// The media layer's init: creates the suite registry, the device host, the command and
// metadata-loader registries; hands the layer's suites to the registry; fills the
// foundation's devices and suite-lookup hooks and the model's load-by-name function; the
// device host adds its "info" section. Safe to call more than once (tests do).
void InitMediaModel();

// How many times InitMediaModel ran in this process (a process kind runs it once).
unsigned MediaModelStarts();

// Pipeline start-up in every process that runs commands, after the media init and once
// the layers above have handed their registrars over: registers the built-in commands
// and applies the configured file formats. Always 0.
int InitPipe();

// The media layer's stop (engine shut-down): unloads the devices (last loaded first),
// then frees the filter slots.
void StopMediaModel();
