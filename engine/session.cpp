// The update session: link operations, image file access and the worker's lifetime.
#include <cstring>

#include "engine/flash.h"

using namespace protocol;

CFLASH::CFLASH() {
    m_port.SetTap(&m_readLog);
    std::memset(m_blockBuf, 0, sizeof m_blockBuf);
    std::memset(m_frameBuf, 0, sizeof m_frameBuf);
}

// Cancel lets a worker blocked on the port come back. The loop then waits, a second at a time, for
// as long as it takes, because the worker uses this object's members until it ends.
CFLASH::~CFLASH() {
    Cancel();
    while (!m_worker.Wait(1000)) {
    }
    m_port.Close();
}

#ifdef _WIN32
int CFLASH::OpenLink(int port) {
    if (m_port.IsOpen()) m_port.Close();
    return LinkOpened(m_port.Open(port, kUpdateBaud));
}
#endif

int CFLASH::OpenLinkDevice(const platform::PathChar* device) {
    if (m_port.IsOpen()) m_port.Close();
    return LinkOpened(m_port.OpenDevice(device, kUpdateBaud));
}

// Shared end of both open calls. It wipes the end cause of an earlier run first, so after a
// successful open m_end holds no stale failure.
int CFLASH::LinkOpened(int opened) {
    m_end = flash::EndCause{};
    if (!opened) {
        m_end.reason = flash::EndReason::OpenFailed;
        m_end.step = flash::EndStep::Open;
        m_end.sysError = m_port.LastError();
    }
    return opened;
}

void CFLASH::CloseLink() {
    // While a worker runs, the port is left to it: FinishTransfer closes it when the transfer
    // ends.
    if (!m_worker.IsRunning()) m_port.Close();
}

void CFLASH::SetImagePath(const platform::PathChar* path) {
    m_strImagePath = path;
}

int CFLASH::SetTransferParams(const TransferParams& params) {
    // SendImage reads m_params throughout a transfer, so a change is refused while the worker
    // runs.
    if (!IsValid(params) || m_worker.IsRunning()) return 0;
    m_params = params;
    return 1;
}

void CFLASH::SendVersion(unsigned version) {
    flash::VersionEvent event;
    event.version = version;
    event.databaseKnown = ReadDatabaseVersion(&event.databaseVersion) != 0;
    if (m_events) m_events->OnVersion(event);
}

void CFLASH::SetEnd(int status, unsigned value) {
    m_endStatus = status;
    m_endValue = value;
}

void CFLASH::ReportEnd() {
    m_bStartSent = 0; // the session is over: the device is told or gone
    m_file.Close();
    ReleaseImage();
    // No port stays open while a door shows the end and waits for a person.
    m_port.Close();
    flash::EndEvent event;
    // Every step that ends an update says how; a path that did not is no success.
    event.status = m_endStatus ? m_endStatus : kStatusLinkError;
    event.value = m_endValue;
    event.inTransfer = m_bInTransfer;
    event.cause = m_end;
    if (m_events) m_events->OnEnd(event);
}

unsigned CFLASH::UpdateThreadProc(void* param) {
    auto* session = static_cast<CFLASH*>(param);
    if (session->QueryDevice()) session->SendImage();
    session->ReportEnd();
    if (session->m_endHook) session->m_endHook();
    return 0;
}

int CFLASH::StartUpdateThread() {
    // One worker at a time: the previous one must have ended before its state is reused.
    if (m_worker.IsRunning()) return 0;
    m_bCancel.store(false);
    m_end = flash::EndCause{};
    m_endStatus = 0;
    m_endValue = 0;
    m_bInTransfer = false;
    if (!m_worker.Start(&CFLASH::UpdateThreadProc, this)) return 0;
    // A worker at normal priority still does its work.
    m_worker.RaiseToHighest();
    return 1;
}

void CFLASH::Cancel() {
    // The flag is set before the port is cancelled, so a worker woken from a read finds it already
    // raised.
    m_bCancel.store(true);
    m_port.Cancel();
}

int CFLASH::Wait(unsigned timeoutMs) {
    return m_worker.Wait(timeoutMs);
}

int CFLASH::IsRunning() const {
    return m_worker.IsRunning();
}

int CFLASH::WriteFrame(const uint8_t* buffer, uint32_t length) {
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        if (m_waits->Write(m_port, buffer, length)) return 1;
        m_waits->Sleep(kRetryPauseMs);
    }
    return 0;
}

int CFLASH::OpenImage(uint64_t* size) {
    if (!m_file.Open(m_strImagePath.c_str())) return 0;
    // On success the file stays open for the block reads that follow.
    if (m_file.GetLength(size)) return 1;
    m_file.Close();
    return 0;
}

int CFLASH::HoldImage() {
    ReleaseImage();
    uint64_t size = 0;
    if (!OpenImage(&size)) return 0;
    m_imageSize = size;
    int held = 1;
    // No device takes more; a larger one is only measured, and refused by whoever needs it.
    if (size <= kLargestCapacity) {
        m_image.reset(new uint8_t[platform::SystemCast<size_t>(size) + 1]);
        size_t got = 0;
        int failures = 0;
        while (got < size) {
            const int n = m_file.Read(m_image.get() + got, static_cast<uint32_t>(size - got));
            if (n > 0) {
                got += static_cast<size_t>(n);
                failures = 0;
                continue;
            }
            if (n == 0) break; // cut while it was read: the image is what was there
            if (++failures >= kReadAttempts) {
                held = 0;
                break;
            }
            m_waits->Sleep(kRetryPauseMs);
        }
        m_heldLength = got;
        m_imageSize = got;
    }
    m_file.Close();
    if (!held) {
        ReleaseImage();
        return 0;
    }
    m_bImageHeld = true;
    return 1;
}

void CFLASH::ReleaseImage() {
    m_image.reset();
    m_heldLength = 0;
    m_imageSize = 0;
    m_imagePos = 0;
    m_bImageHeld = false;
}

int CFLASH::ReadImageBlock(uint8_t* buffer, int length) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const size_t left = m_imagePos < m_heldLength ? m_heldLength - m_imagePos : 0;
        if (left > 0) {
            const size_t n =
                left < static_cast<size_t>(length) ? left : static_cast<size_t>(length);
            std::memcpy(buffer, m_image.get() + m_imagePos, n);
            m_imagePos += static_cast<uint32_t>(n);
            if (n < static_cast<size_t>(length))
                std::memset(buffer + n, kFill, static_cast<size_t>(length) - n);
            return 1;
        }
        m_waits->Sleep(kRetryPauseMs);
    }
    return 0;
}

int CFLASH::ReadFileBlock(uint8_t* buffer, int length) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const int n = m_file.Read(buffer, static_cast<uint32_t>(length));
        if (n > 0) {
            if (n < length) std::memset(buffer + n, kFill, static_cast<size_t>(length - n));
            return 1;
        }
        m_waits->Sleep(kRetryPauseMs);
    }
    return 0;
}

int CFLASH::ReadDatabaseVersion(uint32_t* version) {
    uint8_t header[16];
    int ok = 0;
    if (m_bImageHeld) {
        // The image this update sends, not what the file may have become since; an empty one has
        // no header, and waiting would not give it one.
        ok = m_heldLength > 0;
        const size_t n = m_heldLength < sizeof header ? m_heldLength : sizeof header;
        if (ok) std::memcpy(header, m_image.get(), n);
        std::memset(header + n, kFill, sizeof header - n);
    } else {
        ok = m_file.Open(m_strImagePath.c_str()) && m_file.SeekToBegin() &&
             ReadFileBlock(header, sizeof header);
        m_file.Close();
    }
    if (!ok) {
        *version = 0;
        return 0;
    }
    *version = static_cast<uint32_t>(header[8]) | static_cast<uint32_t>(header[9]) << 8 |
               static_cast<uint32_t>(header[10]) << 16 | static_cast<uint32_t>(header[11]) << 24;
    return 1;
}

uint16_t CFLASH::Crc16(const uint8_t* data, int length) {
    return protocol::Crc16(data, length);
}
