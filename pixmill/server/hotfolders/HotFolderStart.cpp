/*
 * Starts the client hot folders before the configured ones, which are also watched, and stops them
 * in that order.
 */
#include "pixmill/server/hotfolders/HotFolderStart.h"

#include "pixmill/server/hotfolders/ClientHotFolders.h"
#include "pixmill/server/hotfolders/ConfiguredHotFolders.h"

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
