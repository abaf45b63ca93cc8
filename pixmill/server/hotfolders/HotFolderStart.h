// The start and stop of both kinds of hot folder in the server: the client-registered
// ones (the "HotFolder" command, restored registrations) and the configured ones.
#pragma once

// Before the listener accepts: the command, restored registrations, configured folders.
void StartHotFolders();
// First thing of the server's stop: both watchers are stopped and joined, so no watcher
// touches the batch manager, the file systems or the devices once they go. A submission
// in progress ends between two jobs; its files stay in their batch folder.
void StopHotFolders();
