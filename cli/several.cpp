/*
 * Runs one update job per camera, all sharing one output, and turns their results into a single
 * exit status. station::RunJobs drives the jobs and calls back here, where the board is redrawn if
 * stderr is a terminal. The summary follows once it has returned.
 */
#include "cli/several.h"

#include <algorithm>
#include <memory>

#include "platform/shared_output.h"
#include "station/live_board.h"
#include "station/station_camera.h"
#include "station/summary.h"

namespace cli {

int RunSeveral(const std::vector<frontend::FoundCamera>& cameras,
               const station::RunSettings& settings) {
    platform::CSharedOutput output(*settings.console);
    const bool live = settings.console->ErrIsTerminal() != 0;
    std::vector<std::unique_ptr<station::CStationCamera>> jobs;
    for (const frontend::FoundCamera& camera : cameras)
        jobs.push_back(std::make_unique<station::CStationCamera>(camera, settings, output, live));
    // Both lists hold borrowed pointers, so jobs must outlive them.
    std::vector<const station::CStationCamera*> shown;
    std::vector<frontend::CCameraUpdate*> run;
    for (const auto& job : jobs) {
        shown.push_back(job.get());
        run.push_back(&job->Job());
    }
    station::CLiveBoard board([&output](const std::string& text) { output.Err(text); });
    int64_t drawnMs = 0;
    // The callback returns how long to wait: forever without a terminal, else what is left of the
    // redraw interval, at least 0. With running false it draws at once, so the board shows the
    // final state.
    const int stopping = station::RunJobs(run, *settings.stop, [&](bool running) {
        if (!live) return platform::kWaitForever;
        const int64_t nowMs = platform::MonotonicMs();
        if (nowMs - drawnMs >= station::kRedrawMs || !running) {
            station::DrawBoard(board, shown, settings.update.lang);
            drawnMs = nowMs;
        }
        return static_cast<int>(
            std::max<int64_t>(0, drawnMs + station::kRedrawMs - platform::MonotonicMs()));
    });
    station::PrintSummary(shown, settings.update.lang, output);
    if (live) {
        std::string why;
        for (const station::CStationCamera* job : shown)
            why += job->WhyLine();
        if (!why.empty()) output.Out(why);
    }
    // A stop outranks a camera's own failure: signal 15 gives kExitSignalBase + 15.
    if (stopping) {
        station::SayStopped(*settings.console, *settings.stop, shown.size());
        return frontend::kExitSignalBase + settings.stop->Taken();
    }
    for (const station::CStationCamera* job : shown)
        if (job->Job().ExitCode() != 0) return job->Job().ExitCode();
    return 0;
}

} // namespace cli
