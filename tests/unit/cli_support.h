// The command line as a child process, for the tests that drive it as a user would.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/unit/temp_dir.h"

namespace clitest {

inline const char kCli[] = KESTRIX_BIN_DIR "/cli/kestrix-update";

// Every command line a test starts keeps its port locks in a folder of the test's own (ctest runs
// each test as a process of its own): the suites that run at the same time, and the locks that a
// command line killed by a test leaves behind, then never meet. A test that means the system's
// folder gives KESTRIX_LOCK_DIR as "".
inline const std::string kTestLockDir = [] {
    static std::string name = "/tmp/kestrix-locks-XXXXXX";
    if (!mkdtemp(name.data())) return std::string();
    setenv("KESTRIX_LOCK_DIR", name.c_str(), 1);
    std::atexit([] {
        if (std::system(("rm -rf '" + name + "'").c_str()) != 0) {
        }
    });
    return name;
}();

// Asks `done` every 50 ms until it holds or `ms` have passed; its last answer.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 30000) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

inline std::string Slurp(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, size_t(n));
    return s;
}

// A private folder for one test's files (and the CLI's temporary copies).
class CTempDir : public testsupport::CTempDir {
  public:
    CTempDir() : testsupport::CTempDir("kestrix-clitest") {}
};

// The CLI run through the shell, as a user types it (`args` as the shell reads them), with no
// input: its exit code (-1 when it died of a signal) and what it wrote.
struct RunResult {
    int exitCode = -1;
    std::string out, err;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline RunResult RunCli(const std::string& args, const char* locale = "C.UTF-8") {
    const std::string out = "/tmp/kestrix-cli-out-" + std::to_string(getpid());
    const std::string err = out + ".err";
    const std::string cmd = std::string("LC_ALL=") + locale + " " + kCli + " " + args + " >" + out +
                            " 2>" + err + " </dev/null";
    const int status = std::system(cmd.c_str());
    RunResult r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

// The CLI's command line and environment, made before a fork: the child of a process whose other
// threads (simulated cameras) may hold the allocator's lock must not allocate, so it only execs.
class CCliExec {
  public:
    CCliExec(const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env) {
        m_args.push_back(kCli);
        m_args.insert(m_args.end(), args.begin(), args.end());
        // This process's environment, with `env` in place of what it names.
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& [n, v] : env)
                replaced = replaced || n == name;
            if (!replaced) m_env.push_back(entry);
        }
        for (const auto& [name, value] : env)
            m_env.push_back(name + "=" + value);
        for (const std::string& a : m_args)
            m_argv.push_back(const_cast<char*>(a.c_str()));
        m_argv.push_back(nullptr);
        for (const std::string& e : m_env)
            m_envp.push_back(const_cast<char*>(e.c_str()));
        m_envp.push_back(nullptr);
    }
    // In the child: async-signal-safe calls only.
    [[noreturn]] void Exec() const {
        execve(kCli, m_argv.data(), m_envp.data());
        _exit(127);
    }

  private:
    std::vector<std::string> m_args, m_env;
    std::vector<char*> m_argv, m_envp;
};

// The CLI as a child process with its own pipes; the test decides when to read and signal.
class CCliProcess {
  public:
    CCliProcess(const std::vector<std::string>& args, const std::string& tmpdir,
                const char* locale = "C.UTF-8", int stdinFd = -1,
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
        int out[2], err[2];
        // Close-on-exec, so that no other test pipe stays open in the child.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::pair<std::string, std::string>> all = {{"LC_ALL", locale},
                                                                {"TMPDIR", tmpdir}};
        all.insert(all.end(), env.begin(), env.end());
        const CCliExec exec(args, all);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            if (stdinFd >= 0) dup2(stdinFd, 0);
            close(out[0]);
            close(err[0]);
            exec.Exec();
        }
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~CCliProcess() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
        if (m_err >= 0) close(m_err);
    }
    // Reads standard output up to and including `lines` lines.
    std::string ReadLines(int lines) {
        std::string got;
        char c;
        while (lines > 0 && read(m_out, &c, 1) == 1) {
            got += c;
            if (c == '\n') --lines;
        }
        return got;
    }
    void CloseOut() {
        close(m_out);
        m_out = -1;
    }
    void Signal(int sig) { kill(m_pid, sig); }
    // The exit code (-1 when it died of a signal); the rest of its output is kept.
    int Wait() {
        if (m_out >= 0) m_outText = Slurp(m_out);
        m_errText = Slurp(m_err);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Err() const { return m_errText; }
    const std::string& Out() const { return m_outText; }

  private:
    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
    bool m_reaped = false;
    std::string m_outText, m_errText;
};

} // namespace clitest
