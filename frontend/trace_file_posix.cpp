// The trace's file on POSIX systems (and in the page's memory file system).
#include "frontend/trace_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os.h"

namespace frontend {

int CTraceFile::Open(const std::string& path) {
    Close();
    // No O_TRUNC: only a regular file is emptied, once it is known to be one. Without O_NONBLOCK
    // a FIFO would wait here for a reader, and every write for room.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        m_errorText = errno == ENXIO ? std::string("no program reads it (a FIFO)")
                                     : platform::ErrnoText(errno);
        return 0;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)) {
        m_errorText = platform::ErrnoText(errno);
        close(fd);
        return 0;
    }
    m_handle = fd;
    return 1;
}

long CTraceFile::Write(const char* data, size_t length, int waitMs) {
    const int fd = static_cast<int>(m_handle);
    if (fd < 0) return -1;
    for (int tries = 0; tries < 2; ++tries) {
        const ssize_t n = write(fd, data, length);
        if (n >= 0) return static_cast<long>(n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            m_errorText = platform::ErrnoText(errno);
            return -1;
        }
        // No room: once more when the reader has made some, or within `waitMs`.
        pollfd p{fd, POLLOUT, 0};
        if (tries > 0 || poll(&p, 1, waitMs) <= 0) break;
    }
    return 0;
}

void CTraceFile::Close() {
    if (m_handle >= 0) close(static_cast<int>(m_handle));
    m_handle = -1;
}

} // namespace frontend
