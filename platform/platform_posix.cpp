// The platform services on POSIX systems.
#include "platform/platform.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>

namespace platform {

namespace {

const int64_t kMsPerSecond = 1000;
const int64_t kNsPerMs = 1000000;

// Windows' THREAD_PRIORITY_HIGHEST is two steps above normal.
const int kRaiseSteps = 2;

// What the thread and its CThread share; either may outlive the other.
struct Shared {
    // Guards ended and kernelId; changed is notified after either is set.
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    long kernelId = 0; // 0 until the thread has started
};

// Start allocates it and the new thread frees it. Its reference to the shared state keeps that
// alive after the CThread has let go.
struct StartBlock {
    CThread::Entry entry;
    void* param;
    std::shared_ptr<Shared> shared;
};

long CurrentKernelId() {
#ifdef __linux__
    return syscall(SYS_gettid);
#else
    // Only the Linux branch of RaiseToHighest waits for a nonzero id, so 0 holds nobody up here.
    return 0;
#endif
}

void* ThreadEntry(void* context) {
    std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(context));
    {
        std::lock_guard<std::mutex> hold(start->shared->lock);
        start->shared->kernelId = CurrentKernelId();
    }
    start->shared->changed.notify_all();
    start->entry(start->param);
    {
        std::lock_guard<std::mutex> hold(start->shared->lock);
        // Set only after the entry has returned, so whoever sees it knows the caller's function is
        // finished.
        start->shared->ended = true;
    }
    start->shared->changed.notify_all();
    return nullptr;
}

} // namespace

int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 5 s and 250,000,000 ns give 5250.
    return now.tv_sec * kMsPerSecond + now.tv_nsec / kNsPerMs;
}

struct CThread::Impl {
    pthread_t thread;
    std::shared_ptr<Shared> shared;
    // A pthread_t must not be used after its join, so the other methods check this first.
    bool joined = false;
};

CThread::~CThread() {
    Release();
}

int CThread::Start(Entry entry, void* param) {
    if (IsRunning()) return 0;
    // An earlier thread that has ended is let go here, whether or not anyone waited for it.
    Release();
    auto shared = std::make_shared<Shared>();
    auto* start = new StartBlock{entry, param, shared};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ThreadEntry, start) != 0) {
        // No thread exists to take the block over, so it is still ours to free.
        delete start;
        return 0;
    }
    m_impl = new Impl{thread, shared};
    return 1;
}

int CThread::RaiseToHighest() {
    if (m_impl == nullptr || m_impl->joined) return 0;
#ifdef __linux__
    // On Linux every thread has its own nice value, set through its kernel thread id.
    long id = 0;
    {
        std::unique_lock<std::mutex> hold(m_impl->shared->lock);
        // The new thread may not have run yet, and its id is known only once it has stored it.
        m_impl->shared->changed.wait(hold, [this] { return m_impl->shared->kernelId != 0; });
        // The kernel may give an ended thread's id to another one.
        if (m_impl->shared->ended) return 0;
        id = m_impl->shared->kernelId;
    }
    // -1 is also a valid nice value, so only errno tells it from a failure.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(id));
    if (nice == -1 && errno != 0) return 0;
    // A lower nice value means a higher priority: 0 becomes -2. Without the privilege to lower it
    // the call fails and the thread keeps its old value.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(id), nice - kRaiseSteps) == 0 ? 1 : 0;
#else
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(m_impl->thread, &policy, &param) != 0) return 0;
    const int highest = sched_get_priority_max(policy);
    if (param.sched_priority >= highest) return 0;
    param.sched_priority = highest;
    return pthread_setschedparam(m_impl->thread, policy, &param) == 0 ? 1 : 0;
#endif
}

int CThread::Wait(unsigned timeoutMs) {
    if (m_impl == nullptr || m_impl->joined) return 1;
    // UINT_MAX means no limit and goes straight to the join.
    if (timeoutMs != UINT_MAX) {
        std::unique_lock<std::mutex> hold(m_impl->shared->lock);
        const auto limit = std::chrono::milliseconds(timeoutMs);
        // The predicate covers an end that came before the wait as well as a spurious wake-up.
        if (!m_impl->shared->changed.wait_for(hold, limit,
                                              [this] { return m_impl->shared->ended; }))
            return 0;
    }
    // After a timed wait only the thread's last few steps remain, so this join is short.
    pthread_join(m_impl->thread, nullptr);
    m_impl->joined = true;
    return 1;
}

int CThread::IsRunning() const {
    if (m_impl == nullptr || m_impl->joined) return 0;
    std::lock_guard<std::mutex> hold(m_impl->shared->lock);
    return m_impl->shared->ended ? 0 : 1;
}

void CThread::Release() {
    if (m_impl == nullptr) return;
    // A thread that was never joined cleans up after itself when it ends.
    if (!m_impl->joined) pthread_detach(m_impl->thread);
    delete m_impl;
    m_impl = nullptr;
}

} // namespace platform
