#include "cli/one_camera.h"

#include "cli/options.h"
#include "cli/progress.h"
#include "cli/texts.h"
#include "engine/protocol.h"
#include "frontend/status_view.h"
#include "frontend/texts.h"

namespace cli {

namespace {

class CSingleView final : public IJobView {
  public:
    CSingleView(CConsole& console, CProgress& progress, uint16_t lang, bool events)
        : m_console(console), m_progress(progress), m_lang(lang), m_events(events) {}

  private:
    void Event(int code, unsigned value) override {
        if (m_events) m_console.Out(StatusLine(code, value) + "\n");
    }
    void Version(unsigned value, uint32_t dbVersion) override {
        m_console.Out(
            std::string(frontend::ViewOfStatus(kStatusVersion, value, &dbVersion).versionLine) +
            "\n");
    }
    void Progress(unsigned value) override {
        m_progress.Update(value, platform::TimeMilliseconds());
    }
    void Closing() override { m_progress.Finish(); }
    // What the camera's end says at once; the rest is said once the worker has ended.
    void Ended(const CCameraJob& job) override {
        if (job.HowEnded() != CCameraJob::kEndStatus) return;
        if (job.Updated()) m_progress.Complete(platform::TimeMilliseconds());
        m_progress.Finish();
        if (job.WasStopped()) return;
        // The window's box: an error goes to the error stream, the success text to the output.
        const frontend::StatusView view = frontend::ViewOfStatus(job.Status(), 0);
        if (view.box == outcome::kErrorBox)
            m_console.Err(Text(m_lang, view.boxText));
        else
            m_console.Out(Text(m_lang, view.boxText));
    }

    CConsole& m_console;
    CProgress& m_progress;
    uint16_t m_lang;
    bool m_events;
};

// The trace's own trouble (a full disk) does not change the outcome, but it is said.
void CloseTrace(CConsole& console, CTrace& trace, const std::string& path) {
    if (!trace.IsOpen()) return;
    if (!trace.Close())
        console.Err("kestrix-update: the trace " + path + " is incomplete: " + trace.Error() +
                    "\n");
}

} // namespace

int RunOne(const FoundCamera& camera, const std::string& tracePath, const RunSettings& settings) {
    CConsole& console = *settings.console;
    CTrace trace;
    if (!tracePath.empty() && !trace.Open(tracePath)) {
        console.Err("kestrix-update: cannot write the trace " + tracePath + ": " + trace.Error() +
                    "\n");
        return kExitUsage;
    }
    // The view outlives the job, whose worker calls into it until it has ended.
    CProgress progress(stderr, console.ErrIsTerminal() != 0, settings.imageSize,
                       protocol::kMaxBlockSize);
    CSingleView view(console, progress, settings.lang, settings.events);
    CCameraJob job(camera, settings, view, trace.IsOpen() ? &trace : nullptr);
    RunJobs({&job}, *settings.stop);
    switch (job.HowEnded()) {
    case CCameraJob::kEndNotOpened:
        CloseTrace(console, trace, tracePath);
        console.Err("kestrix-update: cannot open port " + camera.device + ": " + job.OpenError() +
                    "\n");
        console.Err(Text(settings.lang, texts::kTextLinkError));
        return job.ExitCode();
    case CCameraJob::kEndNotStarted:
        console.Err("kestrix-update: the update could not be started\n");
        CloseTrace(console, trace, tracePath);
        return job.ExitCode();
    default:
        break;
    }
    if (job.WasStopped()) {
        CloseTrace(console, trace, tracePath);
        SayStopped(console, *settings.stop, 1);
        return job.ExitCode();
    }
    // After the localized text: what happened, in one plain line.
    if (!job.Cause().empty()) console.Err(job.Cause() + "\n");
    CloseTrace(console, trace, tracePath);
    if (job.HowEnded() == CCameraJob::kEndNoStatus)
        console.Err("kestrix-update: the update ended without an outcome\n");
    return job.ExitCode();
}

} // namespace cli
