#include "cli/image_source.h"

// read, write and close, on Windows too (its C runtime's forms of them).
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os.h"

namespace cli {

namespace {
constexpr size_t kChunk = 65536;
}

int CImageSource::Refuse(const std::string& path, const std::string& reason) {
    m_error = "cannot use the image " + path + ": " + reason;
    return 0;
}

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
        // The count in the system's own type (ssize_t, or int on Windows).
        const auto wrote = write(out, data, n);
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
    int quietMs = 0;
    const int out = MakeTemp();
    if (out < 0) return Refuse(path, "no temporary file for a copy of it");
    std::vector<char> chunk(kChunk);
    uint64_t total = 0;
    int ok = 1;
    std::string reason;
    for (;;) {
        if (waitForWriter) {
            const int ready = WaitForData(fd, &quietMs, &reason);
            if (ready < 0) {
                ok = 0;
                break;
            }
            if (ready == 0) continue;
        }
        const auto n = read(fd, chunk.data(), platform::SystemCast<unsigned>(chunk.size()));
        // A Ctrl-C ends the writer of a pipe too, and its end then looks like the image's end;
        // a read that waits by itself (a Windows pipe) is only seen to be interrupted here.
        if (m_interrupted && m_interrupted()) {
            ok = 0;
            reason = "stopped while it was being read";
            break;
        }
        if (n == 0) break;
        if (n < 0) {
            if (ReadsLater(errno)) {
                // A device opened without blocking: wait for it as for a FIFO.
                waitForWriter = true;
                continue;
            }
            ok = 0;
            reason = platform::ErrnoText(errno);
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
