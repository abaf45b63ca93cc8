// Start and stop of the media layer's device host: its globals in their order, the
// built-in suites it owns, and the hooks through which the foundation reaches it.
#pragma once

// Creates the suite registry, the device table and the application name, then the
// command and metadata-loader registries; hands the layer's suites to the registry and fills the foundation's
// devices and suite-lookup hooks. Safe to call more than once.
void InitMediaModel();

// Engine shut-down: unloads the devices (last loaded first), then frees the filter slots.
void StopMediaModel();
