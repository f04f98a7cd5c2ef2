// The update session: the link to the device, the image file, and the protocol steps of one
// update (handshake, then transfer), run on a worker thread.
#pragma once

#include <cstdint>

#include "engine/image_file.h"
#include "platform/platform.h"
#include "platform/status.h"
#include "serial/serial_port.h"

namespace flash {
constexpr uint32_t kUpdateBaud = 921600;
constexpr int kMaxBlockSize = 1024;
constexpr int kMaxPacketLen = kMaxBlockSize + 5;
constexpr uint8_t kSTX = 0x02;
constexpr uint8_t kEOT = 0x04;
constexpr uint8_t kACK = 0x06;
constexpr uint8_t kNAK = 0x15;
constexpr uint8_t kCAN = 0x18;
constexpr uint8_t kCRC = 'C';
constexpr uint8_t kFill = 0x1A;
constexpr uint32_t kNewStartAddress = 0x1000;
constexpr uint32_t kOldStartAddress = 0x1B0000;
constexpr int kReplySeconds = 10;
constexpr int kEotCount = 4;
constexpr int kWriteAttempts = 5;
constexpr int kReadAttempts = 5;
constexpr unsigned kRetryPauseMs = 1;
constexpr int kListenBatch = 16;
constexpr unsigned kListenPauseMs = 10;
constexpr int kListenPolls = 200;
// The largest image each capacity code takes; 0: no image.
uint32_t CapacityLimit(uint8_t code);
} // namespace flash

class CFLASH {
  public:
    CFLASH();
    ~CFLASH();
    CFLASH(const CFLASH&) = delete;
    CFLASH& operator=(const CFLASH&) = delete;

#ifdef _WIN32
    int OpenLink(int port);
#endif
    // The link by device name or path (the command line's --port).
    int OpenLinkDevice(const platform::PathChar* device);
    void SetImagePath(const platform::PathChar* path);
    uint32_t ReadDatabaseVersion();

    int QueryDevice();
    int SendImage();
    int WriteFrame(const uint8_t* buffer, uint32_t length);
    int BuildDataPacket(const uint8_t* data, int length);
    static uint16_t Crc16(const uint8_t* data, int length);
    int ReadImageBlock(uint8_t* buffer, int length);

    CSerialPort m_port;
    platform::PathString m_strImagePath;
    CImageFile m_file;
    uint8_t m_blockBuf[flash::kMaxBlockSize];
    uint8_t m_frameBuf[flash::kMaxPacketLen];
    uint8_t m_blockNo = 0;
    uint8_t m_leadByte = flash::kSTX;
    int32_t m_nBlockSize = flash::kMaxBlockSize;
    int32_t m_nPacketLen = flash::kMaxPacketLen;
    uint32_t m_nStartAddress = 0;

  private:
    int OpenImage(uint64_t* size);
    int HandleVersionReply(const uint8_t* frame, int* done);
    int SendFirstBlock(uint32_t* lastLen);
    int SendBlockPacket(uint32_t* lastLen);
    int FailTransfer(int code, unsigned value);
    int FinishTransfer(int result);
};

// Records the notification window and the session, and starts the worker at raised priority.
// 1 running at raised priority; 0 not started, or started at normal priority.
int StartUpdateThread(NotifyWindow window, CFLASH* session);
unsigned UpdateThreadProc(void* unused);

// Waits for the last worker started to end: 1 ended (or none runs), 0 still running.
int WaitUpdateThread(unsigned timeoutMs);
// 1 while the last worker started is still running.
int IsUpdateRunning();
