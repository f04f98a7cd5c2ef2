#include "station/progress.h"

#include <algorithm>

#include "engine/protocol.h"

namespace station {

namespace {
constexpr int kBarWidth = 30;
}

CProgress::CProgress(FILE* out, bool terminal, uint64_t imageSize, int blockSize)
    : m_out(out), m_terminal(terminal), m_imageSize(imageSize), m_blockSize(blockSize),
      m_blocks(protocol::BlockCount(imageSize, blockSize)) {}

uint64_t CProgress::BytesConfirmed(unsigned value) const {
    const int32_t blocks = protocol::BlocksConfirmedAt(value, m_blocks);
    return std::min<uint64_t>(m_imageSize,
                              static_cast<uint64_t>(blocks) * static_cast<uint64_t>(m_blockSize));
}

int CProgress::Percent(unsigned value) const {
    if (m_imageSize == 0) return 0;
    return static_cast<int>(BytesConfirmed(value) * 100 / m_imageSize);
}

void CProgress::Update(unsigned value, int64_t nowMs) {
    Show(Percent(value), BytesConfirmed(value), nowMs);
}

void CProgress::Complete(int64_t nowMs) {
    Show(100, m_imageSize, nowMs);
}

void CProgress::Show(int percent, uint64_t bytes, int64_t nowMs) {
    if (m_startMs < 0) m_startMs = nowMs;
    if (!m_terminal) {
        // One line per tenth, so a log stays short.
        if (percent / 10 != m_lastPercent / 10 || m_lastPercent < 0)
            std::fprintf(m_out, "progress %d%%\n", percent);
        m_lastPercent = percent;
        std::fflush(m_out);
        return;
    }
    const double seconds = static_cast<double>(nowMs - m_startMs) / 1000.0;
    const double rate = seconds > 0.05 ? static_cast<double>(bytes) / seconds : 0.0;
    const int filled = percent * kBarWidth / 100;
    char bar[kBarWidth + 1];
    for (int i = 0; i < kBarWidth; ++i)
        bar[i] = i < filled ? '#' : '-';
    bar[kBarWidth] = '\0';
    // The whole line in one write: a console pays for every write.
    char line[160];
    int n =
        std::snprintf(line, sizeof line, "\r[%s] %3d%%  %7.1f KiB/s", bar, percent, rate / 1024.0);
    if (rate > 0.0 && n > 0 && n < static_cast<int>(sizeof line)) {
        const long left = static_cast<long>(static_cast<double>(m_imageSize - bytes) / rate + 0.5);
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "  %ld:%02ld left ",
                           left / 60, left % 60);
    }
    if (n > static_cast<int>(sizeof line) - 1) n = static_cast<int>(sizeof line) - 1;
    if (n > 0) std::fwrite(line, 1, static_cast<size_t>(n), m_out);
    std::fflush(m_out);
    m_drawn = true;
}

void CProgress::Finish() {
    if (m_drawn) std::fputc('\n', m_out);
    m_drawn = false;
}

} // namespace station
