// What stops kestrix-update (Ctrl-C, a termination, the terminal or console window closing) and
// what tells its main thread that an update has ended, taken in one wait so that the main thread
// sleeps until one of them happens.
#pragma once

namespace platform {

// No time-out for CStopSignals::Wait.
constexpr int kWaitForever = -1;

// Make this first, before any thread starts. On POSIX the stop signals are blocked in every thread
// and taken by the main thread when it waits, so no handler runs; a closed pipe is no signal at
// all, only a failed write. On Windows a console control handler records the event and, when the
// console is closing, holds the process until the main thread has cleaned up and returned.
class CStopSignals {
  public:
    CStopSignals();
    ~CStopSignals();
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;

    // The stop signal that has come, without waiting (the image copy looks between reads); 0 if
    // none. A Wake() is left for the next Wait.
    int Take();
    // Until a stop signal, a Wake() since the last Wait, or `waitMs` (kWaitForever: no time-out).
    // The stop signal taken so far, 0 if none.
    int Wait(int waitMs);
    // From any thread, typically a worker as its last act: the main thread's Wait returns. Wakes
    // that come before the Wait are kept, so none is lost.
    void Wake();

    int Taken() const { return m_signal; }

    // A station runs unattended: a hang-up (SIGHUP, logrotate's postrotate) then asks for the log
    // to be reopened and stops nothing. The console window closing on Windows still stops.
    void HangUpReopens() { m_hangUpReopens = true; }
    // Whether a hang-up has asked for a reopen since the last call.
    bool TakeReopen() {
        const bool asked = m_reopen;
        m_reopen = false;
        return asked;
    }
    // What stopped us, for the message.
    const char* Name() const;

  private:
    struct Impl;
    Impl* m_impl;
    int m_signal = 0;
    bool m_hangUpReopens = false;
    bool m_reopen = false;
};

} // namespace platform
