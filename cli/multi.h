// Several cameras at once, and the plug-and-update station: each camera its own session and
// thread, one line of output per camera, a summary at the end.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/run.h"
#include "platform/platform.h"

namespace cli {

// A camera as the finder sees it: where it is, and what tells it apart from the others.
struct FoundCamera {
    std::string device;
    std::string serial;
};
using CameraFinder = std::function<std::vector<FoundCamera>()>;

struct RunSettings {
    CConsole* console;
    CStopSignals* stop;
    uint16_t lang;
    bool events;
    platform::PathString image;
    uint64_t imageSize;
};

// Updates every port at once. The exit status: 0 when each was updated, else the status of the
// first one, in the order given, that was not.
int RunSeveral(const std::vector<std::string>& ports, const RunSettings& settings);

// Until a stop signal: each camera that `find` lists is updated once while it stays; one that
// goes and comes back is updated again. A result line per update (and in `logPath`, if given).
int RunStation(const CameraFinder& find, const std::string& logPath, const RunSettings& settings);

} // namespace cli
