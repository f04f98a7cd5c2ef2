/*
 * Reads, replaces and renames small files through POSIX calls, with the outcome as 1 or 0 and the
 * reason in errno. A replacement goes through WriteAll to a file beside the old one, is renamed
 * over it, and ends with SyncFolderOf. Nothing is kept between calls.
 */
#include "station/station_os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace station {

namespace {

// 1 when all of `text` went to `fd`; else 0 with errno.
int WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // A signal before any byte was written is no failure: the same rest is offered again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        done += size_t(n);
    }
    return 1;
}

// The folder's own entry flushed, so that a rename in it outlives a power cut.
void SyncFolderOf(const std::string& path) {
    // "/var/state" gives "/var" and "state" gives "."; "/state" needs its own case, since the part
    // before its slash is empty.
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

} // namespace

int ReadSmallFile(const std::string& path, size_t max, std::string* text) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    int error = 0;
    // Asked of the open descriptor, not of the path, so that the answer is about the very file
    // read below.
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (st.st_size < 0 || size_t(st.st_size) > max)
        error = EFBIG;
    text->clear();
    char buffer[4096];
    while (!error) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        text->append(buffer, size_t(n));
        // Checked again while reading, since the file may grow after fstat.
        if (text->size() > max) error = EFBIG;
    }
    close(fd);
    // Set after close, which may change errno itself.
    errno = error;
    return error ? 0 : 1;
}

int ReplaceFile(const std::string& path, const std::string& text) {
    // One name for the new file: one that a crash left behind is taken again, not piled up.
    const std::string fresh = path + ".new";
    const int fd =
        open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0) return 0;
    const bool written = WriteAll(fd, text) && fsync(fd) == 0;
    // Kept before close and unlink can change errno; a failed close or rename sets its own, read
    // below.
    const int error = errno;
    if (close(fd) != 0 || !written || rename(fresh.c_str(), path.c_str()) != 0) {
        const int why = written ? errno : error;
        unlink(fresh.c_str());
        errno = why;
        return 0;
    }
    SyncFolderOf(path);
    return 1;
}

int RenameFile(const std::string& path, const std::string& to) {
    return rename(path.c_str(), to.c_str()) == 0 ? 1 : 0;
}

bool ModeAllowsReadWrite(const std::string& path) {
    return access(path.c_str(), R_OK | W_OK) == 0;
}

} // namespace station
