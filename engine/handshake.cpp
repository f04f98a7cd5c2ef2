// The device handshake: version query, about two seconds of listening, the capacity check.
#include "engine/flash.h"

using namespace protocol;

// Acts on one version reply. Returns 0 when the update ends here (status sent); otherwise 1, with
// *done set when the reply settles the start address.
int CFLASH::HandleVersionReply(const uint8_t* frame, int* done) {
    uint64_t size = 0;
    if (!OpenImage(&size)) {
        m_end.reason = flash::EndReason::ImageUnreadable;
        SendStatus(0, kStatusFileError);
        return 0;
    }
    m_file.Close();
    const uint8_t major = frame[3], minor = frame[4], capacity = frame[5];
    const uint32_t limit = CapacityLimit(capacity);
    // The whole 64-bit length is compared: a file past 4 GiB must not pass by its low 32 bits.
    if (limit == 0 || size > limit) {
        m_end.reason = flash::EndReason::ImageTooLarge;
        m_end.capacityCode = capacity;
        m_end.capacityLimit = limit;
        m_end.imageSize = size;
        m_end.deviceVersion = int32_t(major) * 256 + minor;
        SendStatus(0, kStatusTooLarge);
        return 0;
    }
    SendStatus(static_cast<unsigned>(major) * 256 + minor, kStatusVersion);
    if (major >= 2) {
        m_nStartAddress = kNewStartAddress;
        *done = 1;
    }
    return 1;
}

int CFLASH::QueryDevice() {
    m_end.step = flash::EndStep::Query;
    bool answered = false;
    const int queryLen = BuildVersionQuery(m_frameBuf);
    // Only the answer to this query counts, not what the camera said before it (a banner).
    m_port.DiscardInput();
    if (!WriteFrame(m_frameBuf, static_cast<uint32_t>(queryLen))) {
        WriteFailed();
        SendStatus(0, kStatusLinkError);
        return 0;
    }
    uint8_t batch[kListenBatch];
    CReplyScanner scanner;
    for (int polls = 0;;) {
        // A cancelled session does not wait out the listening.
        if (Cancelled()) {
            m_end.reason = flash::EndReason::Cancelled;
            SendStatus(0, kStatusLinkError);
            return 0;
        }
        const uint32_t n = m_port.Read(batch, sizeof batch);
        // A camera that hung up will not answer: no reason to listen out the two seconds.
        if (n == 0 && m_port.IsLost()) {
            m_end.reason = flash::EndReason::HungUp;
            SendStatus(0, kStatusLinkError);
            return 0;
        }
        if (polls > kListenPolls) break; // the batch read after the last pause is not scanned
        // A reply counts only when all of it arrives in one batch.
        scanner.Reset();
        for (uint32_t i = 0; i < n; ++i) {
            if (!scanner.Push(batch[i]) || scanner.Frame()[1] != kCmdVersion) continue;
            int done = 0;
            answered = true;
            if (!HandleVersionReply(scanner.Frame(), &done)) return 0;
            if (done) return 1;
        }
        platform::SleepMs(kListenPauseMs);
        ++polls;
    }
    if (m_bRequireReply && !answered) {
        m_end.reason = flash::EndReason::VersionUnanswered;
        SendStatus(0, kStatusLinkError);
        return 0;
    }
    m_nStartAddress = kOldStartAddress;
    return 1;
}
