// Command frames: '$', command, payload length L, payload, check byte, '?' '?'.
#pragma once

#include <cstddef>
#include <cstdint>

namespace frames {

constexpr uint8_t kStart = '$';
constexpr uint8_t kEnd = '?';
constexpr uint8_t kCmdVersion = 'V';
constexpr uint8_t kCmdStart = 'D';
constexpr int kVersionQueryLen = 6;
constexpr int kStartCommandLen = 15;
constexpr int kFrameOverhead = 6;
constexpr int kScanBufferLen = 16;

// Sum of the command, the length byte and the payload, modulo 256.
uint8_t CheckByte(const uint8_t* frame, int payloadLen);

// Fills `out` with the version query; returns its length.
int BuildVersionQuery(uint8_t* out);

// Fills `out` with the start command announcing `address` and `size`; returns its length.
int BuildStartCommand(uint8_t* out, uint32_t address, uint32_t size);

// Finds command frames in the bytes read from the device, one byte at a time.
class CReplyScanner {
  public:
    void Reset() { m_count = 0; }
    // Takes the next byte; true when it completed a valid frame, which Frame()/Length() then hold
    // until the next call.
    bool Push(uint8_t b);
    const uint8_t* Frame() const { return m_buf; }
    int Length() const { return m_frameLen; }

  private:
    uint8_t m_buf[kScanBufferLen] = {};
    int m_count = 0;
    int m_frameLen = 0;
};

} // namespace frames
