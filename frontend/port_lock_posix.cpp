#include "frontend/port_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "serial/device_text.h"

namespace frontend {

namespace {

std::string LockDir() {
    const char* dir = std::getenv(kLockDirVariable);
    return dir && *dir ? dir : kDefaultLockDir;
}

// The process id a lock file holds (ten digits and a newline, or the old binary int); 0 none.
long HolderPid(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n == sizeof(int)) {
        int binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        if (binary > 0) return binary;
    }
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return pid > 0 && pid <= INT_MAX ? pid : 0;
}

bool Alive(long pid) {
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string ProgramOf(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty()) return "a program";
    return devicetext::Shown(name);
}

// Makes the lock file at `path` with our id, if there is none: 1 made, 0 one is there, -1 locks
// cannot be made in the folder. Written aside and linked into place, so that no other program
// ever reads it half written (and takes it for a stale one).
int MakeLock(const std::string& dir, const std::string& path) {
    const std::string aside = dir + "/LTMP." + std::to_string(getpid());
    unlink(aside.c_str());
    const int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    const bool written = write(fd, text, size_t(n)) == n;
    close(fd);
    int made = -1;
    if (written) made = link(aside.c_str(), path.c_str()) == 0 ? 1 : errno == EEXIST ? 0 : -1;
    unlink(aside.c_str());
    return made;
}

} // namespace

std::string CPortLock::FileName(const std::string& port) {
    char* real = realpath(port.c_str(), nullptr);
    std::string name = real ? real : port;
    std::free(real);
    if (name.compare(0, 5, "/dev/") == 0) name = name.substr(5);
    for (char& c : name)
        if (c == '/') c = '_';
    return "LCK.." + name;
}

bool CPortLock::Take(const std::string& port, std::string* holder) {
    Release();
    const std::string dir = LockDir();
    const std::string path = dir + "/" + FileName(port);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int made = MakeLock(dir, path);
        if (made == 1) {
            m_path = path;
            return true;
        }
        if (made < 0) return true; // no locks here: the exclusive open still keeps others out
        const long pid = HolderPid(path);
        if (pid == long(getpid())) return true; // our own, from a job that has not let go yet
        if (pid && Alive(pid)) {
            *holder = ProgramOf(pid) + " (pid " + std::to_string(pid) + ")";
            return false;
        }
        // Its process has gone (or it holds nothing readable): a stale lock.
        unlink(path.c_str());
    }
    return true;
}

void CPortLock::Release() {
    if (m_path.empty()) return;
    // Only our own: a lock taken over meanwhile is the other's.
    if (HolderPid(m_path) == long(getpid())) unlink(m_path.c_str());
    m_path.clear();
}

} // namespace frontend
