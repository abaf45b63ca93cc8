/*
 * Starts and stops both groups of hot folders together, the client group first each time.
 */
#include "pixmill/server/HotFolders.h"

#include "pixmill/server/HotFolder.h"
#include "pixmill/server/HotFolder2.h"

void StartHotFolders()
{
    InitClientHotFolders();
    InitConfiguredHotFolders(false);
}

void StopHotFolders()
{
    StopClientHotFolders();
    StopConfiguredHotFolders();
}
