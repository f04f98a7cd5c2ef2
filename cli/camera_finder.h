// Which cameras a run updates when no --port names them, as the system lists its USB serial
// devices: sysfs on Linux, SetupAPI on Windows. One implementation per system:
// camera_finder_posix.cpp, camera_finder_win32.cpp.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "platform/console.h"
#include "station/run.h"

namespace cli {

// Before any camera is looked for: the options that choose cameras made whole (--match from the
// build's camera ids) or refused. 1, or 0 with a one-line `error`.
int PrepareCameraChoice(Options* opt, std::string* error);

// The ports to update when none was named, added to `opt` (and to `cameras`, where the system
// tells more than a port). 0 with them; -1 once --list has printed them; else the exit status.
int ChoosePorts(Options& opt, platform::CConsole& console, uint16_t lang,
                std::vector<frontend::FoundCamera>* cameras);

// --watch: the station, with the cameras the system lists. The exit status.
int WatchForCameras(const Options& opt, const station::RunSettings& settings);

} // namespace cli
