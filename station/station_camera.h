// One camera among several (--all, several --port, the station): its job, its live line and what
// it prints, and its row of the summary.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "frontend/camera_update.h"
#include "platform/shared_output.h"
#include "station/progress.h"
#include "station/run.h"

namespace station {

// "-" for a field that a camera did not give.
std::string OrDash(const std::string& text);

// One camera among several: its job, and what is shown of it while it runs and once it has
// ended.
class CStationCamera final : public frontend::IUpdateView {
  public:
    CStationCamera(const frontend::FoundCamera& camera, const station::RunSettings& settings,
                   platform::CSharedOutput& output, bool live);

    frontend::CCameraUpdate& Job() { return m_job; }
    const frontend::CCameraUpdate& Job() const { return m_job; }
    const frontend::FoundCamera& Camera() const { return m_job.Camera(); }
    const std::string& Device() const { return m_device; }
    const std::string& Serial() const { return m_serial; }
    bool Updated() const { return m_job.Updated(); }
    bool WasStopped() const { return m_job.WasStopped(); }
    bool Ended() const { return m_job.Ended(); }
    // After the worker ended.
    const std::string& Result() const { return m_result; }
    // What happened to a failed update, as a line of its own ("" none); after the worker ended.
    std::string WhyLine() const {
        const std::string cause = m_job.Cause(Lang());
        return cause.empty() ? "" : m_device + " " + cause + "\n";
    }
    // As its version status said it, or as the reply that ended its update did.
    std::string VersionNumber() const;
    std::string DeviceVersion() const {
        const std::string number = VersionNumber();
        return number.empty() ? "-" : "V" + number;
    }
    std::string DatabaseVersion() const {
        return m_job.HasVersion() ? std::to_string(int32_t(m_job.DatabaseVersion())) : "-";
    }

    // The live line: device, serial, state, per cent, rate.
    std::string LiveLine() const;
    // Running, or ended without an update: what the compact view keeps.
    bool Notable() const { return !Ended() || (!Updated() && !WasStopped()); }
    int State() const;

    static std::string Padded(const std::string& s, size_t width);
    // The language its lines are shown in.
    uint16_t Lang() const { return m_settings.update.lang; }

  private:
    void OnStatus(int code, unsigned value) override;
    void OnVersion(const flash::VersionEvent& event) override;
    void OnProgress(const flash::ProgressEvent& event) override;
    void OnEnded(const frontend::CCameraUpdate& job) override;
    std::string ResultText(const frontend::CCameraUpdate& job) const;

    const std::string m_device, m_serial; // as shown: nothing from a device drives the terminal
    const station::RunSettings& m_settings;
    platform::CSharedOutput& m_output;
    const bool m_live;
    const CProgress m_progress; // only its arithmetic: per cent and bytes of a progress value
    std::atomic<int> m_percent{0};
    std::atomic<uint64_t> m_bytes{0};
    std::string m_result;
    // Last, so that it goes first: its session's worker calls into the rest.
    frontend::CCameraUpdate m_job;
};

} // namespace station
