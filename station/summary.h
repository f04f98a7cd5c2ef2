// What several cameras add up to: the live board's lines and counts while they run, and the
// summary table once they have ended.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/shared_output.h"
#include "station/live_board.h"
#include "station/station_camera.h"

namespace station {

// How often a terminal's live board is drawn again.
constexpr int kRedrawMs = 200;

struct Counts {
    int updated = 0, failed = 0, stopped = 0;
};

// The board's lines and its compact view's counts for the jobs shown; a station adds its totals
// (`totals`, "" none), which the cameras plugged now do not tell.
void DrawBoard(CLiveBoard& board, const std::vector<const CStationCamera*>& jobs, uint16_t lang,
               const std::string& totals = "");

// A row per camera (device, serial, versions, time, result), then the counts; nothing for none.
void PrintSummary(const std::vector<const CStationCamera*>& jobs, uint16_t lang,
                  platform::CSharedOutput& output);

} // namespace station
