// The plug-and-update station (--watch): each camera updated as it is plugged in, until a stop
// signal, with a record of each update.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "station/journal.h"
#include "station/run.h"

namespace station {

// A camera whose node cannot be opened yet when it appears (udev still making it or setting its
// group) is tried again this long before its update counts as failed. A busy port is not.
constexpr int kOpenRetryMs = 5000;
constexpr int kOpenRetryEveryMs = 250;

using CameraFinder = std::function<std::vector<frontend::FoundCamera>()>;

struct StationOptions {
    std::string logPath; // "" no log
    bool logJson = false;
    std::string name;            // the station's name in its JSON log; "" the host name
    std::string statePath;       // what it keeps across its restarts; "" nothing
    IJournal* journal = nullptr; // under systemd: the records go there instead of standard output
    IServiceManager* service = nullptr; // a Type=notify service's manager
};

// Until a stop signal: each camera that `find` lists is updated once while it stays; one that
// goes and comes back is updated again, and with a state file one updated before a restart is
// not. A result line per update (and in the log, if given). Where the journal takes the records
// a log that cannot be written gets them later; elsewhere it ends the station. The exit status
// says how the station ended, not how its cameras did: 128 + the stop signal, or kExitLogFailed.
int RunStation(const CameraFinder& find, const StationOptions& options,
               const station::RunSettings& settings);

} // namespace station
