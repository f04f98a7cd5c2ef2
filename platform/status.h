// Status notifications from the update engine to its front end.
//
// Every notification is one synchronous call of the session's sink: the sender waits until the
// front end has handled it. A window's sink is SendMessageW(window, WM_UPDATE_STATUS, value, code);
// a front end without a window (the command line, the tests) gives a function of its own.
#pragma once

#include <cstdint>
#include <functional>

enum UpdateStatus : int {
    kStatusFailed = 1,
    kStatusProgress = 2,
    kStatusDone = 3,
    kStatusLinkError = 4,
    kStatusFileError = 5,
    kStatusRefused = 7,
    kStatusVersion = 9,
    kStatusTooLarge = 10,
};

constexpr unsigned WM_UPDATE_STATUS = 0x0400 + 1; // WM_USER + 1

// Where one session's notifications go. It must stay valid while the session's worker runs.
using StatusSink = std::function<void(unsigned value, int code)>;

namespace platform {

#ifdef _WIN32
// The sink that sends every notification to `window` (an HWND) and waits until it is handled.
StatusSink WindowStatusSink(void* window);
#endif

} // namespace platform
