/*
 * Gives tests a local nginx, a folder with the launcher programs and a way to run a program and
 * collect its error output. The LauncherServer constructor makes folders and certificates and
 * picks ports before it writes the configuration, because that text refers to them all, and then
 * starts nginx. Files can be added through Serve afterwards, since nginx reads them from the www
 * folder on request. RunCaptured stands apart from both classes and works with any command line.
 */
#include "LauncherServer.h"

#include "Installers/Bootwarden/Process.h"
#include "Installers/Fetchwell/Download.h"

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace launchertest {

namespace {

void MakeCertificates(const std::string& dir)
{
    nettest::WriteFile(dir + "/ip.ext", "subjectAltName=IP:127.0.0.1\n");
    nettest::WriteFile(dir + "/other.ext", "subjectAltName=DNS:other.example\n");
    // -nodes leaves the keys unencrypted, so nginx can load them without asking for a passphrase.
    nettest::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                         "/CN=Launcher Test Authority", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"});
    for (const char* name : {"ip", "other"}) {
        const std::string base = dir + "/" + name;
        nettest::RunProgram({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", std::string("/CN=") + name,
                             "-keyout", base + ".key", "-out", base + ".csr"});
        nettest::RunProgram({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.pem", "-CAkey",
                             dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", base + ".ext", "-out",
                             base + ".pem"});
    }
}

// Copying the bytes doesn't carry over the file mode, so the execute permission is set afterwards.
void CopyProgram(const std::string& from, const std::string& to)
{
    nettest::WriteFile(to, nettest::ReadFile(from));
    chmod(to.c_str(), 0755);
}

} // namespace

LauncherServer::LauncherServer()
{
    for (const char* folder : {"www", "logs", "temp"})
        mkdir((m_folder / folder).c_str(), 0700);
    MakeCertificates(m_folder.path());
    // The ports are chosen before Config runs, as it writes their numbers into the server blocks.
    port = nettest::FreePort();
    tlsPort = nettest::FreePort();
    wrongNamePort = nettest::FreePort();
    nettest::WriteFile(m_folder / "nginx.conf", Config());
    m_server = std::make_unique<nettest::ServerProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", m_folder.path(), "-c", m_folder / "nginx.conf", "-e",
                                 m_folder / "logs/error.log"},
        m_folder / "logs/stderr.log", 600);
    // Stays false if one of the three ports doesn't answer, so a test can tell a failed start from
    // a failed download.
    up = nettest::WaitForPort(port) && nettest::WaitForPort(tlsPort) && nettest::WaitForPort(wrongNamePort);
}

void LauncherServer::Serve(const std::string& name, const std::string& bytes)
{
    // The name may contain folders, as in slow/file.bin; they are created under the root first.
    const std::string path = Root() + "/" + name;
    fetchwell::MakeParentFolders(path);
    nettest::WriteFile(path, bytes);
}

std::string LauncherServer::Config() const
{
    const std::string dir = m_folder.path();
    // The same locations go into the plain server and both TLS servers. /slow/ is held to 50k
    // bytes a second, so a 500k file takes about ten seconds, long enough to act during a
    // transfer.
    const std::string locations = "    root " + dir +
                                  "/www;\n"
                                  "    location = /broken/download/updates/minerdeploy.json { return 500; }\n"
                                  "    location = /moved { return 302 /file.bin; }\n"
                                  "    location /slow/ { limit_rate 50k; }\n";
    // The parameter hides the member of the same name, so the second call really listens on
    // wrongNamePort.
    auto tls = [&](int tlsPort, const char* name) {
        return "  server { listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl; ssl_certificate " + dir + "/" + name +
               ".pem; ssl_certificate_key " + dir + "/" + name + ".key;\n" + locations + "  }\n";
    };
    std::string temp;
    // Temporary folders are moved below the test folder, so nginx doesn't depend on access to its
    // built-in paths.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        temp += "  " + std::string(kind) + "_temp_path " + dir + "/temp/" + kind + ";\n";
    // With the daemon and the master process off, nginx stays the one process that was started,
    // and stopping that child stops the server.
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
           "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n" + temp +
           "  server { listen 127.0.0.1:" + std::to_string(port) + ";\n" + locations + "  }\n" + tls(tlsPort, "ip") +
           tls(wrongNamePort, "other") + "}\n";
}

LauncherFolder::LauncherFolder()
{
    CopyProgram(BOOTWARDEN_PROGRAM, m_folder / "Bootwarden");
    CopyProgram(FETCHWELL_PROGRAM, m_folder / "Fetchwell");
}

void LauncherFolder::WriteConfig(const std::string& text) const
{
    nettest::WriteFile(m_folder / "Bootwarden.conf", text);
}

// Returns the exit code, 128 plus the signal number for a killed program (137 for SIGKILL), or -1
// if it couldn't start or ran too long. Error output goes to a file, not a pipe, so a talkative
// program can't block on a full pipe while nobody reads.
int RunCaptured(const std::vector<std::string>& argv, std::string* errors)
{
    char path[] = "/tmp/launcher-errXXXXXX";
    const int file = mkstemp(path);
    bootwarden::SpawnOptions options;
    options.stderrFd = file;
    bootwarden::Child child;
    if (bootwarden::Spawn(argv, options, child) != 0) {
        close(file);
        unlink(path);
        return -1;
    }
    close(file);
    int code = -1;
    // 600 polls with 100000 microseconds between them allow about 60 seconds.
    for (int waited = 0; waited < 600; ++waited) {
        int status = 0;
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Marks the child as collected, so the code below doesn't signal a process id that may
            // already belong to another process.
            child.pid = -1;
            break;
        }
        usleep(100000);
    }
    if (child.pid > 0) {
        // The negative id addresses the whole process group, so helpers in it end too. This relies
        // on the child leading its own group.
        kill(-child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
    }
    if (child.pidfd >= 0)
        close(child.pidfd);
    // Read after the program has ended, so its own output is complete. When the start fails,
    // errors is left untouched.
    if (errors)
        *errors = nettest::ReadFile(path);
    unlink(path);
    return code;
}

} // namespace launchertest
