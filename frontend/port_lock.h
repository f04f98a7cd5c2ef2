// The Unix convention for serial ports: before a program opens a port it takes the port's lock
// file, LCK..NAME under /run/lock (not the temporary folder, which a service's private one
// hides), holding its process id as ten digits and a newline. A second station on the same hub
// then sees whose port it is and leaves it alone. On Windows the port's own open is exclusive,
// and there is no lock file.
#pragma once

#include <string>

namespace frontend {

// Where the lock files go: the environment's KESTRIX_LOCK_DIR (for tests), else /run/lock.
constexpr char kLockDirVariable[] = "KESTRIX_LOCK_DIR";
constexpr char kDefaultLockDir[] = "/run/lock";

// A taken lock is released by Release or the destructor.
class CPortLock {
  public:
    CPortLock() = default;
    ~CPortLock() { Release(); }
    CPortLock(const CPortLock&) = delete;
    CPortLock& operator=(const CPortLock&) = delete;

    // True the lock is ours (or locks cannot be kept here at all: a folder that is missing or not
    // ours to write, which only leaves the port's exclusive open); false another living process
    // holds it, with `holder` naming it ("kestrix-update (pid 812)"). A lock whose process has
    // gone is taken over.
    bool Take(const std::string& port, std::string* holder);
    void Release();

    // The lock file's name for `port`: its device path, symlinks resolved, without "/dev/" and
    // with '/' as '_' ("/dev/ttyACM0" -> "LCK..ttyACM0", "/dev/pts/3" -> "LCK..pts_3").
    static std::string FileName(const std::string& port);

  private:
    std::string m_path; // "" not held
};

} // namespace frontend
