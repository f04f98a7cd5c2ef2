// --trace FILE: every byte that crosses the camera's port, with its direction and the
// milliseconds since the update began, one line per read or write, and each status notification.
// Written by the one worker thread that moves the bytes and sends the notifications.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "serial/serial_port.h"

namespace frontend {

class CTrace final : public IPortTap {
  public:
    CTrace() = default;
    ~CTrace();
    CTrace(const CTrace&) = delete;
    CTrace& operator=(const CTrace&) = delete;

    // 1 opened (an existing file is replaced), 0 not, with the reason in Error().
    int Open(const std::string& path);
    int IsOpen() const { return m_file != nullptr; }
    const std::string& Error() const { return m_error; }

    void Sent(const uint8_t* data, uint32_t length) override;
    void Received(const uint8_t* data, uint32_t length) override;
    void Status(unsigned value, int code);
    void Note(const std::string& text);
    // Flushes and closes; 1 when every line was written, else 0 with the reason in Error().
    int Close();

  private:
    void Line(const char* tag, const uint8_t* data, uint32_t length);
    void Put(const char* text, size_t length);

    FILE* m_file = nullptr;
    std::chrono::steady_clock::time_point m_start;
    std::string m_line; // reused, so that a packet's line costs no allocation
    std::string m_error;
    int m_writeError = 0;
};

} // namespace frontend
