// What the launcher tests run: nginx on 127.0.0.1 serving a folder over http and over
// https (a certificate from a test authority for 127.0.0.1, and one made for another
// name), and a temporary launcher folder holding copies of the built programs.
#pragma once

#include "sdk/net/tests/support/TestServers.h"

#include <memory>
#include <string>
#include <vector>

namespace launchertest {

class LauncherServer {
public:
    LauncherServer();

    // A file under the served root, its folders made.
    void Serve(const std::string& name, const std::string& bytes);
    std::string Root() const { return m_folder / "www"; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string TlsHost() const { return "127.0.0.1:" + std::to_string(tlsPort); }
    std::string WrongNameHost() const { return "127.0.0.1:" + std::to_string(wrongNamePort); }
    std::string CaFile() const { return m_folder / "ca.pem"; }

    int port = 0;
    int tlsPort = 0;
    int wrongNamePort = 0;
    bool up = false;

private:
    std::string Config() const;

    nettest::TempFolder m_folder;
    std::unique_ptr<nettest::ServerProcess> m_server;
};

// A launcher folder: Bootwarden and Fetchwell copied in, Bootwarden.conf written.
class LauncherFolder {
public:
    LauncherFolder();
    void WriteConfig(const std::string& text) const;
    std::string Path() const { return m_folder.path(); }
    std::string operator/(const std::string& name) const { return m_folder / name; }

private:
    nettest::TempFolder m_folder;
};

// Runs a program to its end (at most 60 s) with standard error into *errors; its exit
// code (0 to 255).
int RunCaptured(const std::vector<std::string>& argv, std::string* errors = nullptr);

} // namespace launchertest
