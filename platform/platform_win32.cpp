// The platform services on Win32.
#include "platform/platform.h"

#include <windows.h>

namespace platform {

namespace {

const int64_t kMsPerSecond = 1000;

// What the new thread runs; it owns this block, so the CThread may go away before it starts.
struct StartBlock {
    CThread::Entry entry;
    void* param;
};

DWORD WINAPI ThreadEntry(LPVOID context) {
    // Copied to the thread's own stack so that the block can be freed before the entry runs,
    // however long that takes.
    const StartBlock start = *static_cast<StartBlock*>(context);
    delete static_cast<StartBlock*>(context);
    return start.entry(start.param);
}

} // namespace

void SleepMs(unsigned ms) {
    Sleep(ms);
}

// The performance counter: monotonic, and finer than GetTickCount64's 10 to 16 ms.
int64_t MonotonicMs() {
    // The frequency is fixed while the system runs, so one query serves all calls.
    static const int64_t perSecond = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int64_t ticks = now.QuadPart;
    // Whole seconds and the remainder are scaled apart, because ticks times 1000 could overflow.
    // At 10,000,000 per second, 25,000,000 ticks give 2000 + 500 = 2500.
    return ticks / perSecond * kMsPerSecond + ticks % perSecond * kMsPerSecond / perSecond;
}

struct CThread::Impl {
    HANDLE thread;
};

CThread::~CThread() {
    Release();
}

int CThread::Start(Entry entry, void* param) {
    if (IsRunning()) return 0;
    Release();
    StartBlock* start = new StartBlock{entry, param};
    HANDLE thread = CreateThread(nullptr, 0, ThreadEntry, start, 0, nullptr);
    if (thread == nullptr) {
        delete start;
        return 0;
    }
    m_impl = new Impl{thread};
    return 1;
}

int CThread::RaiseToHighest() {
    if (m_impl == nullptr) return 0;
    return SetThreadPriority(m_impl->thread, THREAD_PRIORITY_HIGHEST) ? 1 : 0;
}

int CThread::Wait(unsigned timeoutMs) {
    if (m_impl == nullptr) return 1;
    // An ended thread's handle stays signalled, so later calls give 1 again. UINT_MAX equals
    // INFINITE and waits without limit.
    return WaitForSingleObject(m_impl->thread, timeoutMs) == WAIT_OBJECT_0 ? 1 : 0;
}

int CThread::IsRunning() const {
    if (m_impl == nullptr) return 0;
    // A time-out of 0 only looks and returns at once.
    return WaitForSingleObject(m_impl->thread, 0) == WAIT_TIMEOUT ? 1 : 0;
}

void CThread::Release() {
    if (m_impl == nullptr) return;
    // Closing the handle does not stop the thread; one still running carries on unobserved.
    CloseHandle(m_impl->thread);
    delete m_impl;
    m_impl = nullptr;
}

} // namespace platform
