// The device protocol in one place: command frames, data packets, CRC-16, the reply bytes and the
// protocol's limits and timings. Pure functions and constants: no port, file or window here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol {

// ---- the link ----
constexpr uint32_t kUpdateBaud = 921600;

// ---- command frames: '$', command, payload length L, payload, check byte, '?' '?' ----
constexpr uint8_t kStart = '$';
constexpr uint8_t kEnd = '?';
constexpr uint8_t kCmdVersion = 'V';
constexpr uint8_t kCmdStart = 'D';
constexpr int kVersionQueryLen = 6;
constexpr int kStartCommandLen = 15;
constexpr int kFrameOverhead = 6;
// The longest frame the reply scanner recognises: a payload of at most 9 bytes.
constexpr int kLongestFrame = 15;

// Sum of the command, the length byte and the payload, modulo 256.
uint8_t CheckByte(const uint8_t* frame, int payloadLen);

// Fills `out` with the version query; returns its length.
int BuildVersionQuery(uint8_t* out);

// Fills `out` with the start command announcing `address` and `size`; returns its length.
int BuildStartCommand(uint8_t* out, uint32_t address, uint32_t size);

// Finds command frames in the bytes read from the device, one byte at a time. Every '$' among the
// last bytes may begin a frame, so that no junk before a frame hides it (a '$' of a prompt, a log
// line or a GPS sentence, a frame that was cut or damaged): each valid frame is handed over at
// its last byte, and frames may overlap.
class CReplyScanner {
  public:
    void Reset() { m_begin = m_end = m_found = 0; }
    // Takes the next byte; how many valid frames end with it (more than one when a valid frame
    // ends with another). Frame(i)/Length(i) hold them, the longest first, until the next call.
    int Push(uint8_t b);
    const uint8_t* Frame(int i = 0) const { return m_buf + m_frameAt[i]; }
    int Length(int i = 0) const { return m_end - m_frameAt[i]; }
    // Bytes held from the first '$' that may still begin a frame; 0 while waiting for a '$'.
    int Pending() const { return m_end - m_begin; }
    // 1 when a frame of `command` may still complete with bytes to come.
    int Awaits(uint8_t command) const;

  private:
    // 1 when a frame that begins at `start` may still complete with bytes to come.
    int MayComplete(int start) const;

    // Room for two windows of the longest frame: the held bytes move back to the start only
    // when the end is reached.
    uint8_t m_buf[2 * kLongestFrame] = {};
    int m_begin = 0, m_end = 0;
    int m_frameAt[kLongestFrame] = {};
    int m_found = 0;
};

// ---- the version reply: capacity codes and start addresses ----
constexpr uint32_t kNewStartAddress = 0x1000;
constexpr uint32_t kOldStartAddress = 0x1B0000;
// The largest image each capacity code takes; 0: no image.
uint32_t CapacityLimit(uint8_t code);
// The largest image any device can take (capacity code 3).
constexpr uint32_t kLargestCapacity = 0xFFF000;
// 1 when the complete frame of `length` bytes is the version query itself: the port gave back
// what was sent, and no camera answered.
int IsVersionQuery(const uint8_t* frame, int length);

// ---- the block transfer (XMODEM-1K with CRC) ----
constexpr uint8_t kSTX = 0x02;
constexpr uint8_t kEOT = 0x04;
constexpr uint8_t kACK = 0x06;
constexpr uint8_t kNAK = 0x15;
constexpr uint8_t kCAN = 0x18;
constexpr uint8_t kCRC = 'C';
constexpr uint8_t kFill = 0x1A;
constexpr int kMaxBlockSize = 1024;
constexpr int kPacketOverhead = 5; // lead byte, block number, complement, two CRC bytes
constexpr int kMaxPacketLen = kMaxBlockSize + kPacketOverhead;
constexpr int kEotCount = 4;
// The standard sender's abort: two CAN bytes tell the receiver that the transfer is over.
constexpr uint8_t kAbort[] = {kCAN, kCAN};
// What receivers send after their CANs to tidy up a terminal: backspaces, a line end.
constexpr uint8_t kBS = 0x08;
constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;

// 1 when one read from the device holds its refusal whatever its last byte: CAN CAN, or a CAN
// followed by nothing but BS, CR and LF (the common forms of the abort: CAN x5 BS x5, CAN CR LF).
int HoldsRefusal(const uint8_t* read, uint32_t length);
// 1 when one read holds the byte `b` anywhere.
int Holds(const uint8_t* read, uint32_t length, uint8_t b);

// What every data packet is made of. The device takes STX packets of 1024 bytes.
struct TransferParams {
    uint8_t leadByte = kSTX;
    int32_t blockSize = kMaxBlockSize;
    int32_t packetLen = kMaxPacketLen;
};
// 1 when the packets fit the buffers: a block of 1 to 1024 bytes and a packet 5 bytes longer.
int IsValid(const TransferParams& params);

// CRC-16/XMODEM (polynomial 0x1021, initial 0, most significant bit first); 0 for length <= 0.
uint16_t Crc16(const uint8_t* data, int length);

// Fills `out` (params.packetLen bytes) with the data packet of `data` (params.blockSize bytes)
// under `blockNo`; returns the packet's length.
int BuildDataPacket(uint8_t* out, const TransferParams& params, uint8_t blockNo,
                    const uint8_t* data);

// ---- progress: the value of each progress notification, one encoding for every reader ----
// Data packets for an image of `imageSize` bytes, a partial block counting as a whole one.
int32_t BlockCount(uint64_t imageSize, int32_t blockSize);
// Blocks per progress notification: a hundredth of the blocks, at least 1.
int32_t ProgressStep(int32_t blockCount);
// 1 when the packet sent after an ACK, which makes `sent` packets out, is reported; *value is
// then the notification's value (sent / step, so it can pass 100).
int IsProgressPoint(int32_t sent, int32_t step, unsigned* value);
// The packets out when the notification `value` came, for an image of `blockCount` blocks.
int32_t BlocksSentAt(unsigned value, int32_t blockCount);
// Of those, the ones the device had acknowledged: all but the one just sent.
int32_t BlocksConfirmedAt(unsigned value, int32_t blockCount);

// ---- timings and retries ----
// Every duration is counted on a monotonic clock, in milliseconds.
constexpr int kReplySeconds = 10; // for each reply byte during the transfer
constexpr int64_t kReplyMs = int64_t{kReplySeconds} * 1000;
// The same packet NAKed this often in a row ends the update, as with the standard sender.
constexpr int kNakLimit = 10;
// After the EOTs the device's answer is awaited as long as any reply (kReplyMs). Once it has sent
// a NAK or another byte that is no answer, an ACK that would still follow is awaited for twice
// its slowest reply, within these (some receivers NAK the first EOT, ACK the second).
constexpr int64_t kEotReplyMinMs = 1000;
constexpr int64_t kEotReplyMaxMs = kReplyMs;
constexpr int kListenBatch = 16; // the handshake reads at most this many bytes at a time
constexpr unsigned kListenPauseMs = 10;
constexpr int kListenPolls = 200;
constexpr int kWriteAttempts = 5;
constexpr int kReadAttempts = 5;
constexpr unsigned kRetryPauseMs = 1;

} // namespace protocol
