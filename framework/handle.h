// An owned kernel handle (an event, a thread): closed once, by its owner; it cannot be copied.
#pragma once

#include <windows.h>

class CHandle {
  public:
    CHandle() = default;
    explicit CHandle(HANDLE handle) : m_h(handle) {}
    ~CHandle() { Close(); }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;

    operator HANDLE() const { return m_h; }
    void Attach(HANDLE handle) {
        Close();
        m_h = handle;
    }
    void Close() {
        if (m_h) CloseHandle(m_h);
        m_h = nullptr;
    }

  private:
    HANDLE m_h = nullptr;
};
