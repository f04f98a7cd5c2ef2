// The update session: one closed object that owns the link to the device, the image file, its
// worker thread and where its status notifications go. A front end gives it a port, an image path
// and a sink, then only starts, cancels, waits for and listens to it. Sessions share nothing, so
// one process can run as many as it has ports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "engine/end_cause.h"
#include "engine/image_file.h"
#include "engine/protocol.h"
#include "platform/platform.h"
#include "platform/status.h"
#include "serial/serial_port.h"

namespace flash {
using namespace protocol;
} // namespace flash

class CFLASH {
  public:
    CFLASH();
    // Cancels a running worker and waits for it: the session must outlive its worker.
    ~CFLASH();
    CFLASH(const CFLASH&) = delete;
    CFLASH& operator=(const CFLASH&) = delete;

    // ---- what a front end uses, before a worker runs ----
#ifdef _WIN32
    int OpenLink(int port);
#endif
    // The link by device name or path (the command line's --port). 1 opened, 0 failed.
    int OpenLinkDevice(const platform::PathChar* device);
    // Closes the link again before any worker has used it (a port that turned out to be busy).
    void CloseLink();
    void SetImagePath(const platform::PathChar* path);
    // With `required`, a device that leaves the version query unanswered is not sent the image at
    // the old devices' address but ends the update with a link error: on a bench, silence is far
    // more often a second reader of the port or a camera still starting than an old camera.
    // Off by default, as the window has always done.
    void SetRequireVersionReply(bool required) {
        m_bRequireReply = required;
    }
    // Where every notification goes; it must stay valid until the worker has ended.
    void SetStatusSink(StatusSink sink);
    // Shows every byte of the link to `tap` (a support trace); it must stay valid until the
    // worker has ended.
    void SetPortTap(IPortTap* tap) {
        m_port.SetTap(tap);
    }

    // ---- the worker ----
    // 1 a worker was started (at raised priority where the system allows it); 0 none was: one is
    // still running, or the system could not create a thread. No notification comes then.
    int StartUpdateThread();
    // From any thread: the worker gives up within a tenth of a second and, if the device was
    // already taking the image, tells it with the standard abort that the transfer is over.
    void Cancel();
    // 1 the worker has ended (or none was started), 0 still running after `timeoutMs`.
    int Wait(unsigned timeoutMs);
    int IsRunning() const;
    // Why the last update ended (or why the link did not open); read it once Wait gave 1.
    const flash::EndCause& Ending() const {
        return m_end;
    }

    // The image's database version; status 5 through the sink when it cannot be read. The window
    // calls it while it handles status 9, when the worker waits.
    uint32_t ReadDatabaseVersion();

    // ---- the protocol steps, run by the worker (public for the tests) ----
    int QueryDevice();
    int SendImage();
    int WriteFrame(const uint8_t* buffer, uint32_t length);
    int BuildDataPacket(const uint8_t* data, int length);
    static uint16_t Crc16(const uint8_t* data, int length);
    int ReadImageBlock(uint8_t* buffer, int length);

    // Other packets than the device's STX packets of 1024 bytes, for the tests and fuzzers; 0 and
    // no change when they do not fit the buffers or a worker runs.
    int SetTransferParams(const protocol::TransferParams& params);

    // What the tests look at.
    uint32_t StartAddress() const {
        return m_nStartAddress;
    }
    void SetStartAddress(uint32_t address) {
        m_nStartAddress = address;
    }
    uint8_t BlockNumber() const {
        return m_blockNo;
    }
    const uint8_t* FrameBuffer() const {
        return m_frameBuf;
    }
    int IsLinkOpen() const {
        return m_port.IsOpen();
    }
    int IsImageOpen() const {
        return m_file.IsOpen();
    }

  private:
    friend struct FlashTestAccess; // the image file opened by hand in the block-read tests
    static unsigned UpdateThreadProc(void* session);
    void SendStatus(unsigned value, int code);
    int LinkOpened(int opened);
    int Cancelled() const {
        return m_bCancel.load() ? 1 : 0;
    }
    int OpenImage(uint64_t* size);
    int HandleVersionReply(const uint8_t* frame, int* done);
    int AwaitReply(uint8_t* reply, int seconds, int64_t* slowestMs);
    int SendFirstBlock(uint32_t* lastLen);
    int SendBlockPacket(uint32_t* lastLen);
    int NothingCame(int seconds);
    int WriteFailed();
    int AwaitEotAnswer(int64_t slowestMs);
    int FailTransfer(int code, unsigned value);
    int FinishTransfer(int result);

    CSerialPort m_port;
    platform::PathString m_strImagePath;
    CImageFile m_file;
    uint8_t m_blockBuf[protocol::kMaxBlockSize];
    uint8_t m_frameBuf[protocol::kMaxPacketLen];
    uint8_t m_blockNo = 0;
    protocol::TransferParams m_params;
    uint32_t m_nStartAddress = 0;
    // Set once the start command has gone out: from then on the device is taking the image, and a
    // cancelled transfer owes it the abort.
    int m_bStartSent = 0;
    bool m_bRequireReply = false;
    std::atomic<bool> m_bCancel{false};
    // Written by the worker only (or by a failed open before it starts).
    flash::EndCause m_end;
    StatusSink m_sink;
    platform::CThread m_worker;

    // ---- waking a front end at the worker's end ----
  public:
    // Run on the worker thread as its very last act, on every path, whether or not an ending
    // status came: a front end can sleep until then instead of polling Wait. Set it before
    // StartUpdateThread; it must stay valid until the worker has ended, and Wait still gives 1
    // only once the worker has returned.
    void SetEndHook(std::function<void()> hook) {
        m_endHook = std::move(hook);
    }

  private:
    std::function<void()> m_endHook;
};
