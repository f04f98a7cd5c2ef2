#include "station/station_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace station {

namespace {

// 1 when the regular file at `path` is not empty and its last byte is no newline.
int EndsMidLine(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    struct stat st {};
    char last = '\n';
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        pread(fd, &last, 1, st.st_size - 1) != 1)
        last = '\n';
    close(fd);
    return last != '\n';
}

} // namespace

int CStationLog::OpenFile(const std::string& path, bool* midLine) {
    // Not blocking on a FIFO that nobody reads, and no log on a terminal's controlling side.
    const int fd =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) return Fail("cannot open the log", errno);
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    m_file = fdopen(fd, "a");
    if (!m_file) {
        const int why = errno;
        close(fd);
        return Fail("cannot open the log", why);
    }
    // Unbuffered: what a failed write left unwritten is not written later behind our back.
    setvbuf(m_file, nullptr, _IONBF, 0);
    *midLine = EndsMidLine(path) != 0;
    return 1;
}

bool CStationLog::PathMoved() const {
    struct stat open {};
    struct stat named {};
    if (fstat(fileno(m_file), &open) != 0) return false;
    if (stat(m_path.c_str(), &named) != 0) return true;
    return open.st_dev != named.st_dev || open.st_ino != named.st_ino;
}

int64_t CStationLog::Length() const {
    struct stat st {};
    return fstat(fileno(m_file), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

int CStationLog::CutTo(int64_t length) {
    return ftruncate(fileno(m_file), length) == 0 ? 1 : 0;
}

} // namespace station
