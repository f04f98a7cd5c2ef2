/*
 * Builds the command frames sent to the device and finds frames in the bytes that come back. Both
 * directions rely on CheckByte, and FinishFrame puts the envelope round each payload.
 */
#include "engine/frames.h"

namespace frames {

uint8_t CheckByte(const uint8_t* frame, int payloadLen) {
    unsigned sum = 0;
    for (int i = 1; i <= 2 + payloadLen; ++i)
        sum += frame[i];
    return static_cast<uint8_t>(sum);
}

static void PutLe32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

// The payload must already stand at out + 3, because the check byte sums it.
static int FinishFrame(uint8_t* out, uint8_t command, int payloadLen) {
    out[0] = kStart;
    out[1] = command;
    out[2] = static_cast<uint8_t>(payloadLen);
    out[3 + payloadLen] = CheckByte(out, payloadLen);
    out[4 + payloadLen] = kEnd;
    out[5 + payloadLen] = kEnd;
    return payloadLen + kFrameOverhead;
}

int BuildVersionQuery(uint8_t* out) {
    return FinishFrame(out, kCmdVersion, 0);
}

int BuildStartCommand(uint8_t* out, uint32_t address, uint32_t size) {
    PutLe32(out + 3, address);
    PutLe32(out + 7, size);
    out[11] = 2;
    return FinishFrame(out, kCmdStart, 9);
}

// A 3-byte payload completes at the 9th byte. If the end marks are missing there, bytes go on
// collecting until the 16th clears the buffer; a wrong check byte drops the frame at once.
bool CReplyScanner::Push(uint8_t b) {
    if (m_count == 0 && b != kStart) return false;
    m_buf[m_count++] = b;
    if (m_count == kScanBufferLen) {
        m_count = 0; // too long for any frame; the 16th byte goes with it
        return false;
    }
    if (m_count < kFrameOverhead || m_count != m_buf[2] + kFrameOverhead) return false;
    if (m_buf[m_count - 2] != kEnd || m_buf[m_count - 1] != kEnd) return false;
    const int len = m_count;
    m_count = 0;
    if (CheckByte(m_buf, len - kFrameOverhead) != m_buf[len - 3]) return false;
    m_frameLen = len;
    return true;
}

} // namespace frames
