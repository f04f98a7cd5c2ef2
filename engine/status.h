// Status notifications from the update engine to its front end.
//
// Every notification is one synchronous call of the session's sink: the sender waits until the
// front end has handled it. The window's sink sends it as a window message (app/window_status.h);
// a front end without a window (the command line, the page, the tests) gives a function of its own.
#pragma once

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

// Where one session's notifications go. It must stay valid while the session's worker runs.
using StatusSink = std::function<void(unsigned value, int code)>;
