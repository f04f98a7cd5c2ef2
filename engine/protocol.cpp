#include "engine/protocol.h"

#include <array>
#include <cstring>

namespace protocol {

namespace {

void PutLe32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

// Call it after the payload is written from out + 3 on, since the check byte covers it.
int FinishFrame(uint8_t* out, uint8_t command, int payloadLen) {
    out[0] = kStart;
    out[1] = command;
    out[2] = static_cast<uint8_t>(payloadLen);
    out[3 + payloadLen] = CheckByte(out, payloadLen);
    out[4 + payloadLen] = kEnd;
    out[5 + payloadLen] = kEnd;
    return payloadLen + kFrameOverhead;
}

// Entry i is the register after eight shifts with i in its high byte, so Crc16 needs one lookup
// per byte. For 1, 0x0100 reaches 0x8000 after seven shifts, and the eighth leaves 0x1021.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t reg = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            reg = static_cast<uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
        table[i] = reg;
    }
    return table;
}

// Computed by the compiler, so it sits in the program as constant data.
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x1021 && kCrcTable[2] == 0x2042 && kCrcTable[3] == 0x3063);

} // namespace

uint8_t CheckByte(const uint8_t* frame, int payloadLen) {
    unsigned sum = 0;
    for (int i = 1; i <= 2 + payloadLen; ++i)
        sum += frame[i];
    return static_cast<uint8_t>(sum);
}

int BuildVersionQuery(uint8_t* out) {
    return FinishFrame(out, kCmdVersion, 0);
}

int BuildStartCommand(uint8_t* out, uint32_t address, uint32_t size) {
    // Address, size and the final byte fill out[3] to out[11], the 9 payload bytes.
    PutLe32(out + 3, address);
    PutLe32(out + 7, size);
    out[11] = 2;
    return FinishFrame(out, kCmdStart, 9);
}

int CReplyScanner::MayComplete(int start) const {
    const int held = m_end - start;
    if (held < 3) return 1; // the length byte is still to come
    const int length = m_buf[start + 2] + kFrameOverhead;
    return length <= kLongestFrame && held < length ? 1 : 0;
}

int CReplyScanner::Push(uint8_t b) {
    m_found = 0;
    if (m_begin == m_end) {
        m_begin = m_end = 0;
        if (b != kStart) return 0;
    }
    if (m_end == static_cast<int>(sizeof m_buf)) {
        std::memmove(m_buf, m_buf + m_begin, static_cast<size_t>(m_end - m_begin));
        m_end -= m_begin;
        m_begin = 0;
    }
    m_buf[m_end++] = b;
    int firstOpen = m_end;
    for (int start = m_begin; start < m_end; ++start) {
        if (m_buf[start] != kStart) continue;
        const int held = m_end - start;
        if (MayComplete(start)) {
            if (firstOpen == m_end) firstOpen = start;
            continue;
        }
        // Complete here: the length byte says this byte is its last, and it is closed and sums.
        const bool ends = held >= kFrameOverhead && held == m_buf[start + 2] + kFrameOverhead &&
                          m_buf[m_end - 2] == kEnd && b == kEnd;
        if (ends && CheckByte(m_buf + start, held - kFrameOverhead) == m_buf[m_end - 3])
            m_frameAt[m_found++] = start;
    }
    // Bytes before the first '$' that may still begin a frame are no longer needed.
    m_begin = firstOpen;
    return m_found;
}

int CReplyScanner::Awaits(uint8_t command) const {
    for (int start = m_begin; start < m_end; ++start)
        if (m_buf[start] == kStart && MayComplete(start) &&
            (m_end - start < 2 || m_buf[start + 1] == command))
            return 1;
    return 0;
}

int IsVersionQuery(const uint8_t* frame, int length) {
    uint8_t query[kVersionQueryLen];
    BuildVersionQuery(query);
    if (length != kVersionQueryLen) return 0;
    for (int i = 0; i < kVersionQueryLen; ++i)
        if (frame[i] != query[i]) return 0;
    return 1;
}

int HoldsRefusal(const uint8_t* read, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        if (read[i] != kCAN) continue;
        if (i + 1 < length && read[i + 1] == kCAN) return 1;
        uint32_t j = i + 1;
        while (j < length && (read[j] == kBS || read[j] == kCR || read[j] == kLF))
            ++j;
        if (j == length) return 1;
    }
    return 0;
}

int Holds(const uint8_t* read, uint32_t length, uint8_t b) {
    for (uint32_t i = 0; i < length; ++i)
        if (read[i] == b) return 1;
    return 0;
}

uint32_t CapacityLimit(uint8_t code) {
    switch (code) {
    case 1:
        return 0x3FF000;
    case 2:
        return 0x7FF000;
    case 3:
        return kLargestCapacity;
    default:
        // An unknown code gives 0, which HandleVersionReply refuses as too large for any image.
        return 0;
    }
}

int IsValid(const TransferParams& params) {
    return params.blockSize >= 1 && params.blockSize <= kMaxBlockSize &&
           params.packetLen == params.blockSize + kPacketOverhead;
}

uint16_t Crc16(const uint8_t* data, int length) {
    uint16_t reg = 0;
    for (int i = 0; i < length; ++i)
        reg = static_cast<uint16_t>((reg << 8) ^ kCrcTable[((reg >> 8) ^ data[i]) & 0xFF]);
    return reg;
}

int BuildDataPacket(uint8_t* out, const TransferParams& params, uint8_t blockNo,
                    const uint8_t* data) {
    for (int i = 0; i < params.blockSize; ++i)
        out[3 + i] = data[i];
    // The CRC covers the data alone and goes out high byte first.
    const uint16_t crc = Crc16(data, params.blockSize);
    out[0] = params.leadByte;
    out[1] = blockNo;
    // The complement of the block number: 254 for block 1.
    out[2] = static_cast<uint8_t>(255 - blockNo);
    out[params.packetLen - 2] = static_cast<uint8_t>(crc >> 8);
    out[params.packetLen - 1] = static_cast<uint8_t>(crc);
    return params.packetLen;
}

int32_t BlockCount(uint64_t imageSize, int32_t blockSize) {
    if (blockSize <= 0) return 0;
    // Rounds up: 1025 bytes in blocks of 1024 make 2, and an empty image makes 0.
    return static_cast<int32_t>((imageSize + static_cast<uint64_t>(blockSize) - 1) /
                                static_cast<uint64_t>(blockSize));
}

int32_t ProgressStep(int32_t blockCount) {
    // 250 blocks give a step of 2; below 200 the step is 1.
    return blockCount / 100 > 0 ? blockCount / 100 : 1;
}

// With a step of 2, blocks 1, 3 and 5 give the values 0, 1 and 2; *value is left alone between
// points.
int IsProgressPoint(int32_t sent, int32_t step, unsigned* value) {
    // After blocks 1, step + 1, 2 * step + 1, ...
    if (sent < 1 || step < 1 || (sent - 1) % step != 0) return 0;
    *value = static_cast<unsigned>(sent / step);
    return 1;
}

int32_t BlocksSentAt(unsigned value, int32_t blockCount) {
    const int64_t step = ProgressStep(blockCount);
    // With a step of 1 the value is the count itself; otherwise it is k after block k*step+1.
    const int64_t sent = step == 1 ? int64_t{value} : int64_t{value} * step + 1;
    // Capped at the total: of 250 blocks, value 2 means 5 sent, while 125 would give 251.
    return static_cast<int32_t>(sent < blockCount ? sent : blockCount);
}

int32_t BlocksConfirmedAt(unsigned value, int32_t blockCount) {
    // The newest block sent is not counted yet, so 5 sent means 4 confirmed.
    const int32_t sent = BlocksSentAt(value, blockCount);
    return sent > 0 ? sent - 1 : 0;
}

} // namespace protocol
