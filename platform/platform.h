// The few OS services the engine needs besides the serial port.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

#ifdef _WIN32
using PathChar = wchar_t;
#else
using PathChar = char;
#endif
using PathString = std::basic_string<PathChar>;

// A conversion between integer types whose widths differ from system to system (WPARAM, size_t,
// ssize_t): a cast on one system, none on another, where a plain cast would be a useless one.
template <class To, class From> constexpr To SystemCast(From value) {
    return static_cast<To>(value);
}

void SleepMs(unsigned ms);

// Milliseconds on the system's monotonic clock, from an arbitrary origin: every duration, limit
// and wait is counted on it, never on the calendar, which NTP or a person may step by hours.
// What people read (records, log lines) takes the calendar's time where it is written.
int64_t MonotonicMs();

// A thread handle that cannot be copied; the destructor does not wait for the thread.
class CThread {
  public:
    using Entry = unsigned (*)(void* param);
    CThread() = default;
    ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    int Start(Entry entry, void* param); // 1 started, 0 failed
    int RaiseToHighest();                // 1 raised, 0 not (the thread runs all the same)
    int Wait(unsigned timeoutMs);        // 1 the thread has ended (or none was started), 0 time-out
    int IsRunning() const;               // 1 while a started thread has not yet ended
    void Release();                      // forgets the thread (after Wait gave 1)

  private:
    struct Impl;
    Impl* m_impl = nullptr;
};

} // namespace platform
