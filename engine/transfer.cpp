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
int64_t EotReplyMs(int64_t slowestMs) {
    const int64_t ms = 2 * slowestMs;
    if (ms < kEotReplyMinMs) return kEotReplyMinMs;
    return ms > kEotReplyMaxMs ? kEotReplyMaxMs : ms;
}

} // namespace

// What the transfer knows between two of the device's replies.
struct CFLASH::Transfer {
    // Before the first data packet a NAK refuses the transfer; afterwards it asks for a resend.
    enum class Phase { Announcing, Sending };

    int32_t blockCount = 0;
    int32_t progressStep = 0;
    int32_t sent = 0;     // data packets written
    uint32_t lastLen = 0; // the length of the last packet, for a resend
    int64_t slowestMs = 0;
    int naksInRow = 0;
    Phase phase = Phase::Announcing;
    // Once the device has asked for the last packet again, it answers it: only its ACK will do.
    bool lastAsked = false;
    bool lastAcked = false;
    // The last packet has had its answer, or a silence that EOT may still settle.
    bool packetsDone = false;

    // Once every packet is out, the reply read is the one to the last packet.
    bool LastReply() const { return sent == blockCount; }
};

// The transfer's steps (StartTransfer, HandleReply and the On... handlers, AwaitEotAnswer,
// EndTransfer) give 1 when it goes on or is confirmed, and 0 once it has failed: the failure's
// end is set (FailTransfer), and the worker reports it once the port is closed.

int CFLASH::BuildDataPacket(const uint8_t* data, int length) {
    const TransferParams packet{m_params.leadByte, length, m_params.packetLen};
    return protocol::BuildDataPacket(m_frameBuf, packet, m_blockNo++, data);
}

// Builds the data packet of the block buffer and writes it; 1 written, 0 not (a link error, and
// why is recorded).
int CFLASH::SendBlockPacket(Transfer* t) {
    t->lastLen = static_cast<uint32_t>(BuildDataPacket(m_blockBuf, m_params.blockSize));
    if (!WriteFrame(m_frameBuf, t->lastLen)) {
        WriteFailed();
        return 0;
    }
    t->phase = Transfer::Phase::Sending;
    ++t->sent;
    return 1;
}

// One reply byte within `ms`; 1 a byte came (the slowest reply so far is kept), 0 none. All the
// bytes of that read are in m_readLog.
int CFLASH::AwaitReply(uint8_t* reply, int64_t ms, int64_t* slowestMs) {
    m_readLog.Clear();
    const int64_t askedMs = m_waits->Milliseconds();
    if (!m_waits->ReadReply(m_port, reply, ms)) return 0;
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

// Records why nothing came: the device hung up, or `seconds` ran out. It is a link error.
void CFLASH::NothingCame(int seconds) {
    if (m_port.IsLost()) {
        m_end.reason = EndReason::HungUp;
    } else {
        m_end.reason = EndReason::NoReply;
        m_end.seconds = seconds;
    }
}

// Records why a write failed; it is a link error.
void CFLASH::WriteFailed() {
    m_end.reason = m_port.IsLost() ? EndReason::HungUp : EndReason::WriteFailed;
    m_end.sysError = m_port.LastError();
}

// The image is held and fits a camera, and the start command has gone out.
int CFLASH::StartTransfer(Transfer* t) {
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
    t->blockCount = BlockCount(fileSize, m_params.blockSize);
    t->progressStep = ProgressStep(t->blockCount);
    m_end.blocks = t->blockCount;
    m_end.imageSize = fileSize;

    const int startLen =
        BuildStartCommand(m_frameBuf, m_nStartAddress, static_cast<uint32_t>(fileSize));
    if (!WriteFrame(m_frameBuf, static_cast<uint32_t>(startLen))) {
        WriteFailed();
        return FailTransfer(kStatusLinkError, 0);
    }
    m_bStartSent = 1;
    m_blockNo = 1;
    return 1;
}

// 1 when the last read ends inside or at the end of a version frame that the device sent again
// after the start command at the new address: a camera that retries its reply to the query, or
// sent it twice in one write. It is not the answer to the start command. The scanner goes on from
// the handshake's, so that a second frame that began in the handshake's last read is whole here.
int CFLASH::RepeatsVersionReply(const Transfer& t) {
    if (t.phase != Transfer::Phase::Announcing || m_nStartAddress != kNewStartAddress) return 0;
    int endsFrame = 0;
    for (uint32_t i = 0; i < m_readLog.Count(); ++i) {
        const int frames = m_replyScanner.Push(m_readLog.Bytes()[i]);
        endsFrame = 0;
        for (int f = 0; f < frames; ++f)
            if (m_replyScanner.Frame(f)[1] == kCmdVersion) endsFrame = 1;
    }
    return endsFrame || m_replyScanner.Awaits(kCmdVersion);
}

// The device's next reply within the reply limit: 1 it came, 0 none. Version frames sent again
// before the answer to the start command are passed over.
int CFLASH::AwaitAnswer(Transfer* t, uint8_t* reply) {
    const int64_t deadline = m_waits->Milliseconds() + kReplyMs;
    for (;;) {
        const int64_t left = deadline - m_waits->Milliseconds();
        if (left < 0 || !AwaitReply(reply, left, &t->slowestMs)) return 0;
        if (!RepeatsVersionReply(*t)) return 1;
    }
}

// Waits for the device's next reply and hands it to its step.
int CFLASH::HandleReply(Transfer* t) {
    uint8_t reply = 0;
    const int got = AwaitAnswer(t, &reply);
    if (Cancelled()) return FailTransfer(kStatusLinkError, 0);
    if (!got) return OnSilence(t);
    // Sent to the old cameras' address because no reply came in time: a version reply now is a
    // new camera that answered late, and must not take the image there.
    if (t->phase == Transfer::Phase::Announcing && m_nStartAddress == kOldStartAddress &&
        SawVersionFrame()) {
        m_end.reason = EndReason::VersionLate;
        return FailTransfer(kStatusLinkError, 0);
    }
    // Only the last byte of a read counts, but a refusal counts wherever it stands in it.
    if (HoldsRefusal(m_readLog.Bytes(), m_readLog.Count())) reply = kCAN;
    if (reply == kACK) return OnAck(t);
    if (reply == kNAK) return OnNak(t);
    if (reply == kCAN) return OnRefusal();
    if (reply == kCRC && t->sent == 0) return OnFirstBlockAsked(t);
    return OnUnexpected(reply);
}

// No reply within the limit.
int CFLASH::OnSilence(Transfer* t) {
    // A device that never answers the last packet may still expect EOT; one that hung up takes
    // no EOT, and that fails.
    if (t->LastReply() && !t->lastAsked && !m_port.IsLost()) {
        t->packetsDone = true;
        return 1;
    }
    NothingCame(kReplySeconds);
    return FailTransfer(kStatusLinkError, 0);
}

// ACK: the last packet is confirmed, or the next block goes out.
int CFLASH::OnAck(Transfer* t) {
    if (t->LastReply()) {
        t->lastAcked = true;
        t->packetsDone = true;
        return 1;
    }
    t->naksInRow = 0;
    m_end.step = EndStep::Block;
    m_end.block = t->sent + 1;
    if (!ReadImageBlock(m_blockBuf, m_params.blockSize)) {
        m_end.reason = EndReason::ImageUnreadable;
        return FailTransfer(kStatusFileError,
                            static_cast<unsigned>(int64_t{t->sent} * 100 / t->blockCount));
    }
    if (!SendBlockPacket(t)) return FailTransfer(kStatusLinkError, 0);
    unsigned value = 0;
    if (IsProgressPoint(t->sent, t->progressStep, &value)) SendProgress(*t, value);
    return 1;
}

// NAK: a refusal of the start command, else a request to send the last packet again.
int CFLASH::OnNak(Transfer* t) {
    m_end.byte = kNAK;
    if (t->phase == Transfer::Phase::Announcing) {
        m_end.reason = EndReason::Refused;
        return FailTransfer(kStatusRefused, 0);
    }
    if (++t->naksInRow >= kNakLimit) {
        m_end.reason = EndReason::NakLimit;
        m_end.count = t->naksInRow;
        return FailTransfer(kStatusLinkError, 0);
    }
    if (t->LastReply()) t->lastAsked = true;
    if (!WriteFrame(m_frameBuf, t->lastLen)) {
        WriteFailed();
        return FailTransfer(kStatusLinkError, 0);
    }
    m_end.byte = -1;
    return 1;
}

// CAN, alone or anywhere in the read: the device refuses the image.
int CFLASH::OnRefusal() {
    m_end.reason = EndReason::Refused;
    m_end.byte = kCAN;
    return FailTransfer(kStatusRefused, 0);
}

// 'C' before any packet: the first block of the image, from the start of the file.
int CFLASH::OnFirstBlockAsked(Transfer* t) {
    m_end.step = EndStep::Block;
    m_end.block = 1;
    m_imagePos = 0;
    if (!ReadImageBlock(m_blockBuf, m_params.blockSize)) {
        m_end.reason = EndReason::ImageUnreadable;
        return FailTransfer(kStatusFileError, 0);
    }
    if (!SendBlockPacket(t)) return FailTransfer(kStatusLinkError, 0);
    return 1;
}

// An unknown byte, or a 'C' once packets have gone out: resending block 1 under the next number
// would leave the last blocks unsent, so the link has failed.
int CFLASH::OnUnexpected(uint8_t reply) {
    m_end.reason = EndReason::Unexpected;
    m_end.byte = reply;
    return FailTransfer(kStatusLinkError, 0);
}

// After the EOTs, for as long as any reply: a read that holds an ACK confirms; a CAN refuses; a
// NAK or another byte fails unless an ACK follows soon. Silence, or a hang-up, is a success only
// when the device acknowledged the last block (a camera may restart once it holds the image).
// 1 confirmed.
int CFLASH::AwaitEotAnswer(const Transfer& t) {
    int64_t deadline = m_waits->Milliseconds() + kReplyMs;
    int stray = -1;
    for (;;) {
        const int64_t left = deadline - m_waits->Milliseconds();
        uint8_t b = 0;
        m_readLog.Clear();
        if (left <= 0 || !m_waits->ReadReply(m_port, &b, left)) break;
        if (m_readLog.Count() == 0) m_readLog.Keep(&b, 1);
        const uint8_t* read = m_readLog.Bytes();
        const uint32_t length = m_readLog.Count();
        if (HoldsRefusal(read, length)) return OnRefusal();
        if (Holds(read, length, kACK)) return 1;
        if (stray < 0) {
            const int64_t soon = m_waits->Milliseconds() + EotReplyMs(t.slowestMs);
            if (soon < deadline) deadline = soon;
        }
        stray = b;
    }
    if (Cancelled()) return FailTransfer(kStatusLinkError, 0);
    if (stray >= 0) return OnUnexpected(static_cast<uint8_t>(stray));
    if (t.lastAcked) return 1;
    m_end.reason = EndReason::Unconfirmed;
    return FailTransfer(kStatusLinkError, 0);
}

// EOT, and the device's answer to it; the update is done once the answer confirms it.
int CFLASH::EndTransfer(const Transfer& t) {
    m_end.step = EndStep::Eot;
    int eotWritten = 0;
    m_frameBuf[0] = kEOT;
    while (eotWritten < kEotCount && WriteFrame(m_frameBuf, 1))
        ++eotWritten;
    if (eotWritten == 0) {
        WriteFailed();
        return FailTransfer(kStatusLinkError, 0);
    }
    // The device has been told that the transfer is over: a cancel from here on owes no abort.
    m_bStartSent = 0;
    if (!AwaitEotAnswer(t)) return 0;
    m_end.reason = EndReason::Done;
    SetEnd(kStatusDone, 100);
    return 1;
}

// Sets the failure's end; 0. A device that is taking the image and still on the line would wait
// mid-transfer for a packet that never comes: it is told that the transfer is over, as on a stop,
// whether the user cancelled or the sender gives up (one that refused ended it itself).
int CFLASH::FailTransfer(int code, unsigned value) {
    if (Cancelled()) m_end.reason = EndReason::Cancelled;
    if (m_bStartSent && !m_port.IsLost() && m_end.reason != EndReason::Refused) {
        // The cancel also stops the port's writes; the abort is the one write that must go out.
        m_port.ClearCancel();
        m_end.aborted = m_waits->Write(m_port, kAbort, sizeof kAbort) != 0;
        m_bStartSent = 0;
    }
    SetEnd(code, value);
    return 0;
}

void CFLASH::SendProgress(const Transfer& t, unsigned value) {
    flash::ProgressEvent event;
    event.value = value;
    event.blocksSent = t.sent;
    event.blockCount = t.blockCount;
    if (m_events) m_events->OnProgress(event);
}

// 1 the device confirmed the whole image; 0 the update failed. Either way its end is set.
int CFLASH::SendImage() {
    m_bInTransfer = true;
    m_bStartSent = 0;
    m_end.step = EndStep::Start;
    Transfer t;
    if (!StartTransfer(&t)) return 0;
    // An empty image has no packet, and so no reply to wait for.
    while (t.blockCount > 0 && !t.packetsDone)
        if (!HandleReply(&t)) return 0;
    return EndTransfer(t);
}
