// The update session: link operations and image file access.
#include <cstring>

#include "engine/flash.h"

using namespace flash;

uint32_t flash::CapacityLimit(uint8_t code) {
    switch (code) {
    case 1:
        return 0x3FF000;
    case 2:
        return 0x7FF000;
    case 3:
        return 0xFFF000;
    default:
        return 0;
    }
}

CFLASH::CFLASH() {
    std::memset(m_blockBuf, 0, sizeof m_blockBuf);
    std::memset(m_frameBuf, 0, sizeof m_frameBuf);
}

CFLASH::~CFLASH() {
    m_port.Close();
}

#ifdef _WIN32
int CFLASH::OpenLink(int port) {
    if (m_port.IsOpen()) m_port.Close();
    return m_port.Open(port, kUpdateBaud);
}
#endif

int CFLASH::OpenLinkDevice(const platform::PathChar* device) {
    if (m_port.IsOpen()) m_port.Close();
    return m_port.OpenDevice(device, kUpdateBaud);
}

void CFLASH::SetImagePath(const platform::PathChar* path) {
    m_strImagePath = path;
}

int CFLASH::WriteFrame(const uint8_t* buffer, uint32_t length) {
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        if (m_port.Write(buffer, length)) return 1;
        platform::SleepMs(kRetryPauseMs);
    }
    return 0;
}

int CFLASH::OpenImage(uint64_t* size) {
    if (!m_file.Open(m_strImagePath.c_str())) return 0;
    if (m_file.GetLength(size)) return 1;
    m_file.Close();
    return 0;
}

int CFLASH::ReadImageBlock(uint8_t* buffer, int length) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const int n = m_file.Read(buffer, static_cast<uint32_t>(length));
        if (n > 0) {
            if (n < length) std::memset(buffer + n, kFill, static_cast<size_t>(length - n));
            return 1;
        }
        platform::SleepMs(kRetryPauseMs);
    }
    return 0;
}

uint32_t CFLASH::ReadDatabaseVersion() {
    uint8_t header[16];
    const int ok = m_file.Open(m_strImagePath.c_str()) && m_file.SeekToBegin() &&
                   ReadImageBlock(header, sizeof header);
    if (!ok) {
        platform::SendStatus(0, kStatusFileError);
        m_file.Close();
        return 0;
    }
    m_file.Close();
    return static_cast<uint32_t>(header[8]) | static_cast<uint32_t>(header[9]) << 8 |
           static_cast<uint32_t>(header[10]) << 16 | static_cast<uint32_t>(header[11]) << 24;
}
