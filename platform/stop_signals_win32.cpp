#include "platform/stop_signals.h"

#include <windows.h>

#include <signal.h>

#include <algorithm>

namespace platform {

namespace {

// The exit status is 128 plus these, as on POSIX: SIGINT and SIGBREAK as the C runtime numbers
// them, and SIGHUP's number for the console that was closed, as for a terminal.
constexpr int kSignalCtrlC = SIGINT;
constexpr int kSignalCtrlBreak = SIGBREAK;
constexpr int kSignalConsoleClosed = 1;
constexpr DWORD kNoEventsMs = 20;

// The console's handler runs on a thread of the system's and takes no context: what it needs is
// here, guarded so that it never signals an event that is being closed.
SRWLOCK g_lock = SRWLOCK_INIT;
HANDLE g_stopEvent = nullptr;
LONG g_signal = 0;

BOOL WINAPI OnConsoleControl(DWORD type) {
    int sig = 0;
    if (type == CTRL_C_EVENT)
        sig = kSignalCtrlC;
    else if (type == CTRL_BREAK_EVENT)
        sig = kSignalCtrlBreak;
    else if (type == CTRL_CLOSE_EVENT)
        sig = kSignalConsoleClosed;
    else
        return FALSE;
    AcquireSRWLockExclusive(&g_lock);
    const bool ours = g_stopEvent != nullptr;
    if (ours) {
        InterlockedCompareExchange(&g_signal, sig, 0);
        SetEvent(g_stopEvent);
    }
    ReleaseSRWLockExclusive(&g_lock);
    if (!ours) return FALSE;
    // The system ends the process as soon as this returns: it waits here while the main thread
    // cancels the update, tells the camera, removes the temporary image and exits.
    if (type == CTRL_CLOSE_EVENT)
        for (;;)
            Sleep(INFINITE);
    return TRUE;
}

} // namespace

struct CStopSignals::Impl {
    HANDLE wake = nullptr;
};

CStopSignals::CStopSignals() : m_impl(new Impl) {
    // Both reset when a wait takes them, as a signal is taken once.
    m_impl->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE stop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    AcquireSRWLockExclusive(&g_lock);
    g_stopEvent = stop;
    g_signal = 0;
    ReleaseSRWLockExclusive(&g_lock);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

CStopSignals::~CStopSignals() {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    AcquireSRWLockExclusive(&g_lock);
    HANDLE stop = g_stopEvent;
    g_stopEvent = nullptr;
    ReleaseSRWLockExclusive(&g_lock);
    if (stop) CloseHandle(stop);
    if (m_impl->wake) CloseHandle(m_impl->wake);
    delete m_impl;
}

namespace {

DWORD Timeout(int waitMs) {
    return waitMs < 0 ? INFINITE : static_cast<DWORD>(waitMs);
}

int SignalTaken() {
    AcquireSRWLockShared(&g_lock);
    const int sig = static_cast<int>(g_signal);
    ReleaseSRWLockShared(&g_lock);
    return sig;
}

} // namespace

int CStopSignals::Take() {
    if (WaitForSingleObject(g_stopEvent, 0) == WAIT_OBJECT_0 && m_signal == 0)
        m_signal = SignalTaken();
    return m_signal;
}

int CStopSignals::Wait(int waitMs) {
    const HANDLE events[2] = {g_stopEvent, m_impl->wake};
    const DWORD got = WaitForMultipleObjects(2, events, FALSE, Timeout(waitMs));
    if (got == WAIT_OBJECT_0 && m_signal == 0) m_signal = SignalTaken();
    // Without its events (the system had none to give) the caller still looks again, only later.
    if (got == WAIT_FAILED) Sleep(std::min(Timeout(waitMs), kNoEventsMs));
    return m_signal;
}

void CStopSignals::Wake() {
    SetEvent(m_impl->wake);
}

const char* CStopSignals::Name() const {
    if (m_signal == kSignalCtrlC) return "interrupted";
    if (m_signal == kSignalCtrlBreak) return "interrupted by Ctrl-Break";
    if (m_signal == kSignalConsoleClosed) return "the console window was closed";
    return "stopped";
}

} // namespace platform
