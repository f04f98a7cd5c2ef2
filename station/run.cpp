#include "station/run.h"

#include <algorithm>

namespace station {

int WaitWhileRunning(platform::CStopSignals& signals, const std::function<bool(int* waitMs)>& more,
                     const std::function<void()>& stop) {
    bool stopping = false;
    int waitMs = platform::kWaitForever;
    while (more(&waitMs)) {
        if (signals.Wait(waitMs) && !stopping) {
            stopping = true;
            stop();
        }
        waitMs = platform::kWaitForever;
    }
    return stopping ? 1 : 0;
}

int RunJobs(const std::vector<frontend::CCameraUpdate*>& updates, platform::CStopSignals& signals,
            const std::function<int(bool running)>& between) {
    for (frontend::CCameraUpdate* update : updates)
        update->Start();
    const int stopped = WaitWhileRunning(
        signals,
        [&updates, &between](int* waitMs) {
            const bool running = std::any_of(
                updates.begin(), updates.end(),
                [](const frontend::CCameraUpdate* update) { return update->Running(); });
            if (between) *waitMs = between(running);
            return running;
        },
        [&updates, &signals] {
            for (frontend::CCameraUpdate* update : updates)
                update->Stop(signals.Taken());
        });
    for (frontend::CCameraUpdate* update : updates)
        update->Wait();
    return stopped;
}

void SayStopped(platform::CConsole& console, const platform::CStopSignals& signals,
                size_t cameras) {
    console.Err(std::string("kestrix-update: ") + signals.Name() +
                (cameras == 1 ? ": the update was stopped; the camera may need to be reconnected\n"
                              : ": the updates were stopped; the cameras may need to be "
                                "reconnected\n"));
}

} // namespace station
