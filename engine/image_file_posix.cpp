// CImageFile on a POSIX file descriptor.
#include "engine/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Read gives its count as an int, so one read asks for no more than that holds.
const uint32_t kMaxReadCount = 0x7FFFFFFF;

} // namespace

int CImageFile::Open(const platform::PathChar* path) {
    Close();
    m_fd = open(path, O_RDONLY | O_CLOEXEC);
    return m_fd >= 0 ? 1 : 0;
}

int CImageFile::IsOpen() const {
    return m_fd >= 0 ? 1 : 0;
}

int CImageFile::GetLength(uint64_t* length) {
    struct stat info;
    if (!IsOpen() || fstat(m_fd, &info) != 0) return 0;
    *length = static_cast<uint64_t>(info.st_size);
    return 1;
}

int CImageFile::SeekToBegin() {
    if (!IsOpen()) return 0;
    return lseek(m_fd, 0, SEEK_SET) == 0 ? 1 : 0;
}

int CImageFile::Read(void* buffer, uint32_t count) {
    if (!IsOpen()) return -1;
    const size_t ask = count < kMaxReadCount ? count : kMaxReadCount;
    ssize_t got;
    do {
        got = read(m_fd, buffer, ask);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<int>(got);
}

void CImageFile::Close() {
    if (!IsOpen()) return;
    close(m_fd);
    m_fd = -1;
}
