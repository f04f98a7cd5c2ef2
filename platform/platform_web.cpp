// The platform services in a web page (emscripten). A page has one thread: a sleep gives the
// browser its event loop back through Asyncify, and a "thread" is a call of its own that the
// event loop starts and that may sleep in turn, so the page stays responsive while it runs.
// Sleeps and starts go by the module's clock (web/engine_clock.js), not by the page's own timers,
// which a hidden tab holds back: a sleep lasts what it lasts on the command line.
#include "platform/platform.h"

#include <emscripten.h>

#include <ctime>

namespace platform {

namespace {

const int64_t kMsPerSecond = 1000;
const int64_t kNsPerMs = 1000000;

// What the started call shares with its CThread; whichever of them ends last frees it.
struct RunBlock {
    CThread::Entry entry;
    void* param;
    bool ended;
    bool orphaned; // the CThread has gone; the call frees this when it ends
};

} // namespace

struct CThread::Impl {
    RunBlock* block;
};

} // namespace platform

namespace {

using platform::RunBlock;

int g_threadsUnderWay = 0;

// Runs one started thread's entry. The event loop calls it through the module's asynchronous
// call, so the entry may sleep; only one such call is under way at a time (see Start).
extern "C" EMSCRIPTEN_KEEPALIVE void kx_thread_run(RunBlock* block) {
    block->entry(block->param);
    block->ended = true;
    if (block->orphaned) delete block;
}

extern "C" EMSCRIPTEN_KEEPALIVE void kx_thread_done() {
    --g_threadsUnderWay;
}

// The call starts from the event loop, after the caller's own call has returned: Asyncify can
// resume only one suspended call stack at a time.
EM_JS(void, kx_thread_schedule, (void* impl), {
    Module.kxClock.tick(0).then(function() {
        Promise
            .resolve(Module.ccall("kx_thread_run", null, ["number"], [impl],
                                  {
                                      async:
                                          true
                                  }))
            .finally(function() { Module.ccall("kx_thread_done", null, [], []); });
    });
});

// Until the clock has passed now + ms.
EM_ASYNC_JS(void, kx_sleep, (unsigned ms), { await Module.kxClock.after(ms >>> 0); });

} // namespace

namespace platform {

void SleepMs(unsigned ms) {
    kx_sleep(ms);
}

// The page's performance.now(), the clock its sleeps go by (web/engine_clock.js).
int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kMsPerSecond + now.tv_nsec / kNsPerMs;
}

CThread::~CThread() {
    Release();
}

int CThread::Start(Entry entry, void* param) {
    // A second call that sleeps while the first is suspended would corrupt both.
    if (IsRunning() || g_threadsUnderWay > 0) return 0;
    Release();
    m_impl = new Impl{new RunBlock{entry, param, false, false}};
    ++g_threadsUnderWay;
    kx_thread_schedule(m_impl->block);
    return 1;
}

int CThread::RaiseToHighest() {
    return 0; // a page has no thread priorities
}

int CThread::Wait(unsigned timeoutMs) {
    (void)timeoutMs;
    // The page's one thread cannot block for another call of itself: the wait is a look.
    return IsRunning() ? 0 : 1;
}

int CThread::IsRunning() const {
    return m_impl != nullptr && !m_impl->block->ended ? 1 : 0;
}

void CThread::Release() {
    if (m_impl == nullptr) return;
    if (m_impl->block->ended)
        delete m_impl->block;
    else
        m_impl->block->orphaned = true;
    delete m_impl;
    m_impl = nullptr;
}

} // namespace platform
