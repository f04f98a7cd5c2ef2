/*
 * Follows one camera's update job and turns its callbacks into printed lines or into figures for a
 * live display. The job reports status, version, progress and end through the On... methods; State
 * and LiveLine read the job and two atomic figures, so they can be called while the worker is
 * still reporting. With the live display on, version, progress and result lines are not printed,
 * but the figures and the result text are still kept.
 */
#include "station/station_camera.h"

#include <algorithm>
#include <cstdio>

#include "engine/protocol.h"
#include "frontend/status_view.h"
#include "frontend/texts.h"
#include "serial/device_text.h"
#include "station/live_board.h"

namespace station {

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

// The settings and the output are held by reference and must outlive this object. The job receives
// *this as its view, so it is initialised after all the members its callbacks use.
CStationCamera::CStationCamera(const frontend::FoundCamera& camera,
                               const station::RunSettings& settings,
                               platform::CSharedOutput& output, bool live)
    : m_device(devicetext::Shown(camera.device)), m_serial(devicetext::Shown(camera.serial)),
      m_settings(settings), m_output(output), m_live(live),
      m_progress(nullptr, false, settings.imageSize, protocol::kMaxBlockSize),
      m_job(camera, settings.update, *this) {}

std::string CStationCamera::VersionNumber() const {
    // A negative number means that neither the version status nor the ending reply gave a version.
    const int version = m_job.HasVersion() ? int(m_job.Version()) : m_job.EndVersion();
    if (version < 0) return "";
    char text[16];
    texts::FormatDeviceVersion(unsigned(version), text, sizeof text);
    return text;
}

std::string CStationCamera::LiveLine() const {
    char numbers[64];
    const int percent = m_percent.load();
    const double seconds = m_job.Seconds();
    // In the first 0.05 s the rate shows as 0, which avoids dividing by zero. After that, 512000
    // bytes in 10 s give 50.0 KiB/s.
    const double rate = seconds > 0.05 ? double(m_bytes.load()) / seconds / 1024.0 : 0.0;
    std::snprintf(numbers, sizeof numbers, "%3d%%  %7.1f KiB/s", percent, rate);
    const std::string state = texts::Format(Lang(), State());
    // The state column grows with its text: one 15 columns wide gets 16, so the numbers never
    // touch it.
    return Padded(m_device, 24) + Padded(OrDash(m_serial), 14) +
           Padded(state, std::max<size_t>(12, size_t(DisplayWidth(state)) + 1)) + numbers;
}

int CStationCamera::State() const {
    if (!Ended()) {
        if (!m_job.Begun()) return texts::kStationWaiting;
        return m_job.HasVersion() ? texts::kStationUpdating : texts::kStationStarting;
    }
    // Tested before Updated(), so a stopped job is shown as stopped whatever else it reports.
    if (WasStopped()) return texts::kStationStopped;
    return Updated() ? texts::kStationUpdated : texts::kStationFailed;
}

// Counts display columns, not bytes. Text that is too wide is not cut: it gets one space and
// pushes the rest of the line right.
std::string CStationCamera::Padded(const std::string& s, size_t width) {
    const size_t shown = size_t(DisplayWidth(s));
    return shown >= width ? s + " " : s + std::string(width - shown, ' ');
}

void CStationCamera::OnStatus(int code, unsigned value) {
    if (m_settings.events) m_output.Out(m_device + " " + frontend::StatusLine(code, value) + "\n");
}

void CStationCamera::OnVersion(const flash::VersionEvent& event) {
    if (m_live) return;
    m_output.Out(
        m_device + " " +
        frontend::ViewOfStatus(kStatusVersion, event.version, &event.databaseVersion).versionLine +
        "\n");
}

void CStationCamera::OnProgress(const flash::ProgressEvent& event) {
    const unsigned value = event.value;
    const int percent = m_progress.Percent(value);
    m_bytes.store(m_progress.BytesConfirmed(value));
    const int before = m_percent.exchange(percent);
    // One line per ten per cent step: 19 to 20 prints, 20 to 29 does not, and a jump from 9 to 35
    // prints only 35.
    if (!m_live && percent / 10 != before / 10)
        m_output.Err(m_device + " progress " + std::to_string(percent) + "%\n");
}

void CStationCamera::OnEnded(const frontend::CCameraUpdate& job) {
    if (job.Updated()) {
        // Only the end of the update confirms the last block: now it is all there.
        const int before = m_percent.exchange(100);
        m_bytes.store(m_settings.imageSize);
        if (!m_live && before != 100) m_output.Err(m_device + " progress 100%\n");
    }
    // A plain string without a lock, hence readable only after the worker has ended.
    m_result = ResultText(job);
    if (!m_live) m_output.Out(m_device + " " + m_result + "\n" + WhyLine());
}

std::string CStationCamera::ResultText(const frontend::CCameraUpdate& job) const {
    using End = frontend::CCameraUpdate::End;
    switch (job.HowEnded()) {
    case End::NotOpened:
        return texts::Format(Lang(), texts::kCauseCannotOpen, {devicetext::Shown(job.OpenError())});
    case End::NotStarted:
        return texts::Format(Lang(), texts::kStationNotStarted);
    case End::Replugged:
        return texts::Format(Lang(), texts::kStationReplugged);
    case End::NotTaken:
        return texts::Format(Lang(), texts::kStationNotTaken);
    case End::Session:
        // A session that was stopped leaves the switch and shares the stopped text below with any
        // end not listed.
        if (!job.WasStopped())
            return texts::FirstLine(
                texts::TerminalText(Lang(), frontend::ViewOfStatus(job.Status(), 0).boxText));
        break;
    default:
        break;
    }
    return texts::Format(Lang(), texts::kStationStopped);
}

} // namespace station
