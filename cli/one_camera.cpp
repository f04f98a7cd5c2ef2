/*
 * Updates one camera and tells the person at the terminal how it goes. RunOne opens the trace if
 * one is asked for, then builds the progress bar, the view and the job in that order, since each
 * is handed to the next, and gives the job to station::RunJobs. While the job runs, its events
 * reach the view, which writes to the console or moves the bar. Once RunJobs is back, RunOne reads
 * from the job how it ended, says what the view has left out, closes the trace and returns the
 * job's exit status.
 */
#include "cli/one_camera.h"

#include "cli/options.h"
#include "engine/protocol.h"
#include "frontend/outcome.h"
#include "frontend/status_view.h"
#include "frontend/texts.h"
#include "station/progress.h"

namespace cli {

namespace {

class CSingleView final : public frontend::IUpdateView {
  public:
    CSingleView(platform::CConsole& console, station::CProgress& progress, uint16_t lang,
                bool events)
        : m_console(console), m_progress(progress), m_lang(lang), m_events(events) {}

  private:
    void OnStatus(int code, unsigned value) override {
        if (m_events) m_console.Out(frontend::StatusLine(code, value) + "\n");
    }
    void OnVersion(const flash::VersionEvent& event) override {
        m_console.Out(std::string(frontend::ViewOfStatus(kStatusVersion, event.version,
                                                         &event.databaseVersion)
                                      .versionLine) +
                      "\n");
    }
    void OnProgress(const flash::ProgressEvent& event) override {
        m_progress.Update(event.value, platform::MonotonicMs());
    }
    // What the camera's end says at once; the rest is said once the worker has ended.
    void OnEnded(const frontend::CCameraUpdate& update) override {
        // NotOpened and NotStarted get their messages from RunOne, so nothing is printed for them
        // here.
        if (update.HowEnded() != frontend::CCameraUpdate::End::Session) return;
        // Only a camera that was updated gets its bar completed; Finish comes for a failed or
        // stopped one too, ahead of the outcome's text. A stopped update gets its message from
        // RunOne, through SayStopped.
        if (update.Updated()) m_progress.Complete(platform::MonotonicMs());
        m_progress.Finish();
        if (update.WasStopped()) return;
        // The window's box: an error goes to the error stream, the success text to the output.
        const frontend::StatusView view = frontend::ViewOfStatus(update.Status(), 0);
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
    // Without --trace nothing was opened, so RunOne can call this on each way out after the job
    // has run.
    if (!trace.IsOpen()) return;
    if (!trace.Close())
        console.Err("kestrix-update: the trace " + path + " is incomplete: " + trace.Error() +
                    "\n");
}

} // namespace

int RunOne(const frontend::FoundCamera& camera, const std::string& tracePath,
           const station::RunSettings& settings) {
    platform::CConsole& console = *settings.console;
    frontend::CTrace trace;
    // Opened before the job is built, so a trace file that cannot be written ends the run before
    // an update starts.
    if (!tracePath.empty() && !trace.Open(tracePath)) {
        console.Err("kestrix-update: cannot write the trace " + tracePath + ": " + trace.Error() +
                    "\n");
        return kExitUsage;
    }
    // The view outlives the job, whose worker calls into it until it has ended.
    station::CProgress progress(stderr, console.ErrIsTerminal() != 0, settings.imageSize,
                                protocol::kMaxBlockSize);
    const uint16_t lang = settings.update.lang;
    CSingleView view(console, progress, lang, settings.events);
    // Without a trace the job gets null. It is declared last and so destroyed first, while the
    // view, the bar and the trace still exist.
    frontend::CCameraUpdate job(camera, settings.update, view, trace.IsOpen() ? &trace : nullptr);
    station::RunJobs({&job}, *settings.stop);
    switch (job.HowEnded()) {
    case frontend::CCameraUpdate::End::NotOpened:
        CloseTrace(console, trace, tracePath);
        console.Err("kestrix-update: cannot open port " + camera.device + ": " + job.OpenError() +
                    "\n");
        console.Err(texts::TerminalText(lang, texts::kTextLinkError));
        return job.ExitCode();
    case frontend::CCameraUpdate::End::NotStarted:
        console.Err("kestrix-update: the update could not be started\n");
        CloseTrace(console, trace, tracePath);
        return job.ExitCode();
    default:
        break;
    }
    // Handled before the cause is asked for: a stopped update gets no cause line.
    if (job.WasStopped()) {
        CloseTrace(console, trace, tracePath);
        station::SayStopped(console, *settings.stop, 1);
        return job.ExitCode();
    }
    // After the localized text: what happened, in one plain line.
    const std::string cause = job.Cause(lang);
    if (!cause.empty()) console.Err(cause + "\n");
    CloseTrace(console, trace, tracePath);
    return job.ExitCode();
}

} // namespace cli
