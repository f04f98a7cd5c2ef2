// The image transfer: start command, stop-and-wait data packets driven by the device's reply
// bytes, the last packet's reply, then EOT and the device's answer to it. The bytes themselves
// come from protocol.h.
#include "engine/flash.h"

using namespace protocol;
using flash::EndReason;
using flash::EndStep;

namespace {

// After a byte that answers EOT with no ACK, how long an ACK that would still follow is
// awaited: twice the slowest reply this transfer has seen (the device's own pace), within the
// limits.
int EotReplySeconds(int64_t slowestMs) {
    const int64_t seconds = (2 * slowestMs + 999) / 1000;
    if (seconds < kEotReplyMinSeconds) return kEotReplyMinSeconds;
    return seconds > kEotReplyMaxSeconds ? kEotReplyMaxSeconds : static_cast<int>(seconds);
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
    return WriteFrame(m_frameBuf, *lastLen) ? 0 : WriteFailed();
}

// 'C': the first block of the image, from the start of the file. 0, or the status of the failure.
int CFLASH::SendFirstBlock(uint32_t* lastLen) {
    m_imagePos = 0;
    if (!ReadImageBlock(m_blockBuf, m_params.blockSize)) {
        m_end.reason = EndReason::ImageUnreadable;
        return kStatusFileError;
    }
    return SendBlockPacket(lastLen);
}

// One reply byte within `seconds`; 1 a byte came (the slowest reply so far is kept), 0 none.
// All the bytes of that read are in m_readLog.
int CFLASH::AwaitReply(uint8_t* reply, int seconds, int64_t* slowestMs) {
    m_readLog.Clear();
    const int64_t askedMs = m_waits->Milliseconds();
    if (!m_waits->ReadReply(m_port, reply, seconds)) return 0;
    if (m_readLog.Count() == 0) m_readLog.Keep(reply, 1);
    const int64_t tookMs = m_waits->Milliseconds() - askedMs;
    if (tookMs > *slowestMs) *slowestMs = tookMs;
    return 1;
}

// 1 when the last read holds the beginning of a version frame, "$V", also when a read ended
// between its two bytes.
int CFLASH::SawVersionFrame() {
    int seen = 0;
    for (uint32_t i = 0; i < m_readLog.Count(); ++i) {
        const uint8_t b = m_readLog.Bytes()[i];
        if (m_prevRx == kStart && b == kCmdVersion) seen = 1;
        m_prevRx = b;
    }
    return seen;
}

// Records why nothing came: the device hung up, or `seconds` ran out. The status is a link error.
int CFLASH::NothingCame(int seconds) {
    if (m_port.IsLost()) {
        m_end.reason = EndReason::HungUp;
    } else {
        m_end.reason = EndReason::NoReply;
        m_end.seconds = seconds;
    }
    return kStatusLinkError;
}

// Records why a write failed; the status is a link error.
int CFLASH::WriteFailed() {
    m_end.reason = m_port.IsLost() ? EndReason::HungUp : EndReason::WriteFailed;
    m_end.sysError = m_port.LastError();
    return kStatusLinkError;
}

// After the EOTs, for as long as any reply: a read that holds an ACK confirms; a CAN refuses; a
// NAK or another byte fails unless an ACK follows soon. Silence, or a hang-up, is a success only
// when the device acknowledged the last block (a camera may restart once it holds the image).
// 0 confirmed, else the status of the failure.
int CFLASH::AwaitEotAnswer(int64_t slowestMs, bool lastAcked) {
    // On the whole-second clock the listening ends when second `deadline` begins: the reply
    // limit, at most a second more, as for every other reply.
    int64_t deadline = m_waits->Seconds() + kReplySeconds + 1;
    int stray = -1;
    for (;;) {
        const int64_t now = m_waits->Seconds();
        uint8_t b = 0;
        m_readLog.Clear();
        // A wait of s seconds gives up once second now + s + 1 begins.
        if (now >= deadline ||
            !m_waits->ReadReply(m_port, &b, static_cast<int>(deadline - now - 1)))
            break;
        if (m_readLog.Count() == 0) m_readLog.Keep(&b, 1);
        const uint8_t* read = m_readLog.Bytes();
        const uint32_t length = m_readLog.Count();
        if (HoldsRefusal(read, length)) {
            m_end.reason = EndReason::Refused;
            m_end.byte = kCAN;
            return kStatusRefused;
        }
        if (Holds(read, length, kACK)) return 0;
        if (stray < 0) {
            const int64_t soon = m_waits->Seconds() + EotReplySeconds(slowestMs) + 1;
            if (soon < deadline) deadline = soon;
        }
        stray = b;
    }
    if (Cancelled()) {
        m_end.reason = EndReason::Cancelled;
        return kStatusLinkError;
    }
    if (stray >= 0) {
        m_end.reason = EndReason::Unexpected;
        m_end.byte = stray;
        return kStatusLinkError;
    }
    if (lastAcked) return 0;
    m_end.reason = EndReason::Unconfirmed;
    return kStatusLinkError;
}

// Tells a device that is taking the image that the transfer is over when the user cancelled or
// the sender gives up, then sends the failure's notification and closes up.
int CFLASH::FailTransfer(int code, unsigned value) {
    const bool abort = Cancelled() || m_end.reason == EndReason::NakLimit;
    if (Cancelled()) m_end.reason = EndReason::Cancelled;
    if (abort && m_bStartSent) {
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
    ReleaseImage();
    m_port.Close();
    return result;
}

int CFLASH::SendImage() {
    m_bStartSent = 0;
    m_end.step = EndStep::Start;
    // Held since the handshake began, or taken now by a transfer run on its own.
    if (!m_bImageHeld && !HoldImage()) {
        m_end.reason = EndReason::ImageUnreadable;
        return FailTransfer(kStatusFileError, 0);
    }
    const uint64_t fileSize = m_imageSize;
    if (fileSize > kLargestCapacity) {
        // No camera takes it, and it is not held: a file error, as for any image that cannot be
        // sent (the handshake says "too large" when a camera answers; a silent one cannot).
        m_end.reason = EndReason::ImageTooLarge;
        m_end.capacityLimit = kLargestCapacity;
        m_end.imageSize = fileSize;
        return FailTransfer(kStatusFileError, 0);
    }
    const int32_t imageSize = static_cast<int32_t>(fileSize);
    const int32_t blockSize = m_params.blockSize;
    const int32_t blockCount = BlockCount(fileSize, blockSize);
    const int32_t progressStep = ProgressStep(blockCount);
    m_end.blocks = blockCount;
    m_end.imageSize = fileSize;

    const int startLen =
        BuildStartCommand(m_frameBuf, m_nStartAddress, static_cast<uint32_t>(imageSize));
    if (!WriteFrame(m_frameBuf, static_cast<uint32_t>(startLen))) {
        return FailTransfer(WriteFailed(), 0);
    }
    m_bStartSent = 1;
    m_blockNo = 1;
    Phase phase = Phase::Announcing;
    int32_t sent = 0;
    uint32_t lastLen = 0;
    int64_t slowestMs = 0;
    int naksInRow = 0;
    // Once the device has asked for the last packet again, it answers it: only its ACK will do.
    bool lastAsked = false;
    bool lastAcked = false;
    // An empty image has no packet, and so no reply to wait for.
    while (blockCount > 0) {
        // Once every packet is out, the reply read is the one to the last packet.
        const bool lastReply = sent == blockCount;
        uint8_t reply = 0;
        const int got = AwaitReply(&reply, kReplySeconds, &slowestMs);
        if (Cancelled()) return FailTransfer(kStatusLinkError, 0);
        if (!got) {
            // A device that never answers the last packet may still expect EOT; one that hung up
            // takes no EOT, and that fails below.
            if (lastReply && !lastAsked && !m_port.IsLost()) break;
            return FailTransfer(NothingCame(kReplySeconds), 0);
        }
        // Sent to the old cameras' address because no reply came in time: a version reply now
        // is a new camera that answered late, and must not take the image there.
        if (phase == Phase::Announcing && m_nStartAddress == kOldStartAddress &&
            SawVersionFrame()) {
            m_end.reason = EndReason::VersionLate;
            return FailTransfer(kStatusLinkError, 0);
        }
        // Only the last byte of a read counts, but a refusal counts wherever it stands in it.
        if (HoldsRefusal(m_readLog.Bytes(), m_readLog.Count())) reply = kCAN;
        if (reply == kACK) {
            if (lastReply) {
                lastAcked = true;
                break;
            }
            naksInRow = 0;
            m_end.step = EndStep::Block;
            m_end.block = sent + 1;
            if (!ReadImageBlock(m_blockBuf, blockSize)) {
                m_end.reason = EndReason::ImageUnreadable;
                return FailTransfer(kStatusFileError,
                                    static_cast<unsigned>(int64_t{sent} * 100 / blockCount));
            }
            if (const int failed = SendBlockPacket(&lastLen)) return FailTransfer(failed, 0);
            phase = Phase::Sending;
            ++sent;
            unsigned value = 0;
            if (IsProgressPoint(sent, progressStep, &value)) SendStatus(value, kStatusProgress);
        } else if (reply == kNAK) {
            m_end.byte = reply;
            if (phase == Phase::Announcing) {
                m_end.reason = EndReason::Refused;
                return FailTransfer(kStatusRefused, 0);
            }
            if (++naksInRow >= kNakLimit) {
                m_end.reason = EndReason::NakLimit;
                m_end.count = naksInRow;
                return FailTransfer(kStatusLinkError, 0);
            }
            if (lastReply) lastAsked = true;
            if (!WriteFrame(m_frameBuf, lastLen)) return FailTransfer(WriteFailed(), 0);
            m_end.byte = -1;
        } else if (reply == kCAN) {
            m_end.reason = EndReason::Refused;
            m_end.byte = reply;
            return FailTransfer(kStatusRefused, 0);
        } else if (reply == kCRC && sent == 0) {
            m_end.step = EndStep::Block;
            m_end.block = 1;
            if (const int failed = SendFirstBlock(&lastLen)) return FailTransfer(failed, 0);
            phase = Phase::Sending;
            ++sent;
        } else {
            // An unknown byte, or a 'C' once packets have gone out: resending block 1 under the
            // next number would leave the last blocks unsent, so the link has failed.
            m_end.reason = EndReason::Unexpected;
            m_end.byte = reply;
            return FailTransfer(kStatusLinkError, 0);
        }
    }
    m_end.step = EndStep::Eot;
    int eotWritten = 0;
    m_frameBuf[0] = kEOT;
    while (eotWritten < kEotCount && WriteFrame(m_frameBuf, 1))
        ++eotWritten;
    if (eotWritten == 0) {
        return FailTransfer(WriteFailed(), 0);
    }
    // The device has been told that the transfer is over: a cancel from here on owes no abort.
    m_bStartSent = 0;
    if (const int failed = AwaitEotAnswer(slowestMs, lastAcked)) return FailTransfer(failed, 0);
    m_end.reason = EndReason::Done;
    SendStatus(100, kStatusDone);
    return FinishTransfer(1);
}
