// The signals that stop a kestrix-update run, and how often the main thread looks for them.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

namespace cli {

// How often the main thread looks for a stop signal while updates run.
constexpr int kStopCheckMs = 20;

// The signals that stop an update. They are blocked in every thread and taken by the main thread
// when it looks, so no handler runs and nothing global is needed; a closed pipe is no signal at
// all, only a failed write. Make this first, before any thread starts.
class CStopSignals {
  public:
    CStopSignals();
    // The stop signal that came within `waitMs` (or earlier), 0 if none.
    int Take(int waitMs);
    int Taken() const { return m_signal; }
    // What stopped us, for the message.
    const char* Name() const;

  private:
#ifndef _WIN32
    sigset_t m_set;
#endif
    int m_signal = 0;
};

} // namespace cli
