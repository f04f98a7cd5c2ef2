/*
 * Turns errno values into short phrases for the user; a code without a case of its own gets the C
 * library's wording.
 */
#include "platform/os.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string ErrnoText(int error) {
    switch (error) {
    case ENOENT:
        return "no such file";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EISDIR:
        return "it is a folder";
    case EBUSY:
    // On Linux EAGAIN has this same value, so it lands here too.
    case EWOULDBLOCK:
        return "busy: another program is using it";
    case ENOTTY:
        return "not a terminal (not a serial port)";
    case ENOSPC:
        return "no space left on the disk";
    default:
        return std::strerror(error);
    }
}

} // namespace platform
