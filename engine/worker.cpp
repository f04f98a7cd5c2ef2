// The update worker: handshake, then transfer, on a thread of its own at raised priority.
#include <atomic>

#include "engine/flash.h"

namespace {
std::atomic<CFLASH*> g_session{nullptr};
// The last worker started; kept so that the front end can wait for it before it starts another
// update or lets the session go.
platform::CThread g_worker;
} // namespace

unsigned UpdateThreadProc(void*) {
    CFLASH* session = g_session.load();
    if (session->QueryDevice() && !session->SendImage()) platform::SendStatus(0, kStatusFailed);
    return 0;
}

int StartUpdateThread(NotifyWindow window, CFLASH* session) {
    // Only one worker runs at a time: the previous one must have ended before its state is
    // replaced.
    if (g_worker.IsRunning()) return 0;
    platform::SetNotifyWindow(window);
    g_session.store(session);
    if (!g_worker.Start(UpdateThreadProc, nullptr)) return 0;
    return g_worker.RaiseToHighest();
}

int WaitUpdateThread(unsigned timeoutMs) {
    return g_worker.Wait(timeoutMs);
}

int IsUpdateRunning() {
    return g_worker.IsRunning();
}
