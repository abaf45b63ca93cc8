#include "pixmill/server/HotFolders.h"

#include "pixmill/server/HotFolder2.h"

void StartHotFolders() { InitConfiguredHotFolders(false); }

void StopHotFolders() { StopConfiguredHotFolders(); }
