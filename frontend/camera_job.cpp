#include "frontend/camera_job.h"

#include <algorithm>

#include "frontend/cause.h"
#include "frontend/outcome.h"
#include "frontend/port_open.h"

namespace frontend {

std::string StatusLine(int code, unsigned value) {
    return "status " + std::to_string(code) + " " + std::to_string(value);
}

CCameraJob::CCameraJob(const FoundCamera& camera, const RunSettings& settings, IJobView& view,
                       CTrace* trace)
    : m_camera(camera), m_settings(settings), m_view(view), m_trace(trace),
      m_startMs(platform::TimeMilliseconds()) {}

int CCameraJob::Open(std::string* why) {
    if (m_trace) m_trace->Note("port " + m_camera.device);
    std::string holder;
    if (!m_lock.Take(m_camera.device, &holder)) {
        *why = "locked by " + holder;
        return kPortLocked;
    }
    const int opened = OpenPort(m_flash, m_camera.device, why);
    if (opened != 1) {
        m_lock.Release();
        return opened;
    }
    if (m_trace) m_flash.SetPortTap(m_trace);
    m_flash.SetRequireVersionReply(m_settings.requireReply);
    return 1;
}

int CCameraJob::Begin() {
    m_flash.SetImagePath(m_settings.image.c_str());
    m_flash.SetStatusSink([this](unsigned value, int code) { OnStatus(value, code); });
    m_flash.SetEndHook([this] {
        m_workerEnded.store(true);
        m_settings.stop->Wake();
    });
    if (!m_flash.StartUpdateThread()) {
        Finish(kEndNotStarted, false);
        return 0;
    }
    m_begun.store(true);
    return 1;
}

void CCameraJob::FailOpen(const std::string& why) {
    if (m_trace) m_trace->Note("cannot open the port: " + why);
    m_openError = why;
    Finish(kEndNotOpened, false);
}

void CCameraJob::Replugged() {
    if (m_trace) m_trace->Note("plugged in again before the update began");
    m_flash.CloseLink();
    m_lock.Release();
    Finish(kEndReplugged, false);
}

int CCameraJob::Start() {
    std::string why;
    if (Open(&why) != 1) {
        FailOpen(why);
        return 0;
    }
    return Begin();
}

void CCameraJob::Stop() {
    m_stopRequested.store(true);
    m_flash.Cancel();
}

void CCameraJob::Wait() {
    while (!m_flash.Wait(1000)) {
    }
    if (!m_begun.load() || m_waited) return;
    m_waited = true;
    // The port is let go of, and then its lock: another station may take the camera now.
    m_flash.CloseLink();
    m_lock.Release();
    if (!Ended()) {
        const bool stopped = m_stopRequested.load();
        if (!stopped) m_cause = DescribeEnd(m_flash.Ending());
        Finish(kEndNoStatus, stopped);
    }
    // What the trace says last: why it ended, as the console says it.
    if (m_trace && WasStopped())
        m_trace->Note("stopped");
    else if (m_trace && !m_cause.empty())
        m_trace->Note(m_cause);
}

bool CCameraJob::WasStopped() const {
    return m_endedByStop.load() && !Updated();
}

int CCameraJob::ExitCode() const {
    const End end = HowEnded();
    if (end == kEndNotOpened || end == kEndReplugged)
        return outcome::For(kStatusLinkError)->exitCode;
    if (end == kEndNotTaken) return kExitLogFailed;
    if (Updated()) return 0;
    if (WasStopped()) return kExitSignalBase + m_settings.stop->Taken();
    if (end != kEndStatus) return kExitNoOutcome;
    return outcome::For(Status())->exitCode;
}

double CCameraJob::Seconds() const {
    const int64_t end = m_endMs.load();
    return double((end ? end : platform::TimeMilliseconds()) - m_startMs) / 1000.0;
}

void CCameraJob::OnStatus(unsigned value, int code) {
    if (m_trace) m_trace->Status(value, code);
    m_view.Event(code, value);
    if (code == kStatusProgress) {
        m_view.Progress(value);
        return;
    }
    if (code == kStatusVersion) {
        uint32_t db = 0;
        // The image's header has gone since the size check: said as the file read error it is,
        // but the update goes on, and only its own end decides the outcome.
        if (!m_flash.ReadDatabaseVersion(&db)) {
            if (m_trace) m_trace->Status(0, kStatusFileError);
            m_view.Event(kStatusFileError, 0);
        }
        m_db.store(db);
        m_version.store(value);
        m_view.Version(value, db);
        return;
    }
    const outcome::Outcome* row = outcome::For(code);
    if (!row) return;
    if (!row->ends) {
        m_view.Closing();
        return;
    }
    // The session's record of its end is whole once it sends the status that ends it, and it is
    // read here on the worker thread that wrote it.
    m_status.store(code);
    const bool stopped = m_stopRequested.load();
    if (code != kStatusDone && !stopped) m_cause = DescribeEnd(m_flash.Ending());
    m_endVersion = m_flash.Ending().deviceVersion;
    Finish(kEndStatus, stopped);
}

void CCameraJob::Finish(End end, bool stopped) {
    m_endedByStop.store(stopped);
    m_endMs.store(platform::TimeMilliseconds());
    m_end.store(end);
    m_view.Ended(*this);
}

int WaitWhileRunning(platform::CStopSignals& signals, const std::function<bool(int* waitMs)>& more,
                     const std::function<void()>& stop) {
    bool stopping = false;
    int waitMs = platform::kWaitForever;
    while (more(&waitMs)) {
        if (signals.Wait(waitMs) && !stopping) {
            stopping = true;
            stop();
        }
        waitMs = platform::kWaitForever;
    }
    return stopping ? 1 : 0;
}

int RunJobs(const std::vector<CCameraJob*>& jobs, platform::CStopSignals& signals,
            const std::function<int(bool running)>& between) {
    for (CCameraJob* job : jobs)
        job->Start();
    const int stopped = WaitWhileRunning(
        signals,
        [&jobs, &between](int* waitMs) {
            const bool running = std::any_of(jobs.begin(), jobs.end(),
                                             [](const CCameraJob* job) { return job->Running(); });
            if (between) *waitMs = between(running);
            return running;
        },
        [&jobs] {
            for (CCameraJob* job : jobs)
                job->Stop();
        });
    for (CCameraJob* job : jobs)
        job->Wait();
    return stopped;
}

void SayStopped(platform::CConsole& console, const platform::CStopSignals& signals,
                size_t cameras) {
    console.Err(std::string("kestrix-update: ") + signals.Name() +
                (cameras == 1 ? ": the update was stopped; the camera may need to be reconnected\n"
                              : ": the updates were stopped; the cameras may need to be "
                                "reconnected\n"));
}

} // namespace frontend
