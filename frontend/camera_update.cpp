#include "frontend/camera_update.h"

#include "engine/flash.h"
#include "frontend/cause.h"
#include "frontend/outcome.h"
#include "frontend/port_open.h"
#include "frontend/texts.h"

namespace frontend {

int EndStatusesOf(const CCameraUpdate& update, flash::StatusNote out[2]) {
    if (update.HowEnded() == CCameraUpdate::End::Session)
        return flash::StatusesOf(update.EndEvent(), out);
    out[0] = {kStatusLinkError, 0};
    return 1;
}

VersionQuery QueryVersion(const std::string& device, unsigned* version) {
    CFLASH session;
    std::string why;
    if (OpenPort(session, device, &why) != PortOpen::Opened) return VersionQuery::NoLink;
    const int answered = session.QueryVersionAlone(version);
    session.CloseLink();
    if (answered > 0) return VersionQuery::Answered;
    return answered == 0 ? VersionQuery::Unanswered : VersionQuery::NoLink;
}

bool ReadImageDatabaseVersion(const platform::PathString& image, uint32_t* version) {
    CFLASH reader; // only its reading of the image's header
    reader.SetImagePath(image.c_str());
    return reader.ReadDatabaseVersion(version) != 0;
}

CCameraUpdate::CCameraUpdate(const FoundCamera& camera, const UpdateSettings& settings,
                             IUpdateView& view, CTrace* trace)
    : m_camera(camera), m_settings(settings), m_view(view), m_trace(trace),
      m_startMs(platform::MonotonicMs()), m_flash(new CFLASH) {}

// The session goes first: it waits for its worker, which calls into the rest.
CCameraUpdate::~CCameraUpdate() {
    m_flash.reset();
}

CCameraUpdate::Opened CCameraUpdate::Open(std::string* why) {
    if (m_trace) m_trace->Note("port " + m_camera.device);
    std::string holder;
    if (!m_lock.Take(m_camera.device, &holder)) {
        *why = "locked by " + holder;
        return Opened::Locked;
    }
    const PortOpen opened = OpenPort(*m_flash, m_camera.device, why);
    if (opened != PortOpen::Opened) {
        m_lock.Release();
        return opened == PortOpen::Busy ? Opened::Busy : Opened::Failed;
    }
    if (m_trace) m_flash->SetPortTap(m_trace);
    m_flash->SetRequireVersionReply(m_settings.requireReply);
    return Opened::Yes;
}

bool CCameraUpdate::Begin() {
    m_flash->SetImagePath(m_settings.image.c_str());
    m_flash->SetEvents(this);
    m_flash->SetEndHook([this] {
        m_workerEnded.store(true);
        if (m_settings.workerEnded) m_settings.workerEnded();
    });
    if (!m_flash->StartUpdateThread()) {
        Finish(End::NotStarted, false);
        return false;
    }
    m_begun.store(true);
    return true;
}

void CCameraUpdate::FailOpen(const std::string& why) {
    if (m_trace) m_trace->Note("cannot open the port: " + why);
    m_openError = why;
    Finish(End::NotOpened, false);
}

void CCameraUpdate::Replugged() {
    if (m_trace) m_trace->Note("plugged in again before the update began");
    m_flash->CloseLink();
    m_lock.Release();
    Finish(End::Replugged, false);
}

bool CCameraUpdate::Start() {
    std::string why;
    if (Open(&why) != Opened::Yes) {
        FailOpen(why);
        return false;
    }
    return Begin();
}

void CCameraUpdate::Stop(int signal) {
    m_stopSignal.store(signal);
    m_stopRequested.store(true);
    m_flash->Cancel();
}

bool CCameraUpdate::Running() const {
    return m_flash->IsRunning() != 0 && !m_workerEnded.load();
}

bool CCameraUpdate::TakingImage() const {
    return m_flash->IsTakingImage() != 0;
}

void CCameraUpdate::Wait() {
    while (!m_flash->Wait(1000)) {
    }
    if (!m_begun.load() || m_waited) return;
    m_waited = true;
    // The worker closed the port; its lock goes now: another station may take the camera.
    m_lock.Release();
    // What the trace says last: why it ended, as a support person reads it.
    const std::string cause = Cause();
    if (!m_trace) return;
    if (WasStopped())
        m_trace->Note("stopped");
    else if (!cause.empty())
        m_trace->Note(cause);
    if (HowEnded() == End::Session && m_endEvent.cause.aborted)
        m_trace->Note("the camera was told that the transfer is over (CAN CAN)");
}

bool CCameraUpdate::WasStopped() const {
    return m_endedByStop.load() && !Updated();
}

int CCameraUpdate::ExitCode() const {
    const End end = HowEnded();
    if (end == End::NotOpened || end == End::Replugged)
        return outcome::For(kStatusLinkError)->exitCode;
    if (end == End::NotTaken) return kExitLogFailed;
    if (Updated()) return 0;
    if (WasStopped()) return kExitSignalBase + m_stopSignal.load();
    if (end != End::Session) return kExitNoOutcome;
    return outcome::For(Status())->exitCode;
}

std::string CCameraUpdate::Cause(uint16_t lang) const {
    if (HowEnded() != End::Session || Updated() || WasStopped()) return "";
    return DescribeEnd(m_endEvent.cause, lang);
}

double CCameraUpdate::Seconds() const {
    const int64_t end = m_endMs.load();
    return double((end ? end : platform::MonotonicMs()) - m_startMs) / 1000.0;
}

template <class Event> void CCameraUpdate::Tell(const Event& event) {
    flash::StatusNote notes[2];
    const int count = flash::StatusesOf(event, notes);
    for (int i = 0; i < count; ++i) {
        if (m_trace) m_trace->Status(notes[i].value, notes[i].code);
        m_view.OnStatus(notes[i].code, notes[i].value);
    }
}

// An image without a database version is said as the file read error it is, but the update goes
// on, and only its own end decides the outcome.
void CCameraUpdate::OnVersion(const flash::VersionEvent& event) {
    Tell(event);
    m_db.store(event.databaseVersion);
    m_version.store(event.version);
    m_view.OnVersion(event);
}

void CCameraUpdate::OnProgress(const flash::ProgressEvent& event) {
    Tell(event);
    m_view.OnProgress(event);
}

// The session's record of its end is whole once it reports it, and it is read here on the worker
// thread that wrote it.
void CCameraUpdate::OnEnd(const flash::EndEvent& event) {
    Tell(event);
    m_endEvent = event;
    m_status.store(event.status);
    Finish(End::Session, m_stopRequested.load());
}

void CCameraUpdate::Finish(End end, bool stopped) {
    m_endedByStop.store(stopped);
    m_endMs.store(platform::MonotonicMs());
    m_end.store(end);
    m_view.OnEnded(*this);
}

} // namespace frontend
