// The service bench's own words (the table, the states, the station's lines) in the four
// languages of the window's texts. "{}" in a text stands for a value, filled in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

enum BenchTextIndex : int {
    kBenchDevice = 0,     // table heading
    kBenchSerial,         // table heading
    kBenchDeviceVersion,  // table heading
    kBenchDatabase,       // table heading
    kBenchTime,           // table heading
    kBenchResult,         // table heading
    kBenchStarting,       // state: the port is open, no answer yet
    kBenchWaiting,        // state: the port cannot be opened yet
    kBenchUpdating,       // state
    kBenchUpdated,        // state
    kBenchFailed,         // state
    kBenchStopped,        // state and result
    kBenchCamerasFound,   // {} count
    kBenchNoCamera,       // nothing found at all
    kBenchNoneMatches,    // {} the match, {} count of serial devices seen
    kBenchStationWaiting, // the station's first line
    kBenchPluggedIn,      // after the device and serial
    kBenchStationEnded,   // {} what stopped it, {} updates
    kBenchCounts,         // {} updated, {} failed, {} stopped
    kBenchCompact,        // {} cameras, {} running, {} updated, {} failed
    kBenchNothingToList,  // --list found nothing
    kBenchFoundOn,        // {} the one camera's port
    kBenchSinceStart,     // the station's totals: {} updated, {} failed
    kBenchNotTaken,       // after the device and serial: the log is broken
    kBenchTextCount
};

// The text in `lang`'s language (English for any other), UTF-8.
std::string BenchText(uint16_t lang, int index, const std::vector<std::string>& values = {});

} // namespace cli
