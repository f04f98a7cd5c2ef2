#include "frontend/trace.h"

#include <cerrno>

#include "platform/os.h"

namespace frontend {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";
}

CTrace::~CTrace() {
    Close();
}

int CTrace::Open(const std::string& path) {
    m_file = platform::CreateForWriting(path);
    if (!m_file) {
        m_error = platform::ErrnoText(errno);
        return 0;
    }
    m_start = std::chrono::steady_clock::now();
    m_writeError = 0;
    Note("kestrix-update trace: milliseconds since the start, then tx (to the camera) or rx "
         "(from it) and the bytes in hex, or a status notification");
    return 1;
}

void CTrace::Sent(const uint8_t* data, uint32_t length) {
    Line("tx", data, length);
}

void CTrace::Received(const uint8_t* data, uint32_t length) {
    Line("rx", data, length);
}

void CTrace::Status(unsigned value, int code) {
    if (!m_file) return;
    const std::string text = "status " + std::to_string(code) + " " + std::to_string(value);
    Line(text.c_str(), nullptr, 0);
    // A status is where a support case looks: what came before it is on the disk by then.
    if (std::fflush(m_file) != 0 && m_writeError == 0) m_writeError = errno;
}

void CTrace::Note(const std::string& text) {
    if (!m_file) return;
    m_line = "# " + text + "\n";
    Put(m_line.data(), m_line.size());
}

void CTrace::Line(const char* tag, const uint8_t* data, uint32_t length) {
    if (!m_file) return;
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - m_start)
                             .count();
    char head[64];
    const int n = std::snprintf(head, sizeof head, "%lld.%03lld %s", us / 1000, us % 1000, tag);
    m_line.assign(head, n > 0 ? static_cast<size_t>(n) : 0);
    m_line.reserve(m_line.size() + 3 * size_t{length} + 1);
    for (uint32_t i = 0; i < length; ++i) {
        m_line += ' ';
        m_line += kHex[data[i] >> 4];
        m_line += kHex[data[i] & 0xF];
    }
    m_line += '\n';
    Put(m_line.data(), m_line.size());
}

void CTrace::Put(const char* text, size_t length) {
    if (std::fwrite(text, 1, length, m_file) != length && m_writeError == 0)
        m_writeError = errno ? errno : EIO;
}

int CTrace::Close() {
    if (!m_file) return m_writeError == 0;
    if (std::fflush(m_file) != 0 && m_writeError == 0) m_writeError = errno;
    if (std::fclose(m_file) != 0 && m_writeError == 0) m_writeError = errno;
    m_file = nullptr;
    if (m_writeError != 0) m_error = platform::ErrnoText(m_writeError);
    return m_writeError == 0;
}

} // namespace frontend
