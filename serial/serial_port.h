// One serial port, 8 data bits, no parity, one stop bit. Reads never wait for data; ReadByte waits
// for one reply byte, a duration on the monotonic clock. Results: 1 success, 0 failure, or a byte
// count.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

// Sees every byte that crosses the port, on the thread that moved it (a support trace).
class IPortTap {
  public:
    virtual void Sent(const uint8_t* data, uint32_t length) = 0;
    virtual void Received(const uint8_t* data, uint32_t length) = 0;

  protected:
    ~IPortTap() = default;
};

class CSerialPort {
  public:
    CSerialPort();
    ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

#ifdef _WIN32
    // COM port number: "COM%d:" below 10, "\\.\COM%d" from 10 on.
    int Open(int port, uint32_t baud);
    // A device name as CreateFileW takes it.
    int OpenDevice(const wchar_t* name, uint32_t baud);
#else
    // A device path such as /dev/ttyACM0 or a pseudo-terminal.
    int OpenDevice(const char* path, uint32_t baud);
#endif
    int IsOpen() const;
    // Writes `length` bytes; 1 sent, 0 not: the line took none of them within the write
    // time-out (5 ms a byte and 100 ms, as a COM port's write time-outs), or it failed. Part of
    // the buffer sent by then counts as sent.
    int Write(const void* buffer, uint32_t length) {
        return WriteWithin(buffer, length, WriteLimitMs(length));
    }
    int WriteWithin(const void* buffer, uint32_t length, int64_t limitMs);
    static int64_t WriteLimitMs(uint32_t length) {
        return kWriteMsPerByte * length + kWriteMsConstant;
    }
    uint32_t Read(void* buffer, uint32_t max);
    // One reply byte within `ms` (the last of a read of up to ten bytes): 1 one came; 0 none in
    // time, a hang-up, a cancel or a closed port, and *out is 0.
    int ReadByteWithin(uint8_t* out, int64_t ms);
    int ReadByte(uint8_t* out, int seconds) {
        return ReadByteWithin(out, int64_t{seconds} * kMsPerSecond);
    }
    void Close();
    // From another thread: a ReadByte under way gives up within kCancelCheckMs and later writes
    // fail, so that a worker blocked on a silent device ends soon. The next open clears it.
    void Cancel() {
        m_cancel.store(true);
    }
    // Lets writes through again after a Cancel (the sender's abort must still go out).
    void ClearCancel() {
        m_cancel.store(false);
    }

    static constexpr int kCancelCheckMs = 100;
    static constexpr int64_t kMsPerSecond = 1000;
    static constexpr int64_t kWriteMsPerByte = 5;
    static constexpr int64_t kWriteMsConstant = 100;

    // The system's error (errno, GetLastError) of the last open, read or write that failed; 0 when
    // that failure had none (a time-out, a device that took nothing, a cancel).
    int LastError() const {
        return m_lastError;
    }
    // 1 once the device has hung up or gone while open: nothing more will come from it.
    int IsLost() const;
    // Drops what the device sent and nobody has read yet (a banner at power-up), so that the next
    // read holds only what comes after the call. The open does it too, once the line is raw.
    void DiscardInput();
    // Every byte written or read from now on is shown to `tap` (nullptr: none); set it while no
    // other thread uses the port.
    void SetTap(IPortTap* tap) {
        m_tap = tap;
    }

  private:
    // The system's side of the port (handles, saved settings), each system's own:
    // serial_port_win32.cpp, serial_port_posix.cpp, serial_port_web.cpp.
    struct Impl;

    // Gives back what the open took; the port is open.
    void Release();
    // Until a byte is queued, the device has gone or `ms` have passed, where reads poll for input
    // (a terminal, the web page): the wait between ReadByte's reads.
    void WaitForInput(int ms);
    // When a reply wait of `ms` from now gives up: once the clock, which counts whole
    // milliseconds, has moved on by more than `ms`, so that no wait is shorter than it.
    static int64_t ReplyDeadline(int64_t ms) {
        return platform::MonotonicMs() + ms + 1;
    }
    void TapSent(const void* data, uint32_t length) {
        if (m_tap && length > 0) m_tap->Sent(static_cast<const uint8_t*>(data), length);
    }
    void TapReceived(const void* data, uint32_t length) {
        if (m_tap && length > 0) m_tap->Received(static_cast<const uint8_t*>(data), length);
    }

    Impl* m_impl; // made with the port, never null
    std::atomic<bool> m_cancel{false};
    int m_lastError = 0;
    // The device hung up or went: reads and waits give up at once instead of waiting out the time.
    bool m_lost = false;
    IPortTap* m_tap = nullptr;
};

// Builds the Win32 device name for a COM port number into `out` (at least 16 characters).
void ComDeviceName(int port, wchar_t* out, unsigned outLen);
// The name of the lock that one update holds on a port, the same for every form of the port's
// device name ("COM7", "COM7:", "\\.\COM7", "com7"): a name in the session's namespace. 1 when
// it fits into `out`.
int PortLockName(const wchar_t* device, wchar_t* out, unsigned outLen);
