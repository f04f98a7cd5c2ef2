#include "station/station.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

#include "build_info.h"
#include "frontend/texts.h"
#include "platform/os.h"
#include "platform/shared_output.h"
#include "serial/device_text.h"
#include "station/live_board.h"
#include "station/sha256.h"
#include "station/station_camera.h"
#include "station/station_log.h"
#include "station/summary.h"

namespace station {

namespace {

constexpr int kScanMs = 1000;

int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A camera the station has seen, and the update it got for this plug.
struct Plug {
    std::unique_ptr<CStationCamera> job;
    frontend::FoundCamera camera;
    int64_t firstTryMs = 0, nextTryMs = 0; // while its port does not open yet
    bool begun = false;
};

// Whether `is`, listed now, is still the plug `was` was listed as, and not the camera pulled out
// and plugged in again since. What a system cannot tell apart (an identity 0) counts as the same.
bool SamePlug(const frontend::FoundCamera& was, const frontend::FoundCamera& is) {
    return !(was.entryId && is.entryId && was.entryId != is.entryId) &&
           !(was.nodeId && is.nodeId && was.nodeId != is.nodeId);
}

class CStation {
  public:
    CStation(const CameraFinder& find, const StationOptions& options,
             const station::RunSettings& settings)
        : m_find(find), m_options(options), m_settings(settings), m_output(*settings.console),
          m_board([this](const std::string& text) { m_output.Err(text); }),
          m_live(settings.console->ErrIsTerminal() != 0 && !settings.events),
          m_name(devicetext::Shown(options.name.empty() ? platform::HostName() : options.name)),
          m_journal(options.journal), m_service(options.service) {}

    int Run();

  private:
    bool Report(const std::string& line, bool logged, const std::string& ifNotLogged = "",
                const JournalEntry* entry = nullptr);
    // A line for the console's standard error, or an error entry in the journal.
    void SayError(const std::string& event, const std::string& text);
    JournalEntry Event(int priority, const std::string& event,
                       const frontend::FoundCamera* camera) const;
    void Record(const CStationCamera& job);
    void LogFailed();
    void NotTaken(const std::pair<std::string, std::string>& key,
                  const frontend::FoundCamera& camera);
    void Finish(std::unique_ptr<CStationCamera> job);
    void Reap();
    void Scan();
    void TryOpen(Plug& plug, int64_t nowMs);
    bool Replugged(const Plug& plug) const;
    void Redraw(int64_t nowMs);
    int WaitMs(int64_t nowMs, int64_t lastScanMs) const;
    std::string Name(const frontend::FoundCamera& camera) const;
    // For the service manager's status line (systemctl status): English, as its own texts are.
    std::string ServiceStatus() const {
        size_t running = m_gone.size();
        for (const auto& [key, plug] : m_present)
            running += plug.job ? 1u : 0u;
        return std::to_string(running) +
               " camera(s) running; since the start: " + std::to_string(m_totals.updated) +
               " updated, " + std::to_string(m_totals.failed) + " failed" +
               (m_logBroken ? "; the log cannot be written" : "");
    }
    // One of the station's own events as a line of the JSON log.
    std::string JsonEvent(const std::string& event, const std::vector<std::string>& fields) const {
        return EventAsJson(event, WallMs(), m_name, KESTRIX_TOOL_VERSION, fields);
    }

    const CameraFinder& m_find;
    const StationOptions& m_options;
    const station::RunSettings& m_settings;
    platform::CSharedOutput m_output;
    CLiveBoard m_board;
    const bool m_live;
    CStationLog m_log;
    bool m_logBroken = false;
    uint32_t m_dbVersion = 0;
    std::string m_sha256;
    const std::string m_name;         // in the JSON log and the journal
    IJournal* const m_journal;        // under systemd; else null
    IServiceManager* const m_service; // a Type=notify service's manager; else null
    // The cameras' own lines are not printed where the board or the journal says it all.
    bool Quiet() const { return m_live || m_journal; }
    // Cameras by device and serial: updated once while they stay plugged in.
    std::map<std::pair<std::string, std::string>, Plug> m_present;
    std::vector<std::unique_ptr<CStationCamera>> m_gone; // unplugged while their update still ran
    std::vector<std::unique_ptr<CStationCamera>> m_finished;
    int64_t m_lastDrawMs = 0;
    Counts m_totals; // every update recorded since the start
};

std::string CStation::Name(const frontend::FoundCamera& camera) const {
    return devicetext::Shown(camera.device) + " " + OrDash(devicetext::Shown(camera.serial));
}

// Said at once; each record that cannot be kept from now on is said on the terminal.
void CStation::LogFailed() {
    if (m_logBroken) return;
    m_logBroken = true;
    m_board.Erase();
    SayError("log_failed", m_log.Error() +
                               "; no new camera is taken, and the station ends once the running "
                               "updates are over");
}

void CStation::SayError(const std::string& event, const std::string& text) {
    if (m_journal &&
        m_journal->Send(EventEntry(kJournalError, event, text, m_name, KESTRIX_TOOL_VERSION)))
        return;
    m_output.Err("kestrix-update: " + text + "\n");
}

JournalEntry CStation::Event(int priority, const std::string& event,
                             const frontend::FoundCamera* camera) const {
    std::vector<JournalField> fields;
    if (camera)
        fields = {{"KESTRIX_DEVICE", devicetext::Shown(camera->device)},
                  {"KESTRIX_SERIAL", devicetext::Shown(camera->serial)},
                  {"KESTRIX_USB_ID", camera->usbId},
                  {"KESTRIX_PORT_PATH", devicetext::Shown(camera->usbPort)}};
    return EventEntry(priority, event, "", m_name, KESTRIX_TOOL_VERSION, std::move(fields));
}

// A station line: in a text log, and on the console. False when it was to be logged and could
// not be (now or since the log failed); the console then shows `ifNotLogged` instead, if given.
// Under systemd the console's line is a journal entry (`entry`, an event of the station's by
// default) with the journal's own time.
bool CStation::Report(const std::string& line, bool logged, const std::string& ifNotLogged,
                      const JournalEntry* entry) {
    const std::string stamp = LocalTimestamp(std::time(nullptr)) + " ";
    bool kept = true;
    if (logged && m_log.IsOpen() && !m_log.Json() &&
        (m_logBroken || !m_log.WriteLine(stamp + line))) {
        kept = false;
        LogFailed();
    }
    const bool instead = !kept && !ifNotLogged.empty();
    const std::string shown = instead ? ifNotLogged : line;
    if (m_journal) {
        JournalEntry sent = entry && !instead ? *entry
                                              : EventEntry(instead ? kJournalWarning : kJournalInfo,
                                                           instead ? "not_taken" : "", shown,
                                                           m_name, KESTRIX_TOOL_VERSION);
        sent.message = shown;
        if (m_journal->Send(sent)) return kept;
    }
    if (m_live) m_board.Erase();
    m_output.Out(stamp + shown + "\n");
    return kept;
}

// A camera that arrived once the log had failed: said, listed in the summary, never opened.
void CStation::NotTaken(const std::pair<std::string, std::string>& key,
                        const frontend::FoundCamera& camera) {
    Plug plug;
    plug.camera = camera;
    m_present[key] = std::move(plug);
    auto job = std::make_unique<CStationCamera>(camera, m_settings, m_output, Quiet());
    job->Job().NotTaken();
    m_finished.push_back(std::move(job));
}

void CStation::Record(const CStationCamera& job) {
    if (job.Updated())
        ++m_totals.updated;
    else if (job.WasStopped())
        ++m_totals.stopped;
    else
        ++m_totals.failed;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", job.Job().Seconds());
    // With what happened to a failed one, as the terminal of a single camera says it.
    const std::string& cause = job.Job().Cause();
    const std::string line = Name(job.Camera()) + " " + job.Result() + " (" + seconds + ")" +
                             (cause.empty() ? "" : ": " + cause);
    const auto unrecorded = [&] {
        SayError("not_recorded", "not recorded, the log cannot be written: " + line);
    };
    UpdateRecord r;
    r.unixTime = std::time(nullptr);
    r.device = devicetext::Shown(job.Camera().device);
    r.usbId = job.Camera().usbId;
    r.serial = job.Serial();
    r.deviceVersion = job.VersionNumber();
    r.databaseVersion = m_dbVersion;
    r.imageSize = m_settings.imageSize;
    r.imageSha256 = m_sha256;
    r.resultCode = job.Job().ExitCode();
    r.result = job.Result();
    r.seconds = job.Job().Seconds();
    r.cause = cause;
    // The job's times are the monotonic clock's: placed on the calendar from now.
    const int64_t nowMs = platform::TimeMilliseconds();
    const int64_t endMs = job.Job().EndMs() ? job.Job().EndMs() : nowMs;
    r.endUnixMs = WallMs() - (nowMs - endMs);
    r.startUnixMs = r.endUnixMs - (endMs - job.Job().StartMs());
    r.station = m_name;
    r.toolVersion = KESTRIX_TOOL_VERSION;
    r.usbPort = devicetext::Shown(job.Camera().usbPort);
    // The log first, as for a text line: what the terminal says comes once the record is kept.
    bool kept = true;
    if (m_log.IsOpen() && m_log.Json() && (m_logBroken || !m_log.WriteLine(RecordAsJson(r)))) {
        LogFailed();
        kept = false;
    }
    const JournalEntry entry = RecordEntry(r, line);
    if (!Report(line, true, "", &entry)) kept = false;
    if (!kept) unrecorded();
}

void CStation::Finish(std::unique_ptr<CStationCamera> job) {
    job->Job().Wait();
    Record(*job);
    m_finished.push_back(std::move(job));
}

void CStation::Reap() {
    for (auto it = m_gone.begin(); it != m_gone.end();) {
        if ((*it)->Job().Running()) {
            ++it;
            continue;
        }
        Finish(std::move(*it));
        it = m_gone.erase(it);
    }
    for (auto& [key, plug] : m_present)
        if (plug.job && plug.begun && !plug.job->Job().Running()) Finish(std::move(plug.job));
}

void CStation::TryOpen(Plug& plug, int64_t nowMs) {
    if (!plug.job || plug.begun) return;
    if (m_logBroken) { // its record could not be kept: it waits for the next station
        const JournalEntry notTaken = Event(kJournalWarning, "not_taken", &plug.camera);
        Report(Name(plug.camera) + " " +
                   texts::Format(m_settings.update.lang, texts::kStationNotTaken),
               false, "", &notTaken);
        plug.job->Job().NotTaken();
        m_finished.push_back(std::move(plug.job));
        return;
    }
    if (nowMs < plug.nextTryMs) return;
    using Opened = frontend::CCameraUpdate::Opened;
    std::string why;
    const Opened opened = plug.job->Job().Open(&why);
    if (opened == Opened::Yes) {
        // Out and back in between the look and this open (a loaded machine, or a retry of a node
        // that came late), the port may be the next plug's: updating it here and again once a
        // look sees the new plug would update one plug twice. The next look takes that one.
        if (Replugged(plug)) {
            plug.job->Job().Replugged();
            plug.begun = true;
            Finish(std::move(plug.job));
            return;
        }
        plug.begun = true;
        plug.job->Job().Begin();
        return;
    }
    // Another station's camera: said once, and left alone while it stays plugged in. No failure
    // of this station, no record.
    if (opened == Opened::Locked) {
        const JournalEntry skipped = Event(kJournalInfo, "skipped", &plug.camera);
        Report(Name(plug.camera) + " skipped: the port is " + why, true, "", &skipped);
        plug.job.reset();
        return;
    }
    // A node not made yet, or not yet ours to open, is waited for; a port that another program
    // holds (another station among them) is not: once it lets go the camera may be updated.
    if (opened != Opened::Busy && nowMs - plug.firstTryMs < kOpenRetryMs) {
        plug.nextTryMs = nowMs + kOpenRetryEveryMs;
        return;
    }
    plug.job->Job().FailOpen(why);
    plug.begun = true;
    Finish(std::move(plug.job));
}

// Whether a look after the port opened lists the camera as another plug: each plug has an entry
// and a node of its own. A camera no longer listed was pulled out, and its update fails as any
// such camera's does.
bool CStation::Replugged(const Plug& plug) const {
    for (const frontend::FoundCamera& camera : m_find())
        if (camera.device == plug.camera.device && camera.serial == plug.camera.serial)
            return !SamePlug(plug.camera, camera);
    return false;
}

void CStation::Scan() {
    std::map<std::pair<std::string, std::string>, frontend::FoundCamera> now;
    for (const frontend::FoundCamera& camera : m_find())
        now[{camera.device, camera.serial}] = camera;
    for (auto it = m_present.begin(); it != m_present.end();) {
        const auto found = now.find(it->first);
        // The same name may be a new plug: pulled out and back between two looks.
        const bool same = found != now.end() && SamePlug(it->second.camera, found->second);
        if (same && !it->second.camera.nodeId) it->second.camera.nodeId = found->second.nodeId;
        if (same) {
            ++it;
            continue;
        }
        // Gone: plugged in again, it is updated again. One that never opened has no update.
        Plug& plug = it->second;
        if (plug.job && plug.begun) m_gone.push_back(std::move(plug.job));
        it = m_present.erase(it);
    }
    const int64_t nowMs = platform::TimeMilliseconds();
    for (const auto& [key, camera] : now) {
        if (m_present.count(key)) continue;
        // No camera is updated whose record cannot be kept.
        const std::string notTaken =
            Name(camera) + " " + texts::Format(m_settings.update.lang, texts::kStationNotTaken);
        const bool broken = m_logBroken;
        const JournalEntry plugged = Event(kJournalInfo, "plugged_in", &camera);
        if (broken || !Report(Name(camera) + " " +
                                  texts::Format(m_settings.update.lang, texts::kStationPluggedIn),
                              true, notTaken, &plugged)) {
            const JournalEntry said = Event(kJournalWarning, "not_taken", &camera);
            if (broken) Report(notTaken, false, "", &said);
            NotTaken(key, camera);
            continue;
        }
        Plug plug;
        plug.camera = camera;
        plug.job = std::make_unique<CStationCamera>(camera, m_settings, m_output, Quiet());
        plug.firstTryMs = plug.nextTryMs = nowMs;
        Plug& stored = m_present[key] = std::move(plug);
        TryOpen(stored, nowMs);
    }
}

void CStation::Redraw(int64_t nowMs) {
    if (!m_live || nowMs - m_lastDrawMs < kRedrawMs) return;
    m_lastDrawMs = nowMs;
    std::vector<const CStationCamera*> shown;
    for (const auto& [key, plug] : m_present)
        if (plug.job) shown.push_back(plug.job.get());
    for (const auto& job : m_gone)
        shown.push_back(job.get());
    if (shown.empty())
        m_board.Erase();
    else
        DrawBoard(m_board, shown, m_settings.update.lang, &m_totals);
}

// Until the next scan, the next try of a port that did not open yet, on a terminal the next
// redraw, and the service's next watchdog ping; a worker's end or a stop signal ends the wait
// earlier.
int CStation::WaitMs(int64_t nowMs, int64_t lastScanMs) const {
    int64_t next = lastScanMs + kScanMs;
    for (const auto& [key, plug] : m_present)
        if (plug.job && !plug.begun) next = std::min(next, plug.nextTryMs);
    if (m_live) next = std::min(next, m_lastDrawMs + kRedrawMs);
    if (m_service) next = std::min(next, m_service->PingDueMs());
    return static_cast<int>(std::max<int64_t>(0, next - nowMs));
}

int CStation::Run() {
    if (!m_options.logPath.empty() && !m_log.Open(m_options.logPath, m_options.logJson)) {
        SayError("log_failed", m_log.Error());
        return frontend::kExitLogFailed;
    }
    if (m_log.Json() || m_journal) {
        frontend::ReadImageDatabaseVersion(m_settings.update.image, &m_dbVersion);
        m_sha256 = Sha256OfFile(m_settings.update.image);
    }
    // Unattended, a hang-up is logrotate's, not a closed terminal's.
    m_settings.stop->HangUpReopens();
    const JournalEntry started = Event(kJournalInfo, "station_start", nullptr);
    Report(texts::Format(m_settings.update.lang, texts::kStationStartLine), true, "", &started);
    if (m_log.Json() &&
        !m_log.WriteLine(
            JsonEvent("station_start", {"\"image_database_version\":" + std::to_string(m_dbVersion),
                                        "\"image_size\":" + std::to_string(m_settings.imageSize),
                                        "\"image_sha256\":" + JsonString(m_sha256)})))
        LogFailed();
    if (m_logBroken) return frontend::kExitLogFailed;
    int64_t lastScanMs = 0;
    bool first = true, signalled = false;
    WaitWhileRunning(
        *m_settings.stop,
        [&](int* waitMs) {
            if (signalled) return false;
            if (m_settings.stop->TakeReopen() && m_log.IsOpen() && !m_logBroken && !m_log.Reopen())
                LogFailed();
            if (!first) {
                Reap();
                const int64_t nowMs = platform::TimeMilliseconds();
                for (auto& [key, plug] : m_present)
                    TryOpen(plug, nowMs);
                if (nowMs - lastScanMs >= kScanMs) {
                    const bool firstLook = lastScanMs == 0;
                    lastScanMs = nowMs;
                    Scan();
                    if (firstLook && m_service) m_service->Ready(ServiceStatus());
                }
                Redraw(nowMs);
                if (m_service) {
                    m_service->Status(ServiceStatus());
                    m_service->Alive(nowMs);
                }
            }
            first = false;
            *waitMs = WaitMs(platform::TimeMilliseconds(), lastScanMs);
            // A log that failed ends the station once no update is left running.
            return !(m_logBroken && m_gone.empty() &&
                     std::none_of(m_present.begin(), m_present.end(),
                                  [](const auto& entry) { return bool(entry.second.job); }));
        },
        [&signalled] { signalled = true; });
    if (m_service) m_service->Stopping();
    m_board.Erase();
    // Stopped: running updates are cancelled cleanly, then the session is summed up.
    for (auto& [key, plug] : m_present)
        if (plug.job && plug.begun && plug.job->Job().Running())
            plug.job->Job().Stop(m_settings.stop->Taken());
    for (auto& job : m_gone)
        job->Job().Stop(m_settings.stop->Taken());
    for (auto& [key, plug] : m_present)
        if (plug.job && plug.begun) Finish(std::move(plug.job));
    for (auto& job : m_gone)
        Finish(std::move(job));
    std::vector<const CStationCamera*> all;
    for (const auto& job : m_finished)
        all.push_back(job.get());
    const std::string why =
        m_settings.stop->Taken() ? m_settings.stop->Name() : std::string("the log failed");
    const std::string ended = texts::Format(m_settings.update.lang, texts::kStationEndLine,
                                            {why, std::to_string(m_finished.size())});
    const JournalEntry stopped = Event(kJournalInfo, "station_stop", nullptr);
    Report(ended, true, "", &stopped);
    // A log that failed is tried once more, so that it says so itself if it takes lines again
    // (space freed meanwhile); the terminal has said it in any case.
    const std::string failure = m_log.Error();
    if (m_logBroken && m_log.RetryAfterFailure()) {
        if (m_log.Json()) {
            m_log.WriteLine(JsonEvent("log_failed", {"\"error\":" + JsonString(failure)}));
        } else {
            const std::string stamp = LocalTimestamp(std::time(nullptr)) + " ";
            m_log.WriteLine(stamp + "station: " + failure + "; records may be missing above");
            m_log.WriteLine(stamp + ended);
        }
    }
    if (m_log.Json() && !m_log.Failed())
        m_log.WriteLine(
            JsonEvent("station_stop", {"\"why\":" + JsonString(why),
                                       "\"updates\":" + std::to_string(m_finished.size())}));
    PrintSummary(all, m_settings.update.lang, m_output);
    // How the station ended, for its supervisor; each camera's result is in its record.
    if (m_logBroken) return frontend::kExitLogFailed;
    return m_settings.stop->Taken() ? frontend::kExitSignalBase + m_settings.stop->Taken() : 0;
}

} // namespace

int RunStation(const CameraFinder& find, const StationOptions& options,
               const station::RunSettings& settings) {
    CStation station(find, options, settings);
    return station.Run();
}

} // namespace station
