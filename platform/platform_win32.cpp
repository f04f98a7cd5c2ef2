// The platform services on Win32.
#include "platform/platform.h"

#include <time.h>
#include <windows.h>

namespace platform {

namespace {

// FILETIME counts 100 ns steps from 1601; the calendar clock counts from 1970.
const int64_t kFileTimeTo1970 = 116444736000000000LL;
const int64_t kFileTimeStepsPerMs = 10000;

// What the new thread runs; it owns this block, so the CThread may go away before it starts.
struct StartBlock {
    CThread::Entry entry;
    void* param;
};

DWORD WINAPI ThreadEntry(LPVOID context) {
    // Copied to this thread's stack so the block can be freed before the entry runs, however long
    // that takes.
    const StartBlock start = *static_cast<StartBlock*>(context);
    delete static_cast<StartBlock*>(context);
    return start.entry(start.param);
}

} // namespace

void SleepMs(unsigned ms) {
    Sleep(ms);
}

int64_t TimeSeconds() {
    return _time64(nullptr);
}

int64_t TimeMilliseconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The low half is unsigned, so widening it cannot spread a sign bit over the high half.
    const int64_t steps =
        (static_cast<int64_t>(now.dwHighDateTime) << 32) | static_cast<int64_t>(now.dwLowDateTime);
    return (steps - kFileTimeTo1970) / kFileTimeStepsPerMs;
}

struct CThread::Impl {
    HANDLE thread;
};

CThread::~CThread() {
    Release();
}

int CThread::Start(Entry entry, void* param) {
    if (IsRunning()) return 0;
    // An earlier thread that has ended still has its handle and Impl here; they go before new ones
    // are stored.
    Release();
    StartBlock* start = new StartBlock{entry, param};
    HANDLE thread = CreateThread(nullptr, 0, ThreadEntry, start, 0, nullptr);
    if (thread == nullptr) {
        // No thread exists to take the block over, so it is still this function's to free.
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
    // A time-out of 0xFFFFFFFF is INFINITE and waits without limit.
    return WaitForSingleObject(m_impl->thread, timeoutMs) == WAIT_OBJECT_0 ? 1 : 0;
}

int CThread::IsRunning() const {
    if (m_impl == nullptr) return 0;
    // A zero time-out only polls: WAIT_TIMEOUT means the thread has not ended.
    return WaitForSingleObject(m_impl->thread, 0) == WAIT_TIMEOUT ? 1 : 0;
}

void CThread::Release() {
    if (m_impl == nullptr) return;
    // Closing the handle does not stop a thread that is still running.
    CloseHandle(m_impl->thread);
    delete m_impl;
    m_impl = nullptr;
}

} // namespace platform
