// The device handshake: version query, about two seconds of listening, the capacity check.
#include "engine/flash.h"

using namespace protocol;
using flash::EndReason;

// Ends the handshake with `reason` and the status `code`; the result is 0.
int CFLASH::EndQuery(EndReason reason, int code) {
    m_end.reason = reason;
    SetEnd(code, 0);
    return 0;
}

// Acts on one version reply. Returns 0 when the update ends here (its end set); otherwise 1, with
// *done set when the reply settles the start address.
int CFLASH::HandleVersionReply(const uint8_t* frame, int length, int* done) {
    // The query itself, given back: a loop-back plug or a modem in echo mode, not a camera.
    if (IsVersionQuery(frame, length)) return EndQuery(EndReason::Echoed, kStatusTooLarge);
    if (m_bQueryAlone) {
        m_queriedVersion = int32_t(frame[3]) * 256 + frame[4];
        *done = 1;
        return 1;
    }
    if (!m_bImageHeld && !HoldImage())
        return EndQuery(EndReason::ImageUnreadable, kStatusFileError);
    const uint64_t size = m_imageSize;
    const uint8_t major = frame[3], minor = frame[4], capacity = frame[5];
    const uint32_t limit = CapacityLimit(capacity);
    // The whole 64-bit length is compared: a file past 4 GiB must not pass by its low 32 bits.
    if (limit == 0 || size > limit) {
        m_end.capacityCode = capacity;
        m_end.capacityLimit = limit;
        m_end.imageSize = size;
        m_end.deviceVersion = int32_t(major) * 256 + minor;
        return EndQuery(EndReason::ImageTooLarge, kStatusTooLarge);
    }
    SendVersion(static_cast<unsigned>(major) * 256 + minor);
    if (major >= 2) {
        m_nStartAddress = kNewStartAddress;
        *done = 1;
    }
    return 1;
}

int CFLASH::QueryDevice() {
    m_end.step = flash::EndStep::Query;
    m_prevRx = -1;
    // The image is taken as it is now, once; a file that cannot be read is told when a reply
    // needs its size, or by the transfer.
    if (!m_bQueryAlone) HoldImage();
    bool answered = false;
    // "$V" came, anywhere in what came: a reply that may still come whole, or one that was
    // damaged.
    bool replyBegun = false;
    const int queryLen = BuildVersionQuery(m_frameBuf);
    // Only the answer to this query counts, not what the camera said before it (a banner).
    m_port.DiscardInput();
    if (!WriteFrame(m_frameBuf, static_cast<uint32_t>(queryLen))) {
        WriteFailed();
        SetEnd(kStatusLinkError, 0);
        return 0;
    }
    uint8_t batch[kListenBatch];
    // One scanner for the whole listening: a reply split over several reads is put together.
    CReplyScanner& scanner = m_replyScanner;
    scanner.Reset();
    for (int polls = 0;;) {
        // A cancelled session does not wait out the listening.
        if (Cancelled()) return EndQuery(EndReason::Cancelled, kStatusLinkError);
        const uint32_t n = m_port.Read(batch, sizeof batch);
        for (uint32_t i = 0; i < n; ++i) {
            if (m_prevRx == kStart && batch[i] == kCmdVersion) replyBegun = true;
            m_prevRx = batch[i];
            const int frames = scanner.Push(batch[i]);
            for (int f = 0; f < frames; ++f) {
                if (scanner.Frame(f)[1] != kCmdVersion) continue;
                int done = 0;
                answered = true;
                if (!HandleVersionReply(scanner.Frame(f), scanner.Length(f), &done)) return 0;
                if (!done) continue;
                // The rest of the batch is no answer to anything; the transfer's scanner goes on
                // from it (the same reply sent again may have begun in it).
                for (uint32_t j = i + 1; j < n; ++j)
                    scanner.Push(batch[j]);
                return 1;
            }
        }
        // A camera that hung up will not answer: say so now, not after the listening.
        if (m_port.IsLost()) {
            m_end.sysError = m_port.LastError();
            return EndQuery(EndReason::HungUp, kStatusLinkError);
        }
        if (polls > kListenPolls) break;
        m_waits->Sleep(kListenPauseMs);
        ++polls;
    }
    // Only a camera that said nothing at all is an old one; a reply that never came whole is no
    // silence, and sending the image to the old address would be a false success.
    if (!answered && replyBegun) return EndQuery(EndReason::VersionDamaged, kStatusLinkError);
    if (m_bRequireReply && !answered)
        return EndQuery(EndReason::VersionUnanswered, kStatusLinkError);
    m_nStartAddress = kOldStartAddress;
    return 1;
}

int CFLASH::QueryVersionAlone(unsigned* version) {
    if (m_worker.IsRunning()) return -1;
    m_bQueryAlone = true;
    m_queriedVersion = -1;
    m_end = flash::EndCause{};
    const bool required = m_bRequireReply;
    m_bRequireReply = false;
    QueryDevice();
    m_bRequireReply = required;
    m_bQueryAlone = false;
    if (m_queriedVersion >= 0) {
        *version = static_cast<unsigned>(m_queriedVersion);
        return 1;
    }
    const EndReason reason = m_end.reason;
    return reason == EndReason::HungUp || reason == EndReason::WriteFailed ? -1 : 0;
}
