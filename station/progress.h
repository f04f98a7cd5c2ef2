// Progress display of kestrix-update: a bar with rate and time left on a terminal, plain lines
// otherwise.
#pragma once

#include <cstdint>
#include <cstdio>

namespace station {

class CProgress {
  public:
    CProgress(FILE* out, bool terminal, uint64_t imageSize, int blockSize);
    // A progress notification: `value` counts progress steps, not per cent.
    void Update(unsigned value, int64_t nowMs);
    // The transfer is complete: shows the full bar.
    void Complete(int64_t nowMs);
    // Ends the bar's line, if one is drawn.
    void Finish();

    // What the camera had acknowledged when the notification `value` came: never the whole
    // image, whose last block is confirmed only by the end of the update.
    int Percent(unsigned value) const;
    uint64_t BytesConfirmed(unsigned value) const;

  private:
    void Show(int percent, uint64_t bytes, int64_t nowMs);

    FILE* m_out;
    bool m_terminal;
    uint64_t m_imageSize;
    int m_blockSize;
    int32_t m_blocks;
    int64_t m_startMs = -1;
    int m_lastPercent = -1;
    bool m_drawn = false;
};

} // namespace station
