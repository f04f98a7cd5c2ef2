#include "station/station.h"

#include <algorithm>
#include <cerrno>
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
#include "station/station_os.h"
#include "station/station_state.h"
#include "station/summary.h"

namespace station {

namespace {

constexpr int kScanMs = 1000;
// A log that cannot be written while the journal takes the records is tried again this often.
constexpr int kLogRetryMs = 2000;
// A plug remembered from before a restart that no look has listed by then has gone meanwhile.
constexpr int kForgetUnseenMs = 60000;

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

// What the state file remembers of a camera's plug once it has the image `sha256`. Only a plug
// whose place and number the bus gave can be told from the camera's next plug.
bool MarkOf(const frontend::FoundCamera& camera, const std::string& sha256, PlugMark* mark) {
    if (camera.usbPort.empty() || !camera.usbDevnum || sha256.empty()) return false;
    mark->usbPort = camera.usbPort;
    mark->devnum = camera.usbDevnum;
    mark->serial = camera.serial;
    mark->imageSha256 = sha256;
    return true;
}

std::string TallyText(uint16_t lang, int index, const Tally& t) {
    return texts::Format(lang, index, {std::to_string(t.updated), std::to_string(t.failed)});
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
    // ---- the start, the loop, the stop and the summary
    bool Begin();
    bool Step(int* waitMs);
    void Look(int64_t nowMs);
    void StopUpdates();
    int End();
    void SayEnd(const std::string& why);

    // ---- what is said, and where
    bool Report(const std::string& line, bool logged, const std::string& ifNotLogged = "",
                const JournalEntry* entry = nullptr);
    // A line for the console's standard error, or an entry in the journal.
    void Say(const std::string& event, const std::string& text, int priority = kJournalError);
    // The station ends for its log: its status says so until it starts again.
    int EndForTheLog();
    JournalEntry Event(int priority, const std::string& event,
                       const frontend::FoundCamera* camera) const;
    std::string Name(const frontend::FoundCamera& camera) const;
    std::string ServiceStatus() const;
    std::string Totals(uint16_t lang) const;
    // One of the station's own events as a line of the JSON log.
    std::string JsonEvent(const std::string& event, const std::vector<std::string>& fields) const {
        return EventAsJson(event, WallMs(), m_name, KESTRIX_TOOL_VERSION, fields);
    }

    // ---- the log, and the records kept for it while it cannot be written
    bool ToLog(const std::string& line);
    void LogFailed();
    void FallBehind();
    void Keep(const std::string& line);
    void CatchUp(int64_t nowMs, bool last);

    // ---- the cameras
    void Record(const CStationCamera& job);
    UpdateRecord RecordOf(const CStationCamera& job) const;
    void NotTaken(const std::pair<std::string, std::string>& key,
                  const frontend::FoundCamera& camera);
    void Finish(std::unique_ptr<CStationCamera> job);
    void Reap();
    void Scan();
    void Take(const std::pair<std::string, std::string>& key, const frontend::FoundCamera& camera,
              int64_t nowMs);
    void TryOpen(Plug& plug, int64_t nowMs);
    void LeaveUnrecorded(Plug& plug);
    void BeginOpened(Plug& plug);
    void OpenRefused(Plug& plug, std::string why);
    bool Replugged(const Plug& plug) const;
    void Redraw(int64_t nowMs);
    int WaitMs(int64_t nowMs) const;

    // ---- what the station keeps across its restarts
    void OpenState();
    bool AlreadyUpdated(const frontend::FoundCamera& camera);
    void Remember(const CStationCamera& job);
    void Gone(const frontend::FoundCamera& camera);
    void SaveState(bool changed);

    const CameraFinder& m_find;
    const StationOptions& m_options;
    const station::RunSettings& m_settings;
    platform::CSharedOutput m_output;
    CLiveBoard m_board;
    const bool m_live;
    CStationLog m_log;
    bool m_logBroken = false; // no journal takes the records: no new camera, then the end
    bool m_behind = false;    // the journal takes them, and the log gets them later
    CLogBacklog m_backlog;
    int64_t m_nextLogTryMs = 0;
    uint32_t m_dbVersion = 0;
    std::string m_sha256;
    const std::string m_name;         // in the JSON log and the journal
    IJournal* const m_journal;        // under systemd; else null
    IServiceManager* const m_service; // a Type=notify service's manager; else null
    CStateFile m_state;
    int64_t m_startMs = 0;
    bool m_unseenForgotten = false;
    int m_refusedOpens = 0; // in a row, for want of permission
    // The cameras' own lines are not printed where the board or the journal says it all.
    bool Quiet() const { return m_live || m_journal; }
    // Cameras by device and serial: updated once while they stay plugged in.
    std::map<std::pair<std::string, std::string>, Plug> m_present;
    std::vector<std::unique_ptr<CStationCamera>> m_gone; // unplugged while their update still ran
    std::vector<std::unique_ptr<CStationCamera>> m_finished;
    int64_t m_lastDrawMs = 0, m_lastScanMs = 0;
    bool m_firstPass = true;
    Counts m_totals; // every update recorded since the start
};

int CStation::Run() {
    if (!Begin()) return EndForTheLog();
    bool signalled = false;
    WaitWhileRunning(
        *m_settings.stop, [&](int* waitMs) { return !signalled && Step(waitMs); },
        [&signalled] { signalled = true; });
    StopUpdates();
    return End();
}

// ---- the start, the loop, the stop and the summary

// The log opened, the image's facts read, the state read and the start said. False when the
// station cannot start: its log cannot be written, and no journal takes the records.
bool CStation::Begin() {
    m_startMs = platform::MonotonicMs();
    if (!m_options.logPath.empty() && !m_log.Open(m_options.logPath, m_options.logJson)) {
        if (!m_journal) {
            Say("log_failed", m_log.Error());
            return false;
        }
        FallBehind();
    }
    if (m_log.Json() || m_journal || !m_options.statePath.empty()) {
        frontend::ReadImageDatabaseVersion(m_settings.update.image, &m_dbVersion);
        m_sha256 = Sha256OfFile(m_settings.update.image);
    }
    OpenState();
    // Unattended, a hang-up is logrotate's, not a closed terminal's.
    m_settings.stop->HangUpReopens();
    const JournalEntry started = Event(kJournalInfo, "station_start", nullptr);
    Report(texts::Format(m_settings.update.lang, texts::kStationStartLine), true, "", &started);
    if (m_log.Json())
        ToLog(
            JsonEvent("station_start", {"\"image_database_version\":" + std::to_string(m_dbVersion),
                                        "\"image_size\":" + std::to_string(m_settings.imageSize),
                                        "\"image_sha256\":" + JsonString(m_sha256)}));
    return !m_logBroken;
}

// One pass of the waiting loop: the log reopened when asked, the ended updates recorded, the
// ports tried and looked at, the board and the service's status brought up to date. False when
// the station ends: its log failed and no update is left running. The first pass only sees
// whether a stop came before the start.
bool CStation::Step(int* waitMs) {
    if (m_settings.stop->TakeReopen() && m_log.IsOpen() && !m_log.Failed() && !m_log.Reopen()) {
        if (m_journal)
            FallBehind();
        else
            LogFailed();
    }
    const int64_t nowMs = platform::MonotonicMs();
    if (!m_firstPass) {
        Reap();
        for (auto& [key, plug] : m_present)
            TryOpen(plug, nowMs);
        if (nowMs - m_lastScanMs >= kScanMs) Look(nowMs);
        CatchUp(nowMs, false);
        Redraw(nowMs);
        if (m_service) {
            m_service->Status(ServiceStatus());
            m_service->Alive(nowMs);
        }
    }
    m_firstPass = false;
    *waitMs = WaitMs(platform::MonotonicMs());
    return !(m_logBroken && m_gone.empty() &&
             std::none_of(m_present.begin(), m_present.end(),
                          [](const auto& entry) { return bool(entry.second.job); }));
}

// A look at the ports; after the first, the service is ready. Plugs remembered from before the
// restart that no look has listed for a while are forgotten.
void CStation::Look(int64_t nowMs) {
    const bool first = m_lastScanMs == 0;
    m_lastScanMs = nowMs;
    Scan();
    if (first && m_service) m_service->Ready(ServiceStatus());
    if (m_unseenForgotten || nowMs - m_startMs < kForgetUnseenMs) return;
    m_unseenForgotten = true;
    std::vector<PlugMark>& plugs = m_state.State().plugs;
    const size_t before = plugs.size();
    plugs.erase(
        std::remove_if(plugs.begin(), plugs.end(), [](const PlugMark& mark) { return !mark.seen; }),
        plugs.end());
    SaveState(plugs.size() != before);
}

// Stopped: running updates are cancelled cleanly, then recorded.
void CStation::StopUpdates() {
    if (m_service) m_service->Stopping();
    m_board.Erase();
    // The signal's number goes into each stopped record's result code (128 + it).
    const int signal = m_settings.stop->Taken();
    for (auto& [key, plug] : m_present)
        if (plug.job && plug.begun && plug.job->Job().Running()) plug.job->Job().Stop(signal);
    for (auto& job : m_gone)
        job->Job().Stop(signal);
    for (auto& [key, plug] : m_present)
        if (plug.job && plug.begun) Finish(std::move(plug.job));
    for (auto& job : m_gone)
        Finish(std::move(job));
}

// The station's last line, what the log still takes, the summary; the exit status says how the
// station ended, for its supervisor: each camera's result is in its record.
int CStation::End() {
    SayEnd(m_settings.stop->Taken() ? m_settings.stop->Name() : std::string("the log failed"));
    CatchUp(platform::MonotonicMs(), true);
    std::vector<const CStationCamera*> all;
    for (const auto& job : m_finished)
        all.push_back(job.get());
    PrintSummary(all, m_settings.update.lang, m_output);
    if (m_logBroken) return EndForTheLog();
    return m_settings.stop->Taken() ? frontend::kExitSignalBase + m_settings.stop->Taken() : 0;
}

// The end said; a log that failed is tried once more, so that it says so itself if it takes
// lines again (space freed meanwhile): the terminal has said it in any case.
void CStation::SayEnd(const std::string& why) {
    const std::string ended = texts::Format(m_settings.update.lang, texts::kStationEndLine,
                                            {why, std::to_string(m_finished.size())});
    const JournalEntry stopped = Event(kJournalInfo, "station_stop", nullptr);
    Report(ended, true, "", &stopped);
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
    if (!m_log.Json()) return;
    const std::string stop =
        JsonEvent("station_stop", {"\"why\":" + JsonString(why),
                                   "\"updates\":" + std::to_string(m_finished.size())});
    if (!m_logBroken)
        ToLog(stop);
    else if (!m_log.Failed())
        m_log.WriteLine(stop);
}

// ---- what is said, and where

std::string CStation::Name(const frontend::FoundCamera& camera) const {
    return devicetext::Shown(camera.device) + " " + OrDash(devicetext::Shown(camera.serial));
}

int CStation::EndForTheLog() {
    if (m_service) m_service->Status("ended: " + m_log.Error());
    return frontend::kExitLogFailed;
}

void CStation::Say(const std::string& event, const std::string& text, int priority) {
    if (m_journal &&
        m_journal->Send(EventEntry(priority, event, text, m_name, KESTRIX_TOOL_VERSION)))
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
    const bool kept = !logged || !m_log.IsOpen() || m_log.Json() || ToLog(stamp + line);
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

// For the service manager's status line (systemctl status): English, as its own texts are.
std::string CStation::ServiceStatus() const {
    size_t running = m_gone.size();
    for (const auto& [key, plug] : m_present)
        running += plug.job ? 1u : 0u;
    std::string status =
        std::to_string(running) + " camera(s) running; " + Totals(texts::kLangEnglish);
    if (m_behind)
        status +=
            "; the log is behind: " + std::to_string(m_backlog.Kept()) + " record(s) kept for it";
    if (m_logBroken) status += "; the log cannot be written";
    if (m_refusedOpens)
        status += "; the last " + std::to_string(m_refusedOpens) +
                  " camera(s) could not be opened: permission denied (see the journal)";
    return status;
}

// The totals since the start; with a state file the day's, the week's and all of them.
std::string CStation::Totals(uint16_t lang) const {
    if (!m_state.IsOpen())
        return TallyText(lang, texts::kStationSinceStart, {m_totals.updated, m_totals.failed});
    const StationState& s = m_state.State();
    const int64_t now = std::time(nullptr);
    return TallyText(lang, texts::kStationToday, TodayOf(s, now)) + "; " +
           TallyText(lang, texts::kStationThisWeek, ThisWeekOf(s, now)) + "; " +
           texts::Format(lang, texts::kStationSinceDay,
                         {s.since.empty() ? DayOf(now) : s.since, std::to_string(s.all.updated),
                          std::to_string(s.all.failed)});
}

// ---- the log, and the records kept for it while it cannot be written

// The log takes `line`; where the journal has the records, a line that the log cannot take now
// is kept for it. False when the line is lost to the log: it failed, and no journal takes the
// records.
bool CStation::ToLog(const std::string& line) {
    if (m_logBroken) return false;
    if (!m_behind && m_log.WriteLine(line)) return true;
    if (!m_journal) {
        LogFailed();
        return false;
    }
    if (!m_behind) FallBehind();
    Keep(line);
    return true;
}

// Said at once; each record that cannot be kept from now on is said on the terminal.
void CStation::LogFailed() {
    if (m_logBroken) return;
    m_logBroken = true;
    m_board.Erase();
    Say("log_failed", m_log.Error() +
                          "; no new camera is taken, and the station ends once the running "
                          "updates are over");
}

// Not a stop where the journal takes the records: the station goes on, and its log gets what it
// missed, in order, once it can be written again; the first line kept says what happened.
void CStation::FallBehind() {
    m_behind = true;
    m_nextLogTryMs = platform::MonotonicMs() + kLogRetryMs;
    const std::string error = m_log.Error();
    Say("log_behind",
        error +
            "; the station goes on: its records are in the journal, and kept for the log "
            "(up to " +
            std::to_string(CLogBacklog::kMaxLines) + ") until it can be written again",
        kJournalWarning);
    const std::string now = LocalTimestamp(std::time(nullptr));
    Keep(m_log.Json() ? JsonEvent("log_behind", {"\"error\":" + JsonString(error)})
                      : now + " station: " + error + "; the records kept meanwhile follow");
}

void CStation::Keep(const std::string& line) {
    if (m_backlog.Keep(line) || m_backlog.Dropped() > 1) return;
    Say("log_backlog_full",
        std::to_string(CLogBacklog::kMaxLines) +
            " records are kept for the log: the later ones are in the journal only",
        kJournalWarning);
}

// A log that is behind is tried again: its kept lines appended in order, each once. The `last`
// try, at the end, says what it could not write.
void CStation::CatchUp(int64_t nowMs, bool last) {
    if (!m_behind || (!last && nowMs < m_nextLogTryMs)) return;
    m_nextLogTryMs = nowMs + kLogRetryMs;
    // Those beyond the bound are named in the log, after the ones kept.
    const size_t dropped = m_backlog.Dropped();
    const std::string missing =
        m_log.Json() ? JsonEvent("log_dropped", {"\"records\":" + std::to_string(dropped)})
                     : LocalTimestamp(std::time(nullptr)) + " station: " + std::to_string(dropped) +
                           " record(s) are in the journal only, not here";
    if ((m_log.Failed() && !m_log.RetryAfterFailure()) || !m_backlog.WriteTo(m_log) ||
        (dropped && !m_log.WriteLine(missing))) {
        if (last)
            Say("log_behind",
                std::to_string(m_backlog.Kept()) +
                    " line(s) kept for the log could not be written before the station "
                    "ended: the records are in the journal only",
                kJournalWarning);
        return;
    }
    Say("log_caught_up",
        "the log can be written again: the " + std::to_string(m_backlog.Written()) +
            " line(s) kept for it are in it now" +
            (dropped ? "; " + std::to_string(dropped) + " more are in the journal only" : ""),
        kJournalInfo);
    m_backlog.Clear();
    m_behind = false;
}

// ---- the cameras

UpdateRecord CStation::RecordOf(const CStationCamera& job) const {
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
    r.cause = job.Job().Cause();
    // The job's times are the monotonic clock's: placed on the calendar from now.
    const int64_t nowMs = platform::MonotonicMs();
    const int64_t endMs = job.Job().EndMs() ? job.Job().EndMs() : nowMs;
    r.endUnixMs = WallMs() - (nowMs - endMs);
    r.startUnixMs = r.endUnixMs - (endMs - job.Job().StartMs());
    r.station = m_name;
    r.toolVersion = KESTRIX_TOOL_VERSION;
    r.usbPort = devicetext::Shown(job.Camera().usbPort);
    return r;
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
    const std::string cause = job.Job().Cause();
    const std::string line = Name(job.Camera()) + " " + job.Result() + " (" + seconds + ")" +
                             (cause.empty() ? "" : ": " + cause);
    const UpdateRecord r = RecordOf(job);
    // The log first, as for a text line: what the terminal says comes once the record is kept.
    bool kept = !m_log.IsOpen() || !m_log.Json() || ToLog(RecordAsJson(r));
    const JournalEntry entry = RecordEntry(r, line);
    if (!Report(line, true, "", &entry)) kept = false;
    if (!kept) Say("not_recorded", "not recorded, the log cannot be written: " + line);
    Remember(job);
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
    if (m_logBroken) return LeaveUnrecorded(plug);
    if (nowMs < plug.nextTryMs) return;
    using Opened = frontend::CCameraUpdate::Opened;
    std::string why;
    const Opened opened = plug.job->Job().Open(&why);
    if (opened == Opened::Yes) return BeginOpened(plug);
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
    OpenRefused(plug, why);
}

// Its record could not be kept: it waits for the next station.
void CStation::LeaveUnrecorded(Plug& plug) {
    const JournalEntry notTaken = Event(kJournalWarning, "not_taken", &plug.camera);
    Report(Name(plug.camera) + " " + texts::Format(m_settings.update.lang, texts::kStationNotTaken),
           false, "", &notTaken);
    plug.job->Job().NotTaken();
    m_finished.push_back(std::move(plug.job));
}

// Out and back in between the look and the open (a loaded machine, or a retry of a node that
// came late), the port may be the next plug's: updating it here and again once a look sees the
// new plug would update one plug twice. The next look takes that one.
void CStation::BeginOpened(Plug& plug) {
    m_refusedOpens = 0;
    plug.begun = true;
    if (!Replugged(plug)) {
        plug.job->Job().Begin();
        return;
    }
    plug.job->Job().Replugged();
    Finish(std::move(plug.job));
}

// The port did not open: that is the camera's outcome. Under the service a port refused for want
// of permission is the unit's doing, not the groups of a person at a terminal: the record and a
// warning say which part of the unit keeps the station out.
void CStation::OpenRefused(Plug& plug, std::string why) {
    const std::string denied = platform::ErrnoText(EACCES);
    if (m_service && why.compare(0, denied.size(), denied) == 0) {
        why = denied + ": " +
              (ModeAllowsReadWrite(plug.camera.device)
                   ? "the service's device policy (DeviceAllow= of its unit) keeps the station "
                     "from this port; a restart of the service takes in the serial drivers "
                     "loaded since it started"
                   : "the port's group and mode keep the station's user out (SupplementaryGroups= "
                     "of its unit, the port's udev rule)");
        if (++m_refusedOpens == 1)
            Say("open_denied", Name(plug.camera) + " cannot be opened: " + why, kJournalWarning);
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
        Gone(plug.camera);
        it = m_present.erase(it);
    }
    const int64_t nowMs = platform::MonotonicMs();
    for (const auto& [key, camera] : now)
        if (!m_present.count(key)) Take(key, camera, nowMs);
}

// A camera new to this look: said and tried, unless its record cannot be kept, or this station
// updated this very plug before its restart.
void CStation::Take(const std::pair<std::string, std::string>& key,
                    const frontend::FoundCamera& camera, int64_t nowMs) {
    if (AlreadyUpdated(camera)) {
        const JournalEntry left = Event(kJournalInfo, "already_updated", &camera);
        Report(Name(camera) + " " +
                   texts::Format(m_settings.update.lang, texts::kStationAlreadyDone),
               true, "", &left);
        m_present[key].camera = camera;
        return;
    }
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
        return;
    }
    Plug plug;
    plug.camera = camera;
    plug.job = std::make_unique<CStationCamera>(camera, m_settings, m_output, Quiet());
    plug.firstTryMs = plug.nextTryMs = nowMs;
    Plug& stored = m_present[key] = std::move(plug);
    TryOpen(stored, nowMs);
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
        DrawBoard(m_board, shown, m_settings.update.lang, Totals(m_settings.update.lang));
}

// Until the next scan, the next try of a port that did not open yet or of a log behind, on a
// terminal the next redraw, and the service's next watchdog ping; a worker's end or a stop
// signal ends the wait earlier.
int CStation::WaitMs(int64_t nowMs) const {
    int64_t next = m_lastScanMs + kScanMs;
    for (const auto& [key, plug] : m_present)
        if (plug.job && !plug.begun) next = std::min(next, plug.nextTryMs);
    if (m_behind) next = std::min(next, m_nextLogTryMs);
    if (m_live) next = std::min(next, m_lastDrawMs + kRedrawMs);
    if (m_service) next = std::min(next, m_service->PingDueMs());
    return static_cast<int>(std::max<int64_t>(0, next - nowMs));
}

// ---- what the station keeps across its restarts

void CStation::OpenState() {
    if (m_options.statePath.empty()) return;
    std::string said;
    m_state.Open(m_options.statePath, &said);
    if (!said.empty()) Say("state_damaged", said, kJournalWarning);
}

// Whether this station updated this very plug (with this image) before it was restarted; the
// plug is then remembered as one that is still there.
bool CStation::AlreadyUpdated(const frontend::FoundCamera& camera) {
    PlugMark mark;
    if (!MarkOf(camera, m_sha256, &mark)) return false;
    PlugMark* kept = FindPlug(m_state.State(), mark);
    if (kept) kept->seen = true;
    return kept != nullptr;
}

// An update's end counted; an updated plug remembered until it goes. A stopped update is neither:
// a restart takes the camera again.
void CStation::Remember(const CStationCamera& job) {
    if (job.WasStopped() || !m_state.IsOpen()) return;
    CountEnd(m_state.State(), job.Updated(), std::time(nullptr));
    PlugMark mark;
    if (job.Updated() && MarkOf(job.Camera(), m_sha256, &mark)) {
        mark.unixTime = std::time(nullptr);
        mark.seen = true;
        AddPlug(m_state.State(), mark);
    }
    SaveState(true);
}

void CStation::Gone(const frontend::FoundCamera& camera) {
    PlugMark mark;
    if (MarkOf(camera, m_sha256, &mark)) SaveState(ForgetPlug(m_state.State(), mark));
}

void CStation::SaveState(bool changed) {
    const std::string failed = m_state.Save(changed);
    if (!failed.empty()) Say("state_failed", failed, kJournalWarning);
}

} // namespace

int RunStation(const CameraFinder& find, const StationOptions& options,
               const station::RunSettings& settings) {
    CStation station(find, options, settings);
    return station.Run();
}

} // namespace station
