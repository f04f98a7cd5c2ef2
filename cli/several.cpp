#include "cli/several.h"

#include <algorithm>
#include <memory>

#include "cli/live_board.h"
#include "cli/shared_output.h"
#include "cli/station_camera.h"
#include "cli/summary.h"

namespace cli {

int RunSeveral(const std::vector<FoundCamera>& cameras, const RunSettings& settings) {
    CSharedOutput output(*settings.console);
    const bool live = settings.console->ErrIsTerminal() != 0;
    std::vector<std::unique_ptr<CStationCamera>> jobs;
    for (const FoundCamera& camera : cameras)
        jobs.push_back(std::make_unique<CStationCamera>(camera, settings, output, live));
    std::vector<const CStationCamera*> shown;
    std::vector<CCameraJob*> run;
    for (const auto& job : jobs) {
        shown.push_back(job.get());
        run.push_back(&job->Job());
    }
    CLiveBoard board([&output](const std::string& text) { output.Err(text); });
    int64_t drawnMs = 0;
    const int stopping = RunJobs(run, *settings.stop, [&](bool running) {
        if (!live) return kWaitForever;
        const int64_t nowMs = platform::TimeMilliseconds();
        if (nowMs - drawnMs >= kRedrawMs || !running) {
            DrawBoard(board, shown, settings.lang);
            drawnMs = nowMs;
        }
        return static_cast<int>(
            std::max<int64_t>(0, drawnMs + kRedrawMs - platform::TimeMilliseconds()));
    });
    PrintSummary(shown, settings.lang, output);
    if (live) {
        std::string why;
        for (const CStationCamera* job : shown)
            why += job->WhyLine();
        if (!why.empty()) output.Out(why);
    }
    if (stopping) {
        SayStopped(*settings.console, *settings.stop, shown.size());
        return kExitSignalBase + settings.stop->Taken();
    }
    for (const CStationCamera* job : shown)
        if (job->Job().ExitCode() != 0) return job->Job().ExitCode();
    return 0;
}

} // namespace cli
