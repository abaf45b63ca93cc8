// The office routines the devices share: finding LibreOffice, the office-server lock,
// running soffice and the oo2pdf converter with bounded waits, ending this process's
// office runs, and the converted-document counter.
//
// Every soffice run gets a profile of its own, a fresh copy of the pristine one, removed
// after the run: nothing a run wrote there (a macro, a setting) reaches the next
// conversion, another client's in a server's worker. The pristine profile has macros off,
// links never updated and no recalculation on load, is filled by one conversion of a
// document of our own, and no client's conversion may write it. It is made once per
// LibreOffice and settings for this user, in <data root>/OfficeProfiles (filled in a
// private folder there and moved into place), and used only while it and all it holds are
// this user's, written by no one else and free of links; where that folder cannot be had,
// each process makes one in temp:. Copies are temp:/lo-profile-<pid>-<pid
// namespace>-<letters>, made by mkdtemp. One process converts one document at a time: the
// lock always takes an in-process mutex, and the file lock across processes when
// local.OfficeServer.LockTimeout is 0 or more.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace oxsdk {

// ---- Locating --------------------------------------------------------------------------

// local.OfficeServer.InstallPath (the program folder, default /usr/lib/libreoffice/program);
// unset and without soffice there, soffice on PATH with its link followed to its folder.
// The folder must end in "program" (else an error line) and hold soffice. The soffice path,
// or empty.
std::wstring LocateLibreOffice();

// The soffice path the device found at load; conversions refuse to run without one.
void SetOfficeProgramPath(const std::wstring& soffice);
std::wstring OfficeProgramPath();

// ---- The lock --------------------------------------------------------------------------

// One acquisition of the office-server lock; released when it goes. The file lock is
// flock on temp:oolock.fil (never removed: removing a held lock lets a second holder in;
// a dead holder's lock goes with it), tried once a second for LockTimeout seconds.
class OfficeServerLock {
public:
    OfficeServerLock() = default;
    ~OfficeServerLock() { Release(); }
    OfficeServerLock(const OfficeServerLock&) = delete;
    OfficeServerLock& operator=(const OfficeServerLock&) = delete;

    // 0 held (or file locking off); 64 after the time-out; 1 without the lock file's path.
    int Acquire();
    void Release();
    bool Held() const { return m_process.owns_lock(); }

private:
    std::unique_lock<std::mutex> m_process;
    int m_fd = -1;
};

// ---- Runs ------------------------------------------------------------------------------

// soffice converts the document (an absolute native path) into outputFolder with the
// "--convert-to" target ("pdf", or a text filter), under the lock; its temporary files
// go into outputFolder too. 0; 8 without LibreOffice; the lock's code; 64 when it
// outlasted ConverterTimeout minutes (its group killed); 6 on a non-zero exit, and 6
// with soffice's reason in *loadError when it said it could not load the document (a
// fault of the document that no second run mends); 71 when it wrote past
// local.ProgramOutputBudget and was ended (no second run mends that either);
// Util::ChildProcess::kMemoryBudgetPassed when its memory passed local.ProgramMemoryBudget
// and it was ended (nor that); 48 when it could not be started.
int ConvertWithSoffice(const std::wstring& document, const std::wstring& outputFolder,
                       const std::wstring& target = L"pdf", std::wstring* loadError = nullptr);

// The converter's exit code for a document soffice could not load, its reason on
// standard output after "Error: ".
constexpr int kOo2pdfLoadError = 5;

// The oo2pdf converter: "-i document -o output -x filter", with the soffice path in its
// environment. The caller holds the lock. 0; 3 when the converter is not installed; 64
// on time-out; 6 on a non-zero exit (with soffice's reason in *loadError when the
// document could not be loaded); Util::ChildProcess::kMemoryBudgetPassed as soffice's
// run gives it; 48 when it could not be started.
int ConvertWithOo2pdf(const std::wstring& document, const std::wstring& output, const std::wstring& filter,
                      std::wstring* loadError = nullptr);

// Where the converter lies: <local.ProgramPath>/Bin/Pixmill/oo2pdf when that is set, else
// in the devices folders; empty when absent.
std::wstring Oo2pdfPath();

// Ends this process's running office runs by their process groups (never another user's
// office). 0 always.
int KillOfficeServer();

// Counts one converted document in temp:/OFFICOUNT.TXT; at the threshold the count starts
// over and the office server is ended. A threshold below 1 counts nothing. 0, or 1 when
// the counter file has no path.
int CountOfficeDocument(int threshold);

// Removes this process's own pristine profile, when it made one (at unload); the user's
// clean profile stays for the next process.
void RemoveOfficeProfile();

// Where the user's clean profiles lie: OfficeProfiles below local.DataRoot, which the
// engine's start sets to its data root; empty without one. No outside program is granted it.
std::wstring OfficeProfilesFolder();

// ---- Shared with the converter program ---------------------------------------------------

// Writes a fresh profile's settings into folder (the -env:UserInstallation folder):
// macros never run, links never updated, nothing recalculated on load. false on failure.
bool WriteOfficeProfile(const std::string& nativeFolder);
// The file URL of a native folder, for -env:UserInstallation=.
std::string FileUrl(const std::string& nativePath);

// Captured program output for a log line: line feeds and carriage returns removed.
std::string StripLineBreaks(std::string text);

// A property read as an integer (fallback when absent or empty) and as a boolean (true
// only for "true", any case).
int OfficeSettingInt(const wchar_t* key, int fallback);
bool OfficeSettingBool(const wchar_t* key, bool fallback);

} // namespace oxsdk
