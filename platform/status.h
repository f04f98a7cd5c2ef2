// Status notifications from the update engine to its front end.
//
// Every notification is one synchronous call: the sender waits until the front end has handled it.
// On Windows it is SendMessageW(window, WM_UPDATE_STATUS, value, code); a front end without a
// window (the command line, the tests) registers a handler instead.
#pragma once

#include <cstdint>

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

// The window handle (HWND on Windows) or handler context that receives the notifications.
using NotifyWindow = void*;

// A handler for front ends without a window; it gets the recorded notification window back.
using StatusHandler = void (*)(NotifyWindow window, unsigned value, int code);

namespace platform {

// Registers the handler (nullptr: on Windows, go back to SendMessageW).
void SetStatusHandler(StatusHandler handler);

// Records the window that every later notification goes to.
void SetNotifyWindow(NotifyWindow window);
NotifyWindow GetNotifyWindow();

// Sends one notification to the recorded window and returns when it has been handled.
void SendStatus(unsigned value, int code);

} // namespace platform
