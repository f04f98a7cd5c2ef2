#include "platform/status.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {
// Written by the front end before a worker starts, read by the worker: atomics keep that ordering
// well defined without a lock.
std::atomic<StatusHandler> g_handler{nullptr};
std::atomic<NotifyWindow> g_window{nullptr};
} // namespace

namespace platform {

void SetStatusHandler(StatusHandler handler) {
    g_handler.store(handler);
}

void SetNotifyWindow(NotifyWindow window) {
    g_window.store(window);
}

NotifyWindow GetNotifyWindow() {
    return g_window.load();
}

void SendStatus(unsigned value, int code) {
    NotifyWindow window = g_window.load();
    if (StatusHandler handler = g_handler.load()) {
        handler(window, value, code);
        return;
    }
#ifdef _WIN32
    SendMessageW(static_cast<HWND>(window), WM_UPDATE_STATUS, static_cast<WPARAM>(value),
                 static_cast<LPARAM>(code));
#endif
}

} // namespace platform
