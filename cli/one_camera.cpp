#include "cli/one_camera.h"

#include "cli/options.h"
#include "engine/protocol.h"
#include "frontend/status_view.h"
#include "frontend/texts.h"
#include "station/progress.h"

namespace cli {

namespace {

class CSingleView final : public frontend::IJobView {
  public:
    CSingleView(platform::CConsole& console, station::CProgress& progress, uint16_t lang,
                bool events)
        : m_console(console), m_progress(progress), m_lang(lang), m_events(events) {}

  private:
    void Event(int code, unsigned value) override {
        if (m_events) m_console.Out(frontend::StatusLine(code, value) + "\n");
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
    void Ended(const frontend::CCameraJob& job) override {
        if (job.HowEnded() != frontend::CCameraJob::kEndStatus) return;
        if (job.Updated()) m_progress.Complete(platform::TimeMilliseconds());
        m_progress.Finish();
        if (job.WasStopped()) return;
        // The window's box: an error goes to the error stream, the success text to the output.
        const frontend::StatusView view = frontend::ViewOfStatus(job.Status(), 0);
        if (view.box == outcome::kErrorBox)
            m_console.Err(texts::TerminalText(m_lang, view.boxText));
        else
            m_console.Out(texts::TerminalText(m_lang, view.boxText));
    }

    platform::CConsole& m_console;
    station::CProgress& m_progress;
    uint16_t m_lang;
    bool m_events;
};

// The trace's own trouble (a full disk) does not change the outcome, but it is said.
void CloseTrace(platform::CConsole& console, frontend::CTrace& trace, const std::string& path) {
    if (!trace.IsOpen()) return;
    if (!trace.Close())
        console.Err("kestrix-update: the trace " + path + " is incomplete: " + trace.Error() +
                    "\n");
}

} // namespace

int RunOne(const frontend::FoundCamera& camera, const std::string& tracePath,
           const frontend::RunSettings& settings) {
    platform::CConsole& console = *settings.console;
    frontend::CTrace trace;
    if (!tracePath.empty() && !trace.Open(tracePath)) {
        console.Err("kestrix-update: cannot write the trace " + tracePath + ": " + trace.Error() +
                    "\n");
        return kExitUsage;
    }
    // The view outlives the job, whose worker calls into it until it has ended.
    station::CProgress progress(stderr, console.ErrIsTerminal() != 0, settings.imageSize,
                                protocol::kMaxBlockSize);
    CSingleView view(console, progress, settings.lang, settings.events);
    frontend::CCameraJob job(camera, settings, view, trace.IsOpen() ? &trace : nullptr);
    frontend::RunJobs({&job}, *settings.stop);
    switch (job.HowEnded()) {
    case frontend::CCameraJob::kEndNotOpened:
        CloseTrace(console, trace, tracePath);
        console.Err("kestrix-update: cannot open port " + camera.device + ": " + job.OpenError() +
                    "\n");
        console.Err(texts::TerminalText(settings.lang, texts::kTextLinkError));
        return job.ExitCode();
    case frontend::CCameraJob::kEndNotStarted:
        console.Err("kestrix-update: the update could not be started\n");
        CloseTrace(console, trace, tracePath);
        return job.ExitCode();
    default:
        break;
    }
    if (job.WasStopped()) {
        CloseTrace(console, trace, tracePath);
        frontend::SayStopped(console, *settings.stop, 1);
        return job.ExitCode();
    }
    // After the localized text: what happened, in one plain line.
    if (!job.Cause().empty()) console.Err(job.Cause() + "\n");
    CloseTrace(console, trace, tracePath);
    if (job.HowEnded() == frontend::CCameraJob::kEndNoStatus)
        console.Err("kestrix-update: the update ended without an outcome\n");
    return job.ExitCode();
}

} // namespace cli
