// The update session: one closed object that owns the link to the device, the image file, its
// worker thread and where its events go. A front end gives it a port, an image path and a
// listener, then only starts, cancels, waits for and listens to it. Sessions share nothing, so
// one process can run as many as it has ports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/end_cause.h"
#include "engine/events.h"
#include "engine/image_file.h"
#include "engine/protocol.h"
#include "engine/status.h"
#include "engine/waits.h"
#include "platform/platform.h"
#include "serial/serial_port.h"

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
    // the old devices' address but ends the update with a link error. Off by default: the old
    // devices never answer the query, and are updated at their address.
    void SetRequireVersionReply(bool required) {
        m_bRequireReply = required;
    }
    // Where every event goes; it must stay valid until the worker has ended.
    void SetEvents(flash::IEvents* events) {
        m_events = events;
    }
    // Shows every byte of the link to `tap` (a support trace); it must stay valid until the
    // worker has ended.
    void SetPortTap(IPortTap* tap) {
        m_readLog.Forward(tap);
    }
    // Other packets than the device's STX packets of 1024 bytes; 0 and no change when they do not
    // fit the buffers or a worker runs.
    int SetTransferParams(const protocol::TransferParams& params);

    // Run on the worker thread as its very last act, after the end's event: a front end can
    // sleep until then instead of polling Wait. Set it before
    // StartUpdateThread; it must stay valid until the worker has ended, and Wait still gives 1
    // only once the worker has returned.
    void SetEndHook(std::function<void()> hook) {
        m_endHook = std::move(hook);
    }

    // ---- the worker ----
    // 1 a worker was started (at raised priority where the system allows it); 0 none was: one is
    // still running, or the system could not create a thread. No event comes then.
    int StartUpdateThread();
    // From any thread: the worker gives up within a tenth of a second and, if the device was
    // already taking the image, tells it with the standard abort that the transfer is over.
    void Cancel();
    // 1 the worker has ended (or none was started), 0 still running after `timeoutMs`.
    int Wait(unsigned timeoutMs);
    int IsRunning() const;
    // 1 from the start command until the device was told that the transfer is over (EOT or the
    // abort): the device is taking the image, and a front end that goes away owes it the abort.
    int IsTakingImage() const {
        return m_bStartSent.load();
    }
    // Why the last update ended (or why the link did not open); read it once Wait gave 1.
    const flash::EndCause& Ending() const {
        return m_end;
    }

    // The version query alone, on the caller's thread, with the link open and no worker running:
    // the bytes every update begins with, and nothing else (a page shows the camera's version on
    // connect). 1 the camera answered, its version (major * 256 + minor) in *version; 0 no
    // version came within the listening (silence, a damaged reply, an echo); -1 the query could
    // not be written or the camera hung up. Sends no event.
    int QueryVersionAlone(unsigned* version);

    // ---- the image and its packets ----
    // The image's database version from its header: 1 read; 0 the file could not be opened or
    // read, and *version is 0. No event: the caller shows the failure. Only while no worker
    // runs; during an update the version event carries that of the image being sent.
    int ReadDatabaseVersion(uint32_t* version);

    // Builds the data packet of `data` under the current block number into the frame buffer and
    // moves the number on; returns the packet's length.
    int BuildDataPacket(const uint8_t* data, int length);
    static uint16_t Crc16(const uint8_t* data, int length);

  private:
    // The one way in for tests and fuzzers (tests/flash_test_access.h).
    friend struct FlashTestAccess;

    // Sees every byte the port moves on its way to a front end's tap, and keeps what one reply
    // read brought: the rules for a refusal and an answer to EOT look at all of it.
    class CReadLog final : public IPortTap {
      public:
        void Forward(IPortTap* tap) { m_forward = tap; }
        void Clear() { m_count = 0; }
        const uint8_t* Bytes() const { return m_bytes; }
        uint32_t Count() const { return m_count; }
        void Sent(const uint8_t* data, uint32_t length) override {
            if (m_forward) m_forward->Sent(data, length);
        }
        void Received(const uint8_t* data, uint32_t length) override {
            Keep(data, length);
            if (m_forward) m_forward->Received(data, length);
        }
        // Bytes a read gave that did not pass the tap.
        void Keep(const uint8_t* data, uint32_t length) {
            for (uint32_t i = 0; i < length && m_count < sizeof m_bytes; ++i)
                m_bytes[m_count++] = data[i];
        }

      private:
        IPortTap* m_forward = nullptr;
        uint8_t m_bytes[64] = {};
        uint32_t m_count = 0;
    };

    // ---- the protocol steps, run by the worker ----
    static unsigned UpdateThreadProc(void* session);
    int QueryDevice();
    int SendImage();
    int WriteFrame(const uint8_t* buffer, uint32_t length);
    // The image as it is when the update begins, read whole once: every later step (the size
    // checks, the version, the blocks) takes it from here. 1 held; 0 not readable.
    int HoldImage();
    void ReleaseImage();
    int ReadImageBlock(uint8_t* buffer, int length);
    int ReadFileBlock(uint8_t* buffer, int length);
    void SendVersion(unsigned version);
    // The end as the step that ended the update sets it: its status and the status's value.
    void SetEnd(int status, unsigned value);
    // Lets go of the image and the port, then tells the end: the worker's last report.
    void ReportEnd();
    int LinkOpened(int opened);
    int Cancelled() const {
        return m_bCancel.load() ? 1 : 0;
    }
    int OpenImage(uint64_t* size);
    int HandleVersionReply(const uint8_t* frame, int length, int* done);
    int EndQuery(flash::EndReason reason, int code);
    // The transfer's state between two replies, and one step per reply (transfer.cpp).
    struct Transfer;
    int StartTransfer(Transfer* t);
    int HandleReply(Transfer* t);
    int OnSilence(Transfer* t);
    int OnAck(Transfer* t);
    int OnNak(Transfer* t);
    int OnRefusal();
    int OnFirstBlockAsked(Transfer* t);
    int OnUnexpected(uint8_t reply);
    int EndTransfer(const Transfer& t);
    int AwaitEotAnswer(const Transfer& t);
    int AwaitReply(uint8_t* reply, int64_t ms, int64_t* slowestMs);
    int AwaitAnswer(Transfer* t, uint8_t* reply);
    int RepeatsVersionReply(const Transfer& t);
    int SawVersionFrame();
    int SendBlockPacket(Transfer* t);
    void NothingCame(int seconds);
    void WriteFailed();
    int FailTransfer(int code, unsigned value);
    void SendProgress(const Transfer& t, unsigned value);

    CSerialPort m_port;
    CReadLog m_readLog;
    flash::IWaits* m_waits = &flash::SystemWaits();
    platform::PathString m_strImagePath;
    CImageFile m_file;
    // The image held for this update (not zeroed first: up to 16 MiB are read into it).
    std::unique_ptr<uint8_t[]> m_image;
    size_t m_heldLength = 0;  // how many bytes of it were read
    uint64_t m_imageSize = 0; // its size, also of one too large to hold
    uint32_t m_imagePos = 0;  // where the next block begins
    bool m_bImageHeld = false;
    // The device's last byte so far, across reads: a version frame's "$V" may be split by them.
    int m_prevRx = -1;
    // The version query's replies, from the query to the answer to the start command: a frame
    // sent again may begin in the handshake's last read and end in the transfer's first.
    protocol::CReplyScanner m_replyScanner;
    uint8_t m_blockBuf[protocol::kMaxBlockSize];
    uint8_t m_frameBuf[protocol::kMaxPacketLen];
    uint8_t m_blockNo = 0;
    protocol::TransferParams m_params;
    uint32_t m_nStartAddress = 0;
    // Set once the start command has gone out: from then on the device is taking the image, and a
    // cancelled transfer owes it the abort.
    std::atomic<int> m_bStartSent{0};
    bool m_bRequireReply = false;
    // The version query alone: the first valid reply ends the listening, whatever it says.
    bool m_bQueryAlone = false;
    int32_t m_queriedVersion = -1;
    std::atomic<bool> m_bCancel{false};
    // Written by the worker only (or by a failed open before it starts).
    flash::EndCause m_end;
    int m_endStatus = 0; // the status of the end so far; 0 none yet
    unsigned m_endValue = 0;
    bool m_bInTransfer = false; // the handshake is over and the transfer has begun
    flash::IEvents* m_events = nullptr;
    platform::CThread m_worker;
    std::function<void()> m_endHook;
};
