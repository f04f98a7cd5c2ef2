#include "platform/os.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

platform::PathString ToPath(const std::string& utf8) {
    return utf8;
}

std::FILE* CreateForWriting(const std::string& utf8) {
    return std::fopen(utf8.c_str(), "wbe");
}

std::FILE* OpenForReading(const platform::PathString& path) {
    return std::fopen(path.c_str(), "rb");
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
