#include "cli/image_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/os.h"

namespace cli {

namespace {
constexpr int kPollSliceMs = 100;
}

CImageSource::~CImageSource() {
    if (!m_tempPath.empty()) unlink(m_tempPath.c_str());
}

int CImageSource::MakeTemp() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrix-image-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd >= 0) m_tempPath = buf.data();
    return fd;
}

int CImageSource::UseFile(const std::string& path, uint64_t maxSize) {
    // Without blocking, so that a FIFO with no writer does not hold us in open().
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Refuse(path, platform::ErrnoText(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        return Refuse(path, platform::ErrnoText(e));
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        return Refuse(path, "it is a folder");
    }
    // A regular file that says it is whole is sent as it is; one that says it is empty may be a
    // file whose size the system makes up as it is read (/proc), so it is read like a stream.
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        close(fd);
        m_size = static_cast<uint64_t>(st.st_size);
        if (m_size < kImageHeaderLen) return Refuse(path, "too short for an image");
        if (m_size > maxSize) return Refuse(path, "larger than any camera takes");
        m_path = path;
        return 1;
    }
    const int ok = CopyStream(fd, path, maxSize, S_ISFIFO(st.st_mode));
    close(fd);
    return ok;
}

int CImageSource::WaitForData(int fd, int* quietMs, std::string* reason) {
    // In slices, so that an interruption is seen while the pipe is quiet.
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, kPollSliceMs);
    if (m_interrupted && m_interrupted()) {
        *reason = "stopped while it was being read";
        return -1;
    }
    if (r <= 0) {
        *quietMs += r == 0 ? kPollSliceMs : 0;
        if (*quietMs < kPipeQuietMs) return 0;
        *reason = "nothing came from it for " + std::to_string(kPipeQuietMs / 1000) + " s";
        return -1;
    }
    *quietMs = 0;
    return 1;
}

bool CImageSource::ReadsLater(int error) {
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace cli
