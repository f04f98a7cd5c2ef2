// The console as several cameras' threads share it.
#pragma once

#include <mutex>
#include <string>

#include "platform/console.h"

namespace platform {

// What every camera's output goes through: one line at a time, whichever thread writes it.
class CSharedOutput {
  public:
    explicit CSharedOutput(CConsole& console) : m_console(console) {}
    void Out(const std::string& text) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_console.Out(text);
    }
    void Err(const std::string& text) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_console.Err(text);
    }

  private:
    CConsole& m_console;
    std::mutex m_lock;
};

} // namespace platform
