// The image transfer: start command, stop-and-wait data packets driven by the device's reply
// bytes, the last packet's reply, then EOT. The bytes themselves come from protocol.h.
#include "engine/flash.h"

using namespace protocol;

namespace {

// The block arithmetic is signed 32-bit, so larger images are not sent.
constexpr uint64_t kMaxImageSize = 0x7FFFFFFF;

// The reply to the last packet decides whether the device took it, but a device that never sends
// one must still be updated. So it gets twice the slowest reply this transfer has seen (the
// device's own pace, with room for writing its last block), at least a second and at most the
// limit every other reply has.
constexpr int kLastReplyMinSeconds = 1;
int LastReplySeconds(int64_t slowestMs) {
    const int64_t seconds = (2 * slowestMs + 999) / 1000;
    if (seconds < kLastReplyMinSeconds) return kLastReplyMinSeconds;
    return seconds > kReplySeconds ? kReplySeconds : static_cast<int>(seconds);
}

// Before the first data packet a NAK refuses the transfer; afterwards it asks for a resend.
enum class Phase { Announcing, Sending };

} // namespace

int CFLASH::BuildDataPacket(const uint8_t* data, int length) {
    const TransferParams packet{m_params.leadByte, length, m_params.packetLen};
    return protocol::BuildDataPacket(m_frameBuf, packet, m_blockNo++, data);
}

// Builds the data packet of the block buffer and writes it. 0, or the status of the failure: a
// packet that cannot be written is a link error.
int CFLASH::SendBlockPacket(uint32_t* lastLen) {
    *lastLen = static_cast<uint32_t>(BuildDataPacket(m_blockBuf, m_params.blockSize));
    return WriteFrame(m_frameBuf, *lastLen) ? 0 : kStatusLinkError;
}

// 'C': the first block of the image, from the start of the file. 0, or the status of the failure.
int CFLASH::SendFirstBlock(uint32_t* lastLen) {
    if (!m_file.SeekToBegin() || !ReadImageBlock(m_blockBuf, m_params.blockSize))
        return kStatusFileError;
    return SendBlockPacket(lastLen);
}

// One reply byte within `seconds`; 1 a byte came (the slowest reply so far is kept), 0 none.
int CFLASH::AwaitReply(uint8_t* reply, int seconds, int64_t* slowestMs) {
    const int64_t askedMs = platform::TimeMilliseconds();
    if (!m_port.ReadByte(reply, seconds)) return 0;
    const int64_t tookMs = platform::TimeMilliseconds() - askedMs;
    if (tookMs > *slowestMs) *slowestMs = tookMs;
    return 1;
}

// Tells a device that is taking the image that a cancelled transfer is over, then sends the
// failure's notification and closes up.
int CFLASH::FailTransfer(int code, unsigned value) {
    if (Cancelled() && m_bStartSent) {
        // The cancel also stops the port's writes; the abort is the one write that must go out.
        m_port.ClearCancel();
        m_port.Write(kAbort, sizeof kAbort);
    }
    SendStatus(value, code);
    return FinishTransfer(0);
}

// Closes the image file, then the port, after the final notification has been handled.
int CFLASH::FinishTransfer(int result) {
    m_file.Close();
    m_port.Close();
    return result;
}

int CFLASH::SendImage() {
    m_bStartSent = 0;
    uint64_t fileSize = 0;
    if (!OpenImage(&fileSize) || fileSize > kMaxImageSize) {
        return FailTransfer(kStatusFileError, 0);
    }
    const int32_t imageSize = static_cast<int32_t>(fileSize);
    const int32_t blockSize = m_params.blockSize;
    const int32_t blockCount =
        static_cast<int32_t>((fileSize + static_cast<uint64_t>(blockSize) - 1) / blockSize);
    const int32_t progressStep = blockCount / 100 > 0 ? blockCount / 100 : 1;

    const int startLen =
        BuildStartCommand(m_frameBuf, m_nStartAddress, static_cast<uint32_t>(imageSize));
    if (!WriteFrame(m_frameBuf, static_cast<uint32_t>(startLen))) {
        return FailTransfer(kStatusLinkError, 0);
    }
    m_bStartSent = 1;
    m_blockNo = 1;
    Phase phase = Phase::Announcing;
    int32_t sent = 0;
    uint32_t lastLen = 0;
    int64_t slowestMs = 0;
    // An empty image has no packet, and so no reply to wait for.
    while (blockCount > 0) {
        // Once every packet is out, the reply read is the one to the last packet.
        const bool lastReply = sent == blockCount;
        uint8_t reply = 0;
        const int got =
            AwaitReply(&reply, lastReply ? LastReplySeconds(slowestMs) : kReplySeconds, &slowestMs);
        if (Cancelled()) return FailTransfer(kStatusLinkError, 0);
        if (lastReply && (!got || reply == kACK)) {
            // Taken, or a device that does not answer the last packet: EOT tells. A device that
            // hung up takes no EOT, and that fails below.
            break;
        }
        if (!got) return FailTransfer(kStatusLinkError, 0);
        if (reply == kACK) {
            if (!ReadImageBlock(m_blockBuf, blockSize)) {
                return FailTransfer(kStatusFileError,
                                    static_cast<unsigned>(int64_t{sent} * 100 / blockCount));
            }
            if (const int failed = SendBlockPacket(&lastLen)) return FailTransfer(failed, 0);
            phase = Phase::Sending;
            ++sent;
            if ((sent - 1) % progressStep == 0)
                SendStatus(static_cast<unsigned>(sent / progressStep), kStatusProgress);
        } else if (reply == kNAK) {
            if (phase == Phase::Announcing) return FailTransfer(kStatusRefused, 0);
            if (!WriteFrame(m_frameBuf, lastLen)) return FailTransfer(kStatusLinkError, 0);
        } else if (reply == kCAN) {
            return FailTransfer(kStatusRefused, 0);
        } else if (reply == kCRC && sent == 0) {
            if (const int failed = SendFirstBlock(&lastLen)) return FailTransfer(failed, 0);
            phase = Phase::Sending;
            ++sent;
        } else {
            // An unknown byte, or a 'C' once packets have gone out: resending block 1 under the
            // next number would leave the last blocks unsent, so the link has failed.
            return FailTransfer(kStatusLinkError, 0);
        }
    }
    int eotWritten = 0;
    m_frameBuf[0] = kEOT;
    while (eotWritten < kEotCount && WriteFrame(m_frameBuf, 1))
        ++eotWritten;
    if (eotWritten == 0) {
        return FailTransfer(kStatusLinkError, 0);
    }
    SendStatus(100, kStatusDone);
    return FinishTransfer(1);
}
