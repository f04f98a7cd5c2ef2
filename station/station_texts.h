// The words of the station and of several cameras at once (the table, the states, the station's
// lines, the search's) in the four languages of the window's texts. "{}" in a text stands for a
// value, filled in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace station {

enum StationTextIndex : int {
    kStationDevice = 0,    // table heading
    kStationSerial,        // table heading
    kStationDeviceVersion, // table heading
    kStationDatabase,      // table heading
    kStationTime,          // table heading
    kStationResult,        // table heading
    kStationStarting,      // state: the port is open, no answer yet
    kStationWaiting,       // state: the port cannot be opened yet
    kStationUpdating,      // state
    kStationUpdated,       // state
    kStationFailed,        // state
    kStationStopped,       // state and result
    kStationCamerasFound,  // {} count
    kStationNoCamera,      // nothing found at all
    kStationNoneMatches,   // {} the match, {} count of serial devices seen
    kStationStartLine,     // the station's first line
    kStationPluggedIn,     // after the device and serial
    kStationEndLine,       // {} what stopped it, {} updates
    kStationCounts,        // {} updated, {} failed, {} stopped
    kStationCompact,       // {} cameras, {} running, {} updated, {} failed
    kStationNothingToList, // --list found nothing
    kStationFoundOn,       // {} the one camera's port
    kStationSinceStart,    // the station's totals: {} updated, {} failed
    kStationNotTaken,      // after the device and serial: the log is broken
    kStationTextCount
};

// The text in `lang`'s language (English for any other), UTF-8.
std::string StationText(uint16_t lang, int index, const std::vector<std::string>& values = {});

} // namespace station
