#include "cli/image_source.h"
#include "cli/run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace cli {

namespace {

constexpr size_t kChunk = 65536;
constexpr int kPollSliceMs = 100;

} // namespace

CImageSource::~CImageSource() {
    if (m_tempPath.empty()) return;
#ifdef _WIN32
    DeleteFileW(m_tempPath.c_str());
#else
    unlink(m_tempPath.c_str());
#endif
}

int CImageSource::Refuse(const std::string& path, const std::string& reason) {
    m_error = "cannot use the image " + path + ": " + reason;
    return 0;
}

#ifdef _WIN32

int CImageSource::MakeTemp() {
    wchar_t dir[MAX_PATH], name[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, dir) || !GetTempFileNameW(dir, L"kxu", 0, name)) return -1;
    m_tempPath = name;
    HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
}

int CImageSource::UseFile(const std::string& path, uint64_t maxSize) {
    const std::wstring wide = ToPath(path);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        return Refuse(path, e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? "no such file"
                            : e == ERROR_ACCESS_DENIED ? "permission denied"
                                                       : "cannot be opened");
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD type = GetFileType(h);
    if (type == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info)) {
        CloseHandle(h);
        if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Refuse(path, "it is a folder");
        m_size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
        if (m_size == 0) return Refuse(path, "it is empty");
        if (m_size < kImageHeaderLen) return Refuse(path, "too short for an image");
        if (m_size > maxSize) return Refuse(path, "larger than any camera takes");
        m_path = wide;
        return 1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0) {
        CloseHandle(h);
        return Refuse(path, "cannot be read");
    }
    const int ok = CopyStream(fd, path, maxSize, false);
    _close(fd);
    return ok;
}

#else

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
    if (fd < 0) return Refuse(path, ErrnoText(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        return Refuse(path, ErrnoText(e));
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

#endif

int CImageSource::UseBuiltIn(const uint8_t* data, uint64_t size) {
    const int out = MakeTemp();
    if (out < 0) {
        m_error = "cannot write the built-in image to a temporary file";
        return 0;
    }
    uint64_t left = size;
    while (left > 0) {
        const unsigned n =
            left > kChunk ? static_cast<unsigned>(kChunk) : static_cast<unsigned>(left);
        const int wrote = static_cast<int>(write(out, data, n));
        if (wrote <= 0) {
            close(out);
            m_error = "cannot write the built-in image to a temporary file";
            return 0;
        }
        data += wrote;
        left -= static_cast<uint64_t>(wrote);
    }
    if (close(out) != 0) {
        m_error = "cannot write the built-in image to a temporary file";
        return 0;
    }
    m_path = m_tempPath;
    m_size = size;
    return 1;
}

// Reads `fd` to its end into a temporary file of our own; more than `maxSize` bytes, a read error
// or, for a FIFO, kPipeQuietMs without a byte is refused.
int CImageSource::CopyStream(int fd, const std::string& path, uint64_t maxSize,
                             bool waitForWriter) {
#ifdef _WIN32
    (void)waitForWriter; // a Windows pipe read waits by itself
#else
    int quietMs = 0;
#endif
    const int out = MakeTemp();
    if (out < 0) return Refuse(path, "no temporary file for a copy of it");
    std::vector<char> chunk(kChunk);
    uint64_t total = 0;
    int ok = 1;
    std::string reason;
    for (;;) {
#ifndef _WIN32
        if (waitForWriter) {
            // In slices, so that an interruption is seen while the pipe is quiet.
            pollfd p{fd, POLLIN, 0};
            const int r = poll(&p, 1, kPollSliceMs);
            if (m_interrupted && m_interrupted()) {
                ok = 0;
                reason = "stopped while it was being read";
                break;
            }
            if (r <= 0) {
                quietMs += r == 0 ? kPollSliceMs : 0;
                if (quietMs < kPipeQuietMs) continue;
                ok = 0;
                reason = "nothing came from it for " + std::to_string(kPipeQuietMs / 1000) + " s";
                break;
            }
            quietMs = 0;
        }
#endif
        const int n = static_cast<int>(read(fd, chunk.data(), static_cast<unsigned>(chunk.size())));
        // A Ctrl-C ends the writer of a pipe too, and its end then looks like the image's end;
        // a read that waits by itself (a Windows pipe) is only seen to be interrupted here.
        if (m_interrupted && m_interrupted()) {
            ok = 0;
            reason = "stopped while it was being read";
            break;
        }
        if (n == 0) break;
        if (n < 0) {
#ifndef _WIN32
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitForWriter) {
                    // A device opened without blocking: wait for it as for a FIFO.
                    waitForWriter = true;
                }
                continue;
            }
#endif
            ok = 0;
            reason = ErrnoText(errno);
            break;
        }
        total += static_cast<uint64_t>(n);
        if (total > maxSize) {
            ok = 0;
            reason = "larger than any camera takes";
            break;
        }
        if (write(out, chunk.data(), static_cast<unsigned>(n)) != n) {
            ok = 0;
            reason = "the copy of it cannot be written";
            break;
        }
    }
    if (close(out) != 0 && ok) {
        ok = 0;
        reason = "the copy of it cannot be written";
    }
    if (!ok) return Refuse(path, reason);
    if (total == 0) return Refuse(path, "it is empty");
    if (total < kImageHeaderLen) return Refuse(path, "too short for an image");
    m_path = m_tempPath;
    m_size = total;
    return 1;
}

} // namespace cli
