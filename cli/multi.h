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

// A log that could not be written (EX_IOERR): the station's record is not whole.
constexpr int kExitLogFailed = 74;
// A camera whose node cannot be opened yet when it appears (udev still making it or setting its
// group) is tried again this long before its update counts as failed. A busy port is not.
constexpr int kOpenRetryMs = 5000;
constexpr int kOpenRetryEveryMs = 250;

// A camera as the finder sees it: where it is, and what tells it apart from the others.
struct FoundCamera {
    std::string device;
    std::string serial;
    std::string usbId; // "vvvv:pppp", "" when not known
    // Which plug it is (see sysfsports::SysfsPort); 0 unknown.
    unsigned long entryId = 0, nodeId = 0;
};
using CameraFinder = std::function<std::vector<FoundCamera>()>;

struct RunSettings {
    CConsole* console;
    CStopSignals* stop;
    uint16_t lang;
    bool events;
    platform::PathString image;
    uint64_t imageSize;
    // On a bench (several cameras, --all, the station) a camera that leaves the version query
    // unanswered is not updated unless --allow-old was given.
    bool requireReply = false;
};

struct StationOptions {
    std::string logPath; // "" no log
    bool logJson = false;
};

// Updates every camera at once. The exit status: 0 when each was updated, else the status of the
// first one, in the order given, that was not.
int RunSeveral(const std::vector<FoundCamera>& cameras, const RunSettings& settings);

// Until a stop signal: each camera that `find` lists is updated once while it stays; one that
// goes and comes back is updated again. A result line per update (and in the log, if given).
int RunStation(const CameraFinder& find, const StationOptions& options,
               const RunSettings& settings);

} // namespace cli
