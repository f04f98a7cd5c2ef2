/*
 * Blocks the stop signals and collects them by polling; on Windows, Take only sleeps and no signal
 * is recorded.
 */
#include "cli/run.h"

#include <initializer_list>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace cli {

CStopSignals::CStopSignals() {
#ifndef _WIN32
    sigemptyset(&m_set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&m_set, sig);
    // Threads inherit this mask when they are created, so one started earlier could still be
    // killed by such a signal.
    pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
    signal(SIGPIPE, SIG_IGN);
#endif
}

int CStopSignals::Take(int waitMs) {
#ifdef _WIN32
    Sleep(static_cast<DWORD>(waitMs));
#else
    const timespec wait{waitMs / 1000, (waitMs % 1000) * 1000000L};
    const int sig = sigtimedwait(&m_set, nullptr, &wait);
    // The first signal is kept, so later ones change neither the exit status nor Name(); a timeout
    // returns -1 and is ignored.
    if (sig > 0 && m_signal == 0) m_signal = sig;
#endif
    return m_signal;
}

const char* CStopSignals::Name() const {
#ifndef _WIN32
    if (m_signal == SIGINT) return "interrupted";
    if (m_signal == SIGTERM) return "terminated";
    if (m_signal == SIGHUP) return "the terminal was closed";
#endif
    return "stopped";
}

} // namespace cli
