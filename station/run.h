// How kestrix-update runs cameras, one, several or a station's: the settings of a run, and the main
// thread's wait while the cameras' updates run.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "frontend/camera_update.h"
#include "platform/console.h"
#include "platform/stop_signals.h"

namespace station {

struct RunSettings {
    platform::CConsole* console = nullptr;
    platform::CStopSignals* stop = nullptr;
    bool events = false;    // every status as a line (--events)
    uint64_t imageSize = 0; // for the progress shown
    // What every camera's update is given; its worker's end wakes the stop signals' wait.
    frontend::UpdateSettings update;
};

// The main thread while cameras are updated: asleep until a stop signal, a worker's end or the
// caller's next periodic work. Each time it wakes, `more` does the caller's part (a redraw, a
// scan), says whether there is still something to wait for and sets `waitMs` to when it wants to
// be called again (kWaitForever: only at a worker's end or a signal). The first stop signal calls
// `stop` once. 1 when a stop signal came.
int WaitWhileRunning(platform::CStopSignals& signals, const std::function<bool(int* waitMs)>& more,
                     const std::function<void()>& stop);

// Starts `updates` and waits until each has ended; a stop signal stops them all. `between` is
// called each time the main thread wakes, with whether any still runs, and once more when none
// does; it gives when it wants to be called again (kWaitForever: no sooner than a worker's end).
// 1 when a stop signal came.
int RunJobs(const std::vector<frontend::CCameraUpdate*>& updates, platform::CStopSignals& signals,
            const std::function<int(bool running)>& between = {});

// After a stop signal ended the run of `cameras` cameras: one line that says so.
void SayStopped(platform::CConsole& console, const platform::CStopSignals& signals, size_t cameras);

} // namespace station
