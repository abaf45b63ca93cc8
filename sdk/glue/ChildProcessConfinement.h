// The confinement an outside program runs under: a Landlock ruleset made in the parent and
// applied by the child between fork and exec, a system-call filter, and network and IPC
// namespaces of its own where the kernel lets this process make them. A document is hostile input, so the program reads
// only the system's shared read-only files, its own installation and what its caller
// names, writes only where its caller says, and connects to no TCP port.
#pragma once

#include <string>
#include <vector>

namespace Util::confinement {

// The Landlock ABI version this kernel offers; 0 when it offers none (or it is disabled).
int LandlockAbi();

// What one program may touch, as native paths (folders with everything under them, or
// single files). Paths that do not exist are left out.
struct Grants {
    std::vector<std::string> execute; // read and run
    std::vector<std::string> read;
    std::vector<std::string> write; // read, write, create, rename and remove under
    // Files opened by the caller, read only: the rule holds the file opened, not a name.
    std::vector<int> readOpened = {};
};

// The system's shared read-only data every program here needs: its libraries, fonts,
// locales, the loader's cache, and the few devices and kernel files they read.
Grants SystemGrants();

// A ruleset descriptor (close-on-exec) handling every file and TCP right the kernel knows
// and granting those of the grants; -1 with *error set when the kernel refuses one.
int MakeRuleset(const Grants& grants, std::string* error);

// In the child before it restricts itself: read access to its own folder in /proc (the
// parent cannot name it). Only system calls, as a child of a threaded process must.
bool GrantOwnProcFolder(int ruleset);

// The place canonical (links resolved as far as it exists), so two names of one folder
// compare equal.
std::string Canonical(const std::string& path);
// Whether the canonical place inner is outer or lies below it.
bool Within(const std::string& inner, const std::string& outer);
// The first of the folders (canonical) that a write grant of path would reach: it is one,
// holds one or lies in one. Empty when none.
std::string ReachedFolder(const std::string& path, const std::vector<std::string>& folders);
// The same for folders whose own files only are read (properties, programs and libraries):
// a grant that is one, holds one or names a file in one reaches it; a folder below one
// does not, since nothing there is read.
std::string ReachedFlatFolder(const std::string& path, const std::vector<std::string>& folders);

// In the child: every capability gone for good, whoever started the program (root
// included). The bounding set, so no exec regains one; root's rule that an exec as uid 0
// grants them, locked off; the ambient set; and what the process holds now. False when a
// capability was held and could not be dropped. Only system calls.
bool DropCapabilities();

// In the child, once no-new-privileges is set: a system-call filter that refuses the
// kernel's keyring calls (add_key, request_key, keyctl) with EPERM, so a program neither
// reads the keys of the user it runs as nor leaves keys of its own behind, and answers
// clone3 with ENOSYS, so no child it makes is placed in another cgroup (the C library
// falls back to clone, which cannot). False when the kernel refused the filter. Only
// system calls.
bool RestrictSystemCalls();

// How the shared temporary folders (/tmp, /var/tmp) look to a program, in a mount
// namespace of its own: one that holds nothing granted shows its private folder, the
// others are read-only but for the places below them it may write. A program that looks
// for a writable /tmp or /var/tmp (soffice's single-instance pipe, whatever TMPDIR says)
// so works in its private folder and meets no other program there. Made by the parent;
// the child applies it.
class SharedTemp {
public:
    SharedTemp() = default;
    SharedTemp(const Grants& grants, const std::string& privateFolder);
    SharedTemp(const SharedTemp&) = delete;
    SharedTemp& operator=(SharedTemp&& other) noexcept;

    // In the child, after its user namespace (if any): only system calls. Where the kernel
    // allows no mount namespace, or a mount fails, the place stays as it was, and Landlock
    // still refuses what was not granted.
    void Apply() const;

private:
    void Point();

    std::vector<std::string> m_folders;
    std::vector<unsigned long> m_flags; // each folder's mount flags, kept on a remount
    std::vector<std::string> m_writable;
    int m_scratch = -1; // the folder that shows the private folder; -1 none
    std::string m_private;
    std::vector<const char*> m_folderTexts;   // null-ended, into m_folders
    std::vector<const char*> m_writableTexts; // null-ended, into m_writable
};

} // namespace Util::confinement
