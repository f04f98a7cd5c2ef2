// --trace FILE: every byte that crosses the camera's port, with its direction and the
// milliseconds since the update began, one line per read or write, and each status notification.
// The trace never holds up the update: its lines are written by a thread of its own, and when its
// reader does not keep up (a FIFO, a pager that stopped) lines are left out, with a line that
// says how many, rather than waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "serial/serial_port.h"

namespace frontend {

// A status as --events and the trace show it: "status 2 17".
std::string StatusLine(int code, unsigned value);

class CTrace final : public IPortTap {
  public:
    CTrace() = default;
    ~CTrace();
    CTrace(const CTrace&) = delete;
    CTrace& operator=(const CTrace&) = delete;

    // True opened (an existing file is replaced), false not, with the reason in Error(). Never
    // waits: a FIFO that no program reads is refused.
    bool Open(const std::string& path);
    bool IsOpen() const { return m_writer != nullptr; }
    const std::string& Error() const { return m_error; }

    // From any thread; none of them waits for the file.
    void Sent(const uint8_t* data, uint32_t length) override;
    void Received(const uint8_t* data, uint32_t length) override;
    void Status(unsigned value, int code);
    void Note(const std::string& text);
    // Writes what is left, for as long as the reader takes it (a reader that takes nothing for
    // half a second is given up), and closes; true when every line was written, else false with
    // the reason in Error().
    bool Close();

  private:
    struct Writer;

    void Line(const char* tag, const uint8_t* data, uint32_t length);

    std::mutex m_lock; // the line being made
    std::shared_ptr<Writer> m_writer;
    std::chrono::steady_clock::time_point m_start;
    std::string m_line; // reused, so that a packet's line costs no allocation
    std::string m_error;
};

} // namespace frontend
