/*
 * Answers the questions about paths, files, times, host name and errors with plain POSIX calls.
 * UTF-8 names go to the system byte for byte, and system errors are errno values, so their text
 * comes straight from ErrnoText.
 */
#include "platform/os.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

platform::PathString ToPath(const std::string& utf8) {
    return utf8;
}

std::FILE* CreateForWriting(const std::string& utf8) {
    // The "e" sets close-on-exec in the open itself, leaving no gap in which another thread could
    // start a program.
    return std::fopen(utf8.c_str(), "wbe");
}

std::FILE* OpenForReading(const platform::PathString& path) {
    return std::fopen(path.c_str(), "rb");
}

int SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0) return 0;
    if (first.st_dev == second.st_dev && first.st_ino == second.st_ino) return 1;
    // Two nodes of one device (a node made again elsewhere) are one port.
    const bool devices = (S_ISCHR(first.st_mode) && S_ISCHR(second.st_mode)) ||
                         (S_ISBLK(first.st_mode) && S_ISBLK(second.st_mode));
    return devices && first.st_rdev == second.st_rdev ? 1 : 0;
}

std::tm BrokenDownTime(int64_t unixTime, bool utc) {
    const std::time_t t = SystemCast<std::time_t>(unixTime);
    std::tm out{};
    if (utc)
        gmtime_r(&t, &out);
    else
        localtime_r(&t, &out);
    return out;
}

std::string HostName() {
    char name[256] = {};
    // One byte less is offered than the array holds, so the last stays zero even if a long name is
    // cut without a terminator.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string SystemErrorText(int error) {
    return ErrnoText(error);
}

int IsBusyError(int error) {
    return error == EBUSY || error == EWOULDBLOCK ? 1 : 0;
}

} // namespace platform
