// The image transfer: start command, stop-and-wait data packets driven by the device's reply
// bytes, then EOT.
#include "engine/flash.h"
#include "engine/frames.h"

using namespace flash;

namespace {
// The block arithmetic is signed 32-bit, so larger images are not sent.
constexpr uint64_t kMaxImageSize = 0x7FFFFFFF;
} // namespace

int CFLASH::BuildDataPacket(const uint8_t* data, int length) {
    for (int i = 0; i < length; ++i)
        m_frameBuf[3 + i] = data[i];
    const uint16_t crc = Crc16(data, length);
    m_frameBuf[0] = m_leadByte;
    m_frameBuf[1] = m_blockNo;
    m_frameBuf[2] = static_cast<uint8_t>(255 - m_blockNo);
    m_frameBuf[m_nPacketLen - 2] = static_cast<uint8_t>(crc >> 8);
    m_frameBuf[m_nPacketLen - 1] = static_cast<uint8_t>(crc);
    ++m_blockNo;
    return m_nPacketLen;
}

// Builds the data packet of the block buffer and writes it. 0, or the status of the failure: a
// packet that cannot be written is a link error.
int CFLASH::SendBlockPacket(uint32_t* lastLen) {
    *lastLen = static_cast<uint32_t>(BuildDataPacket(m_blockBuf, m_nBlockSize));
    return WriteFrame(m_frameBuf, *lastLen) ? 0 : kStatusLinkError;
}

// 'C': the first block of the image, from the start of the file. 0, or the status of the failure.
int CFLASH::SendFirstBlock(uint32_t* lastLen) {
    if (!m_file.SeekToBegin() || !ReadImageBlock(m_blockBuf, m_nBlockSize)) return kStatusFileError;
    return SendBlockPacket(lastLen);
}

// Sends the failure's notification, then closes up.
int CFLASH::FailTransfer(int code, unsigned value) {
    platform::SendStatus(value, code);
    return FinishTransfer(0);
}

// Closes the image file, then the port, after the final notification has been handled.
int CFLASH::FinishTransfer(int result) {
    m_file.Close();
    m_port.Close();
    return result;
}

int CFLASH::SendImage() {
    uint64_t fileSize = 0;
    if (!OpenImage(&fileSize) || fileSize > kMaxImageSize) {
        return FailTransfer(kStatusFileError, 0);
    }
    const int32_t imageSize = static_cast<int32_t>(fileSize);
    const int32_t blockCount =
        static_cast<int32_t>((fileSize + static_cast<uint64_t>(m_nBlockSize) - 1) / m_nBlockSize);
    const int32_t progressStep = blockCount / 100 > 0 ? blockCount / 100 : 1;

    const int startLen =
        frames::BuildStartCommand(m_frameBuf, m_nStartAddress, static_cast<uint32_t>(imageSize));
    if (!WriteFrame(m_frameBuf, static_cast<uint32_t>(startLen))) {
        return FailTransfer(kStatusLinkError, 0);
    }
    m_blockNo = 1;
    int32_t sent = 0;
    uint32_t lastLen = 0;
    while (sent < blockCount) {
        uint8_t reply = 0;
        m_port.ReadByte(&reply, kReplySeconds);
        if (reply == kACK) {
            if (!ReadImageBlock(m_blockBuf, m_nBlockSize)) {
                return FailTransfer(kStatusFileError,
                                    static_cast<unsigned>(int64_t{sent} * 100 / blockCount));
            }
            if (const int failed = SendBlockPacket(&lastLen)) return FailTransfer(failed, 0);
            ++sent;
            if ((sent - 1) % progressStep == 0)
                platform::SendStatus(static_cast<unsigned>(sent / progressStep), kStatusProgress);
        } else if (reply == kNAK) {
            // Until the first data packet is built, the start command is the last frame: a NAK
            // to it is a refusal, not a request to resend.
            if (m_frameBuf[0] == frames::kStart && m_frameBuf[1] == frames::kCmdStart) {
                return FailTransfer(kStatusRefused, 0);
            }
            if (!WriteFrame(m_frameBuf, lastLen)) {
                return FailTransfer(kStatusLinkError, 0);
            }
        } else if (reply == kCAN) {
            return FailTransfer(kStatusRefused, 0);
        } else if (reply == kCRC && sent == 0) {
            if (const int failed = SendFirstBlock(&lastLen)) return FailTransfer(failed, 0);
            ++sent;
        } else {
            // Silence, an unknown byte, or a 'C' once packets have gone out: resending block 1
            // under the next number would leave the last blocks unsent, so the link has failed.
            return FailTransfer(kStatusLinkError, 0);
        }
    }
    // The device's reply to the last packet is not read: EOT follows at once.
    int eotWritten = 0;
    m_frameBuf[0] = kEOT;
    while (eotWritten < kEotCount && WriteFrame(m_frameBuf, 1))
        ++eotWritten;
    if (eotWritten == 0) {
        return FailTransfer(kStatusLinkError, 0);
    }
    platform::SendStatus(100, kStatusDone);
    return FinishTransfer(1);
}
