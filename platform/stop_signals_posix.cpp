/*
 * Takes the stop signals synchronously: the constructor blocks them, and Take and Wait draw
 * pending ones into m_signal, which keeps the first. Wake sends its own signal to the thread that
 * ran the constructor, so that same thread must do the waiting.
 */
#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <initializer_list>

namespace platform {

namespace {

// Its default action is to be ignored, so one sent from outside changes nothing but a wake.
constexpr int kWakeSignal = SIGURG;

} // namespace

struct CStopSignals::Impl {
    sigset_t stops;
    sigset_t stopsAndWake;
    pthread_t waiter;
};

CStopSignals::CStopSignals() : m_impl(new Impl) {
    sigemptyset(&m_impl->stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&m_impl->stops, sig);
    m_impl->stopsAndWake = m_impl->stops;
    sigaddset(&m_impl->stopsAndWake, kWakeSignal);
    // Threads created later inherit this mask; one started earlier could still receive a SIGTERM,
    // whose default action ends the process.
    pthread_sigmask(SIG_BLOCK, &m_impl->stopsAndWake, nullptr);
    signal(SIGPIPE, SIG_IGN);
    m_impl->waiter = pthread_self();
}

CStopSignals::~CStopSignals() {
    delete m_impl;
}

int CStopSignals::Take() {
    const timespec wait{0, 0};
    int sig;
    // Hang-ups that only ask for a reopen are drained, so a SIGTERM pending behind one is still
    // found in this call.
    while ((sig = sigtimedwait(&m_impl->stops, nullptr, &wait)) == SIGHUP && m_hangUpReopens)
        m_reopen = true;
    if (sig > 0 && m_signal == 0) m_signal = sig;
    return m_signal;
}

int CStopSignals::Wait(int waitMs) {
    int sig;
    if (waitMs < 0) {
        sig = sigwaitinfo(&m_impl->stopsAndWake, nullptr);
    } else {
        // 2500 ms becomes 2 s and 500000000 ns, as tv_nsec must stay below one second.
        const timespec wait{waitMs / 1000, (waitMs % 1000) * 1000000L};
        sig = sigtimedwait(&m_impl->stopsAndWake, nullptr, &wait);
    }
    // A time-out or an interrupted wait gives -1 and changes nothing; a reopen request also ends
    // the wait, with m_signal still 0 if no stop came.
    if (sig == SIGHUP && m_hangUpReopens)
        m_reopen = true;
    else if (sig > 0 && sig != kWakeSignal && m_signal == 0)
        m_signal = sig;
    return m_signal;
}

void CStopSignals::Wake() {
    // Blocked in the waiter, the signal stays pending until its next wait takes it.
    pthread_kill(m_impl->waiter, kWakeSignal);
}

const char* CStopSignals::Name() const {
    if (m_signal == SIGINT) return "interrupted";
    if (m_signal == SIGTERM) return "terminated";
    if (m_signal == SIGHUP) return "the terminal was closed";
    return "stopped";
}

} // namespace platform
