// One camera among several (--all, several --port, the station): its job, its live line and what
// it prints, and its row of the summary.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "frontend/camera_job.h"
#include "platform/shared_output.h"
#include "station/progress.h"

namespace station {

// "-" for a field that a camera did not give.
std::string OrDash(const std::string& text);

// One camera among several: its job, and what is shown of it while it runs and once it has
// ended.
class CStationCamera final : public frontend::IJobView {
  public:
    CStationCamera(const frontend::FoundCamera& camera, const frontend::RunSettings& settings,
                   platform::CSharedOutput& output, bool live);

    frontend::CCameraJob& Job() { return m_job; }
    const frontend::CCameraJob& Job() const { return m_job; }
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
        return m_job.Cause().empty() ? "" : m_device + " " + m_job.Cause() + "\n";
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

  private:
    void Event(int code, unsigned value) override;
    void Version(unsigned value, uint32_t dbVersion) override;
    void Progress(unsigned value) override;
    void Ended(const frontend::CCameraJob& job) override;
    std::string ResultText(const frontend::CCameraJob& job) const;

    const std::string m_device, m_serial; // as shown: nothing from a device drives the terminal
    const frontend::RunSettings& m_settings;
    platform::CSharedOutput& m_output;
    const bool m_live;
    const CProgress m_progress; // only its arithmetic: per cent and bytes of a progress value
    std::atomic<int> m_percent{0};
    std::atomic<uint64_t> m_bytes{0};
    std::string m_result;
    // Last, so that it goes first: its session's worker calls into the rest.
    frontend::CCameraJob m_job;
};

} // namespace station
