// The status numbers of an update: what the window's message, --events and the trace carry, and
// what each event of the engine stands for (engine/events.h).
#pragma once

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
