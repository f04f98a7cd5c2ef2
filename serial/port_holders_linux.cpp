// The descriptors of other processes, as /proc lists them.
#include "serial/port_holders.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace portholders {
namespace {

// devpts slaves: majors 136 to 143 (UNIX98_PTY_SLAVE_MAJOR and the seven after it).
constexpr unsigned kPtySlaveMajor = 136;
constexpr unsigned kPtySlaveMajors = 8;

bool IsNumber(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

std::vector<std::string> Numbers(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (IsNumber(e->d_name)) names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The pseudo-terminal number of a slave device, -1 for any other device.
long PtyIndex(dev_t rdev) {
    const unsigned maj = major(rdev);
    if (maj < kPtySlaveMajor || maj >= kPtySlaveMajor + kPtySlaveMajors) return -1;
    return long(maj - kPtySlaveMajor) * 256 + long(minor(rdev));
}

std::string LinkTarget(const std::string& path) {
    char buffer[256];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

// The pseudo-terminal a master descriptor belongs to, from its fdinfo; -1 when it is none.
long MasterIndex(const std::string& procPid, const std::string& fd) {
    const std::string target = LinkTarget(procPid + "/fd/" + fd);
    if (target != "/dev/ptmx" && target != "/dev/pts/ptmx") return -1;
    std::ifstream info(procPid + "/fdinfo/" + fd);
    std::string line;
    while (std::getline(info, line))
        if (line.compare(0, 10, "tty-index:") == 0)
            return std::strtol(line.c_str() + 10, nullptr, 10);
    return -1;
}

std::string CommandName(const std::string& procPid) {
    std::ifstream comm(procPid + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "a program" : name;
}

// 0 none of its descriptors is the device; 1 it reads the device; 2 it is the pty's far side.
int HoldsDevice(const std::string& procPid, dev_t rdev, long ptyIndex) {
    const std::vector<std::string> fds = Numbers(procPid + "/fd");
    bool holds = false;
    for (const std::string& fd : fds) {
        struct stat st {};
        if (stat((procPid + "/fd/" + fd).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == rdev) {
            holds = true;
            break;
        }
    }
    if (!holds) return 0;
    // Only a holder is asked whether it has the master too: most processes hold neither.
    for (const std::string& fd : fds)
        if (ptyIndex >= 0 && MasterIndex(procPid, fd) == ptyIndex) return 2;
    return 1;
}

} // namespace

int FindOtherHolder(const std::string& device, const std::string& procRoot, Holder* found) {
    struct stat node {};
    if (stat(device.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return 0;
    const long ptyIndex = PtyIndex(node.st_rdev);
    const std::string self = std::to_string(getpid());
    for (const std::string& pid : Numbers(procRoot)) {
        if (pid == self) continue;
        const std::string procPid = procRoot + "/" + pid;
        if (HoldsDevice(procPid, node.st_rdev, ptyIndex) != 1) continue;
        found->pid = std::atoi(pid.c_str());
        found->program = CommandName(procPid);
        return 1;
    }
    return 0;
}

} // namespace portholders
