// Client-registered hot folders: the "HotFolder" command (Register, Status, Unregister),
// the registrations' persistence file (version 2) and the watcher that turns a settled
// folder into a batch submitted over a connection to this server.
#pragma once

#include "pixmill/foundation/net/MessageEntry.h"
#include "pixmill/server/hotfolders/DirSnapshot.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Util {
class BufferedSocket;
class StreamBuffer;
} // namespace Util
struct DispatchContext;
class VRLBuilder;

using HotFolderJobMap = std::map<std::wstring, Util::MessageEntry>;
using HotFolderEntries = std::map<std::wstring, Util::MessageEntry>;

// What a registration holds and the persistence file keeps.
struct HotFolderData {
    std::wstring client, folder, destination, userFolder, userDestination, destinationExtension, nativeFolder,
        batchNumber, clientId, completedFolder, nativeCompletedFolder, tempFolder;
    // init, kill, error, pre, job, save, post
    HotFolderJobMap maps[7];
    int32_t quietDelay = 5;
    int32_t batchFolderNumber = 1;
    bool keepOriginals = true;
    bool perBatchResults = true;
};

enum HotFolderMapIndex { MapInit, MapKill, MapError, MapPre, MapJob, MapSave, MapPost };

// The persistence file, version 2. Parsing is hostile-input safe: every text and entry is
// checked against the bytes left; another version is refused with "Hot Folder not
// restored - incompatible persistence file found", anything malformed with its own text.
std::string WriteHotFolderPersist(const HotFolderData& data);
HotFolderData ReadHotFolderPersist(const std::string& bytes);

// Destination parameters: "key: value" pairs separated by commas; quotes and braces group.
std::map<std::wstring, std::wstring> ParseDestParams(const std::wstring& text);

class HotFolder {
public:
    // From a Register message's entries; throws Util::BaseException on bad input.
    // receivedFolder is the virtual folder the message's files were received into.
    explicit HotFolder(const HotFolderEntries& message, const std::wstring& receivedFolder = std::wstring());
    // From a persistence file's bytes (no init job).
    HotFolder(const std::wstring& persistPath, const std::string& bytes);
    ~HotFolder();
    HotFolder(const HotFolder&) = delete;
    HotFolder& operator=(const HotFolder&) = delete;

    bool Matches(const std::wstring* clientId, const std::wstring* batchNumber) const;
    void Persist();
    void Unpersist();
    std::wstring GetPersistPath() const;
    void submitInitKillJob(bool init);
    // Sends the kill job when the registration is no longer saved (Unregister, replace).
    void Retire();

    static int32_t ScanFilter(ScanEntry& entry, int32_t depth, void* self);
    // One watcher pass over this folder.
    void Pass(int64_t now);
    void submitBatch();
    std::wstring BuildOutputName(const std::wstring& relative, bool legacy) const;
    const std::wstring* GetDestParam(const std::wstring& key) const;

    const HotFolderData& Data() const { return m_data; }
    int32_t filesSubmitted = 0;
    int32_t filesInBatch = 0;

private:
    void Finish();
    uint32_t SubmitJob(const HotFolderJobMap& map, int32_t job, uint32_t batch, bool waitPrevious, bool holdSubsequent,
                       const std::map<std::wstring, std::wstring>& extra);
    void SubmitFileJob(uint32_t batch, const std::wstring& file, const std::wstring& batchFolder,
                       const std::wstring& overrideScript);
    void Connect();

    HotFolderData m_data;
    std::map<std::wstring, std::wstring> m_destParams;
    std::unique_ptr<DirSnapshot> m_snapshot;
    std::unique_ptr<Util::BufferedSocket> m_connection;
    int64_t m_lastChange = 0;
    bool m_persisted = false;
    bool m_busy = false;
};

// Client folders lie only where clients may have them. RefuseClientFolderMount throws
// unless the virtual folder's specifier is one of local.ClientHotFolderMounts
// ("hotfolders" when unset). RefuseClientFolderPlace also throws unless the native folder
// lies strictly inside that mount's folder and neither is, holds nor lies inside a folder
// the server keeps its own files in (results, temporary, cache, logs, script errors,
// scripts, system scripts, dependencies, devices, properties, the installation tree, a
// configured hot folder) or one of the registered native folders. Folders are compared by
// device and inode. The texts name virtual paths only.
void RefuseClientFolderMount(const std::wstring& folder);
void RefuseClientFolderPlace(const std::wstring& folder, const std::wstring& native,
                             const std::vector<std::wstring>& registered);

// Sets local.HotFolderPlaces to the ';' list of the folders hot folders lie in: each
// configured hot folder and each folder of a client hot folder mount (a client's folder
// lies inside one, whenever it registers). No folder every outside program may write
// (local.ConfinedProgramsWrite) reaches them: a hot folder's scripts run unconfined.
// Every process that starts programs calls it once its mounts are made.
void PublishHotFolderPlaces();

// Registers the command and restores saved registrations (the server's start).
void InitClientHotFolders();
// Stops and joins the watcher and forgets the registrations (they stay saved).
void StopClientHotFolders();
int HandleHotFolderCommand(DispatchContext& context);
