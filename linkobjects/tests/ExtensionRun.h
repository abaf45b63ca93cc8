// What the script extensions' tests share: a properties folder, a working folder and a data
// root of the test's own, scripts run by the real runner (renderhost -scriv) that links the
// built extensions, and outside programs run beside it, all under one frozen clock.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace exttest {

namespace fs = std::filesystem;

// The clock every run of a test sees.
constexpr const char* kFrozenTime = "2013-05-24 00:00:00";
// A child still running then hangs: it is killed and its outcome says so. A test whose
// runs each do slow work (an office conversion takes a minute and more under the
// sanitizers on a loaded machine) sets a longer bound of its own (m_hangSeconds).
constexpr unsigned kHangSeconds = 120;

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines a script printed that start with the tag, the tag taken off, in order.
inline std::vector<std::string> Tagged(const std::string& out, const std::string& tag)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(tag);
        if (at != std::string::npos)
            lines.push_back(line.substr(at + tag.size()));
    }
    return lines;
}

class ExtensionRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velumi-ext-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        ::chmod(pattern, 0755);
        for (const char* folder : {"props", "work", "data", "tmp", "scripts", "devices"}) {
            fs::create_directories(m_root / folder);
            ::chmod((m_root / folder).c_str(), 0755);
        }
        WriteProperties("");
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    fs::path Write(const fs::path& relative, const std::string& bytes)
    {
        const fs::path path = m_root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        ::chmod(path.c_str(), 0644);
        return path;
    }
    // The installation's settings: the devices folder, plus the test's own lines.
    void WriteProperties(const std::string& lines)
    {
        Write("props/local.properties", "ExternalDevicePath=" + DevicesFolder() + "\n" + lines);
    }
    // Where the runner loads devices and extensions from: the build's folder, or one the
    // test fills (fs::path m_root / "devices", made 0755).
    virtual std::string DevicesFolder() const
    {
#ifdef VELUMI_EXTENSIONS_DIR
        return VELUMI_EXTENSIONS_DIR;
#else
        return (m_root / "devices").string();
#endif
    }
    void SetEnvironment(const std::string& name, const std::string& value) { m_environment[name] = value; }

    // The script run by the runner under the frozen clock.
    Outcome RunScript(const std::string& source, std::vector<std::string> extra = {})
    {
        const fs::path script = Write("scripts/run.dct", source);
        std::vector<std::string> args{
            "faketime", "-f", kFrozenTime, RENDERHOST_PROGRAM, "-scriv", "-propdir", (m_root / "props").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(script.string());
        return Run(args);
    }
    // The engine's property listing (renderhost -i) over the test's folder.
    Outcome ListProperties() { return Run({RENDERHOST_PROGRAM, "-p", (m_root / "props").string(), "-i"}); }
    // A Python program of the test, under the same clock, run by Debian's interpreter: the
    // modules it needs (botocore) are the Debian packages the setup installs.
    Outcome RunPython(const std::string& program, const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"faketime", "-f", kFrozenTime, "/usr/bin/python3", program};
        all.insert(all.end(), args.begin(), args.end());
        return Run(all);
    }

    // The program (searched in PATH) in its own process group, in the work folder, with a
    // data root and temporary folder of the test's own.
    Outcome Run(std::vector<std::string> args)
    {
        const fs::path outPath = m_root / "stdout.txt";
        const fs::path errPath = m_root / "stderr.txt";
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string data = (m_root / "data").string();
        const std::string tmp = (m_root / "tmp").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (::chdir((m_root / "work").c_str()) != 0)
                ::_exit(120);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            ::setenv("TZ", "UTC", 1);
            ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
            // The sanitizer runtime comes after faketime's preloaded library; that is fine.
            ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
            for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                                     "AWS_DEFAULT_REGION", "AWS_REGION"})
                ::unsetenv(name);
            for (const auto& [name, value] : m_environment)
                ::setenv(name.c_str(), value.c_str(), 1);
            ::alarm(m_hangSeconds);
            ::execvp(argv[0], argv.data());
            ::_exit(121);
        }
        Outcome outcome;
        int status = 0;
        ::waitpid(pid, &status, 0);
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = ReadFile(outPath);
        outcome.err = ReadFile(errPath);
        EXPECT_NE(outcome.exitCode, 121) << args[0] << " is installed by scripts/setup.sh";
        return outcome;
    }

    fs::path m_root;
    std::map<std::string, std::string> m_environment;
    unsigned m_hangSeconds = kHangSeconds;
};

} // namespace exttest
