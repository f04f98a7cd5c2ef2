/*
 * Turns a list of cameras into text: DrawBoard makes the lines and running counts for the live
 * board, PrintSummary a table and its closing counts. Both ask each camera for its outcome and
 * texts and keep nothing themselves. CountOf has no class for a camera still running and would
 * count it as failed, so PrintSummary needs cameras that have all ended.
 */
#include "station/summary.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "frontend/texts.h"

namespace station {

namespace {

Counts CountOf(const std::vector<const CStationCamera*>& jobs) {
    Counts c;
    for (const CStationCamera* job : jobs) {
        if (job->Updated())
            ++c.updated;
        else if (job->WasStopped())
            ++c.stopped;
        else
            ++c.failed;
    }
    return c;
}

// The values stand in the order of the marks in the text: updated, failed, stopped.
std::string CountsLine(uint16_t lang, const Counts& c) {
    return texts::Format(
        lang, texts::kStationCounts,
        {std::to_string(c.updated), std::to_string(c.failed), std::to_string(c.stopped)});
}

} // namespace

void DrawBoard(CLiveBoard& board, const std::vector<const CStationCamera*>& jobs, uint16_t lang,
               const std::string& totals) {
    std::vector<BoardLine> lines;
    int running = 0, updated = 0, failed = 0;
    for (const CStationCamera* job : jobs) {
        lines.push_back({job->LiveLine(), job->Notable()});
        // A stopped camera adds to none of the three, only to the total: for 5 cameras with 1
        // running, 2 updated, 1 failed and 1 stopped, the text gets 5, 1, 2 and 1.
        if (!job->Ended())
            ++running;
        else if (job->Updated())
            ++updated;
        else if (!job->WasStopped())
            ++failed;
    }
    std::string counts = texts::Format(lang, texts::kStationCompact,
                                       {std::to_string(jobs.size()), std::to_string(running),
                                        std::to_string(updated), std::to_string(failed)});
    if (!totals.empty()) counts += "; " + totals;
    board.Draw(lines, counts);
}

void PrintSummary(const std::vector<const CStationCamera*>& jobs, uint16_t lang,
                  platform::CSharedOutput& output) {
    if (jobs.empty()) return; // an idle station has nothing to sum up
    // Each column as wide as its widest entry, heading included.
    std::vector<std::vector<std::string>> rows = {
        {texts::Format(lang, texts::kStationDevice), texts::Format(lang, texts::kStationSerial),
         texts::Format(lang, texts::kStationDeviceVersion),
         texts::Format(lang, texts::kStationDatabase), texts::Format(lang, texts::kStationTime),
         texts::Format(lang, texts::kStationResult)}};
    for (const CStationCamera* job : jobs) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", job->Job().Seconds());
        rows.push_back({job->Device(), OrDash(job->Serial()), job->DeviceVersion(),
                        job->DatabaseVersion(), seconds, job->Result()});
    }
    constexpr size_t kColumns = 6;
    // The last column stays unmeasured and unpadded, since nothing follows it. The others get a
    // gap of 2: a column whose entries are 6 and 9 wide becomes 11.
    size_t widths[kColumns] = {};
    for (const auto& row : rows)
        for (size_t c = 0; c + 1 < kColumns; ++c)
            widths[c] = std::max(widths[c], size_t(DisplayWidth(row[c])) + 2);
    std::string table = "\n";
    for (const auto& row : rows) {
        for (size_t c = 0; c + 1 < kColumns; ++c)
            table += CStationCamera::Padded(row[c], widths[c]);
        table += row[kColumns - 1] + "\n";
    }
    table += CountsLine(lang, CountOf(jobs)) + "\n";
    output.Out(table);
}

} // namespace station
