// The simulated camera's end of the line: a pseudo-terminal or a serial device, bytes in and out,
// and what a line does on its own (a wire's pace, a hang-up, bytes the host has not read yet).
// It knows nothing of the protocol.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace devsim {

// Reads are buffered so that one byte can be given back.
class CSimLine {
  public:
    using Clock = std::chrono::steady_clock;

    CSimLine() = default;
    ~CSimLine() { Close(); }
    CSimLine(const CSimLine&) = delete;
    CSimLine& operator=(const CSimLine&) = delete;

    // A new pseudo-terminal, raw before anything is written, with a slave descriptor of our own;
    // returns the slave's path, or "" on failure.
    std::string OpenPty();
    // A real serial device, raw 8N1 at `baud`; 1 or 0.
    int OpenSerial(const std::string& path, uint32_t baud);
    // The serial device of the last OpenSerial again, after it hung up (a USB gadget's tty when
    // the camera was unplugged); 0 while it cannot be opened or is still hung up.
    int Reopen();
    // Written once at each open, before the host says anything: what a camera prints at power-up.
    void SetBanner(std::vector<uint8_t> banner) { m_banner = std::move(banner); }
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // IsOpen() as other threads may ask it.
    bool IsOpenForOthers() const { return m_open; }

    // paced: each byte costs 10 bit times at `baud`, both ways.
    void SetPacing(bool paced, uint32_t baud) { m_baud = paced ? baud : 0; }

    // What the device wrote and the host never read belongs to the last update: a new update
    // starts with an empty line, as after reopening a USB port.
    void DropStaleReplies();

    // A byte already read from the line, without waiting or looking at the clock.
    bool TakeBuffered(uint8_t& out);
    // 1: a byte; 0: nothing within waitMs; -1: the line is gone.
    int ReadByte(uint8_t& out, int waitMs);
    void Unread() {
        if (m_pos > 0) --m_pos;
    }

    // Bytes written, 0 when the line is full for now, -1 when it is gone.
    ssize_t WriteSome(const uint8_t* data, size_t length);
    void WaitWritable(int waitMs);
    // The wire time of `count` bytes written.
    void PaceTx(size_t count);

    // Waits, at most maxMs, until the host has taken what the device wrote.
    void Drain(int maxMs);

  private:
    void Adopt(int fd, int slave);
    void SendBanner();
    void Pace(Clock::time_point& lineFree, size_t count,
              Clock::duration minSleep = Clock::duration::zero());

    int m_fd = -1;
    int m_slaveFd = -1;
    std::atomic<bool> m_open{false}; // m_fd as other threads may see it
    std::vector<uint8_t> m_in;
    size_t m_pos = 0;
    uint32_t m_baud = 0; // 0: no pacing
    Clock::time_point m_rxFree{}, m_txFree{};
    std::string m_serialPath;
    uint32_t m_serialBaud = 0;
    std::vector<uint8_t> m_banner;
};

} // namespace devsim
