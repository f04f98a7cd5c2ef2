#include "cli/multi.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "build_info.h"
#include "cli/bench_texts.h"
#include "cli/journal.h"
#include "cli/live_board.h"
#include "cli/os.h"
#include "cli/port_open.h"
#include "cli/progress.h"
#include "cli/sha256.h"
#include "cli/station_log.h"
#include "cli/texts.h"
#include "engine/protocol.h"
#include "frontend/outcome.h"
#include "frontend/texts.h"
#include "serial/device_text.h"

namespace cli {

namespace {

constexpr int kRedrawMs = 200;
constexpr int kScanMs = 1000;

// What every camera's output goes through: one line at a time, whichever thread writes it.
class CSharedOutput {
  public:
    explicit CSharedOutput(CConsole& console) : m_console(console) {}
    void Out(const std::string& text) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_console.Out(text);
    }
    void Err(const std::string& text) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_console.Err(text);
    }

  private:
    CConsole& m_console;
    std::mutex m_lock;
};

int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

// One camera on the bench: its job, and what the bench shows of it while it runs and once it has
// ended.
class CBenchCamera final : public IJobView {
  public:
    CBenchCamera(const FoundCamera& camera, const RunSettings& settings, CSharedOutput& output,
                 bool live)
        : m_device(devicetext::Shown(camera.device)), m_serial(devicetext::Shown(camera.serial)),
          m_settings(settings), m_output(output), m_live(live),
          m_progress(nullptr, false, settings.imageSize, protocol::kMaxBlockSize),
          m_job(camera, settings, *this) {}

    CCameraJob& Job() { return m_job; }
    const CCameraJob& Job() const { return m_job; }
    const FoundCamera& Camera() const { return m_job.Camera(); }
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
    std::string VersionNumber() const {
        const int version = m_job.HasVersion() ? int(m_job.Version()) : m_job.EndVersion();
        if (version < 0) return "";
        char text[16];
        texts::FormatDeviceVersion(unsigned(version), text, sizeof text);
        return text;
    }
    std::string DeviceVersion() const {
        const std::string number = VersionNumber();
        return number.empty() ? "-" : "V" + number;
    }
    std::string DatabaseVersion() const {
        return m_job.HasVersion() ? std::to_string(int32_t(m_job.DatabaseVersion())) : "-";
    }

    // The live line: device, serial, state, per cent, rate.
    std::string LiveLine() const {
        char numbers[64];
        const int percent = m_percent.load();
        const double seconds = m_job.Seconds();
        const double rate = seconds > 0.05 ? double(m_bytes.load()) / seconds / 1024.0 : 0.0;
        std::snprintf(numbers, sizeof numbers, "%3d%%  %7.1f KiB/s", percent, rate);
        const std::string state = BenchText(m_settings.lang, State());
        return Padded(m_device, 24) + Padded(OrDash(m_serial), 14) +
               Padded(state, std::max<size_t>(12, size_t(DisplayWidth(state)) + 1)) + numbers;
    }
    // Running, or ended without an update: what the compact view keeps.
    bool Notable() const { return !Ended() || (!Updated() && !WasStopped()); }
    int State() const {
        if (!Ended()) {
            if (!m_job.Begun()) return kBenchWaiting;
            return m_job.HasVersion() ? kBenchUpdating : kBenchStarting;
        }
        if (WasStopped()) return kBenchStopped;
        return Updated() ? kBenchUpdated : kBenchFailed;
    }

    static std::string Padded(const std::string& s, size_t width) {
        const size_t shown = size_t(DisplayWidth(s));
        return shown >= width ? s + " " : s + std::string(width - shown, ' ');
    }

  private:
    void Event(int code, unsigned value) override {
        if (m_settings.events) m_output.Out(m_device + " " + StatusLine(code, value) + "\n");
    }
    void Version(unsigned value, uint32_t dbVersion) override {
        if (m_live) return;
        char line[96];
        texts::FormatVersionLine(value, dbVersion, line, sizeof line);
        m_output.Out(m_device + " " + line + "\n");
    }
    void Progress(unsigned value) override {
        const int percent = m_progress.Percent(value);
        m_bytes.store(m_progress.BytesConfirmed(value));
        const int before = m_percent.exchange(percent);
        if (!m_live && percent / 10 != before / 10)
            m_output.Err(m_device + " progress " + std::to_string(percent) + "%\n");
    }
    void Ended(const CCameraJob& job) override {
        if (job.Updated()) {
            // Only the end of the update confirms the last block: now it is all there.
            const int before = m_percent.exchange(100);
            m_bytes.store(m_settings.imageSize);
            if (!m_live && before != 100) m_output.Err(m_device + " progress 100%\n");
        }
        m_result = ResultText(job);
        if (!m_live) m_output.Out(m_device + " " + m_result + "\n" + WhyLine());
    }
    std::string ResultText(const CCameraJob& job) const {
        switch (job.HowEnded()) {
        case CCameraJob::kEndNotOpened:
            return "cannot open the port: " + devicetext::Shown(job.OpenError());
        case CCameraJob::kEndNotStarted:
            return "the update could not be started";
        case CCameraJob::kEndReplugged:
            return "plugged in again before its update began; the new plug is updated next";
        case CCameraJob::kEndNotTaken:
            return BenchText(m_settings.lang, kBenchNotTaken);
        case CCameraJob::kEndStatus:
            if (!job.WasStopped())
                return FirstLine(Text(m_settings.lang, outcome::For(job.Status())->textIndex));
            break;
        default:
            if (!job.WasStopped()) return "the update ended without an outcome";
            break;
        }
        return BenchText(m_settings.lang, kBenchStopped);
    }

    const std::string m_device, m_serial; // as shown: nothing from a device drives the terminal
    const RunSettings& m_settings;
    CSharedOutput& m_output;
    const bool m_live;
    const CProgress m_progress; // only its arithmetic: per cent and bytes of a progress value
    std::atomic<int> m_percent{0};
    std::atomic<uint64_t> m_bytes{0};
    std::string m_result;
    // Last, so that it goes first: its session's worker calls into the rest.
    CCameraJob m_job;
};

struct Counts {
    int updated = 0, failed = 0, stopped = 0;
};

Counts CountOf(const std::vector<const CBenchCamera*>& jobs) {
    Counts c;
    for (const CBenchCamera* job : jobs) {
        if (job->Updated())
            ++c.updated;
        else if (job->WasStopped())
            ++c.stopped;
        else
            ++c.failed;
    }
    return c;
}

std::string CountsLine(uint16_t lang, const Counts& c) {
    return BenchText(
        lang, kBenchCounts,
        {std::to_string(c.updated), std::to_string(c.failed), std::to_string(c.stopped)});
}

// The board's lines and its compact view's counts for the jobs shown; a station adds its totals
// since it started (`sinceStart`), which the cameras plugged now do not tell.
void DrawBoard(CLiveBoard& board, const std::vector<const CBenchCamera*>& jobs, uint16_t lang,
               const Counts* sinceStart = nullptr) {
    std::vector<BoardLine> lines;
    int running = 0, updated = 0, failed = 0;
    for (const CBenchCamera* job : jobs) {
        lines.push_back({job->LiveLine(), job->Notable()});
        if (!job->Ended())
            ++running;
        else if (job->Updated())
            ++updated;
        else if (!job->WasStopped())
            ++failed;
    }
    std::string counts = BenchText(lang, kBenchCompact,
                                   {std::to_string(jobs.size()), std::to_string(running),
                                    std::to_string(updated), std::to_string(failed)});
    if (sinceStart)
        counts += "; " + BenchText(lang, kBenchSinceStart,
                                   {std::to_string(sinceStart->updated),
                                    std::to_string(sinceStart->failed)});
    board.Draw(lines, counts);
}

void PrintSummary(const std::vector<const CBenchCamera*>& jobs, uint16_t lang,
                  CSharedOutput& output) {
    if (jobs.empty()) return; // an idle station has nothing to sum up
    // Each column as wide as its widest entry, heading included.
    std::vector<std::vector<std::string>> rows = {
        {BenchText(lang, kBenchDevice), BenchText(lang, kBenchSerial),
         BenchText(lang, kBenchDeviceVersion), BenchText(lang, kBenchDatabase),
         BenchText(lang, kBenchTime), BenchText(lang, kBenchResult)}};
    for (const CBenchCamera* job : jobs) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", job->Job().Seconds());
        rows.push_back({job->Device(), OrDash(job->Serial()), job->DeviceVersion(),
                        job->DatabaseVersion(), seconds, job->Result()});
    }
    constexpr size_t kColumns = 6;
    size_t widths[kColumns] = {};
    for (const auto& row : rows)
        for (size_t c = 0; c + 1 < kColumns; ++c)
            widths[c] = std::max(widths[c], size_t(DisplayWidth(row[c])) + 2);
    std::string table = "\n";
    for (const auto& row : rows) {
        for (size_t c = 0; c + 1 < kColumns; ++c)
            table += CBenchCamera::Padded(row[c], widths[c]);
        table += row[kColumns - 1] + "\n";
    }
    table += CountsLine(lang, CountOf(jobs)) + "\n";
    output.Out(table);
}

// ---- the station ----

// A camera the station has seen, and the update it got for this plug.
struct Plug {
    std::unique_ptr<CBenchCamera> job;
    FoundCamera camera;
    int64_t firstTryMs = 0, nextTryMs = 0; // while its port does not open yet
    bool begun = false;
};

// Whether `is`, listed now, is still the plug `was` was listed as, and not the camera pulled out
// and plugged in again since. What a system cannot tell apart (an identity 0) counts as the same.
bool SamePlug(const FoundCamera& was, const FoundCamera& is) {
    return !(was.entryId && is.entryId && was.entryId != is.entryId) &&
           !(was.nodeId && is.nodeId && was.nodeId != is.nodeId);
}

class CStation {
  public:
    CStation(const CameraFinder& find, const StationOptions& options, const RunSettings& settings)
        : m_find(find), m_options(options), m_settings(settings), m_output(*settings.console),
          m_board([this](const std::string& text) { m_output.Err(text); }),
          m_live(settings.console->ErrIsTerminal() != 0 && !settings.events),
          m_name(devicetext::Shown(options.name.empty() ? HostName() : options.name)),
          m_journal(options.journal), m_service(options.service) {}

    int Run();

  private:
    bool Report(const std::string& line, bool logged, const std::string& ifNotLogged = "",
                const JournalEntry* entry = nullptr);
    // A line for the console's standard error, or an error entry in the journal.
    void SayError(const std::string& event, const std::string& text);
    JournalEntry Event(int priority, const std::string& event, const FoundCamera* camera) const;
    void Record(const CBenchCamera& job);
    void LogFailed();
    void NotTaken(const std::pair<std::string, std::string>& key, const FoundCamera& camera);
    void Finish(std::unique_ptr<CBenchCamera> job);
    void Reap();
    void Scan();
    void TryOpen(Plug& plug, int64_t nowMs);
    bool Replugged(const Plug& plug) const;
    void Redraw(int64_t nowMs);
    int WaitMs(int64_t nowMs, int64_t lastScanMs) const;
    std::string Name(const FoundCamera& camera) const;
    // For the service manager's status line (systemctl status): English, as its own texts are.
    std::string ServiceStatus() const {
        size_t running = m_gone.size();
        for (const auto& [key, plug] : m_present)
            running += plug.job ? 1 : 0;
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
    const RunSettings& m_settings;
    CSharedOutput m_output;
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
    std::vector<std::unique_ptr<CBenchCamera>> m_gone; // unplugged while their update still ran
    std::vector<std::unique_ptr<CBenchCamera>> m_finished;
    int64_t m_lastDrawMs = 0;
    Counts m_totals; // every update recorded since the start
};

std::string CStation::Name(const FoundCamera& camera) const {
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
                             const FoundCamera* camera) const {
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
void CStation::NotTaken(const std::pair<std::string, std::string>& key, const FoundCamera& camera) {
    Plug plug;
    plug.camera = camera;
    m_present[key] = std::move(plug);
    auto job = std::make_unique<CBenchCamera>(camera, m_settings, m_output, Quiet());
    job->Job().NotTaken();
    m_finished.push_back(std::move(job));
}

void CStation::Record(const CBenchCamera& job) {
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

void CStation::Finish(std::unique_ptr<CBenchCamera> job) {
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
        Report(Name(plug.camera) + " " + BenchText(m_settings.lang, kBenchNotTaken), false, "",
               &notTaken);
        plug.job->Job().NotTaken();
        m_finished.push_back(std::move(plug.job));
        return;
    }
    if (nowMs < plug.nextTryMs) return;
    std::string why;
    const int opened = plug.job->Job().Open(&why);
    if (opened == 1) {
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
    if (opened == kPortLocked) {
        const JournalEntry skipped = Event(kJournalInfo, "skipped", &plug.camera);
        Report(Name(plug.camera) + " skipped: the port is " + why, true, "", &skipped);
        plug.job.reset();
        return;
    }
    // A node not made yet, or not yet ours to open, is waited for; a port that another program
    // holds (another station among them) is not: once it lets go the camera may be updated.
    if (opened != kPortBusy && nowMs - plug.firstTryMs < kOpenRetryMs) {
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
    for (const FoundCamera& camera : m_find())
        if (camera.device == plug.camera.device && camera.serial == plug.camera.serial)
            return !SamePlug(plug.camera, camera);
    return false;
}

void CStation::Scan() {
    std::map<std::pair<std::string, std::string>, FoundCamera> now;
    for (const FoundCamera& camera : m_find())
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
            Name(camera) + " " + BenchText(m_settings.lang, kBenchNotTaken);
        const bool broken = m_logBroken;
        const JournalEntry plugged = Event(kJournalInfo, "plugged_in", &camera);
        if (broken || !Report(Name(camera) + " " + BenchText(m_settings.lang, kBenchPluggedIn),
                              true, notTaken, &plugged)) {
            const JournalEntry said = Event(kJournalWarning, "not_taken", &camera);
            if (broken) Report(notTaken, false, "", &said);
            NotTaken(key, camera);
            continue;
        }
        Plug plug;
        plug.camera = camera;
        plug.job = std::make_unique<CBenchCamera>(camera, m_settings, m_output, Quiet());
        plug.firstTryMs = plug.nextTryMs = nowMs;
        Plug& stored = m_present[key] = std::move(plug);
        TryOpen(stored, nowMs);
    }
}

void CStation::Redraw(int64_t nowMs) {
    if (!m_live || nowMs - m_lastDrawMs < kRedrawMs) return;
    m_lastDrawMs = nowMs;
    std::vector<const CBenchCamera*> shown;
    for (const auto& [key, plug] : m_present)
        if (plug.job) shown.push_back(plug.job.get());
    for (const auto& job : m_gone)
        shown.push_back(job.get());
    if (shown.empty())
        m_board.Erase();
    else
        DrawBoard(m_board, shown, m_settings.lang, &m_totals);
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
        return kExitLogFailed;
    }
    if (m_log.Json() || m_journal) {
        CFLASH reader; // only to read the image's header
        reader.SetImagePath(m_settings.image.c_str());
        reader.ReadDatabaseVersion(&m_dbVersion);
        m_sha256 = Sha256OfFile(m_settings.image);
    }
    // Unattended, a hang-up is logrotate's, not a closed terminal's.
    m_settings.stop->HangUpReopens();
    const JournalEntry started = Event(kJournalInfo, "station_start", nullptr);
    Report(BenchText(m_settings.lang, kBenchStationWaiting), true, "", &started);
    if (m_log.Json() &&
        !m_log.WriteLine(
            JsonEvent("station_start", {"\"image_database_version\":" + std::to_string(m_dbVersion),
                                        "\"image_size\":" + std::to_string(m_settings.imageSize),
                                        "\"image_sha256\":" + JsonString(m_sha256)})))
        LogFailed();
    if (m_logBroken) return kExitLogFailed;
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
        if (plug.job && plug.begun && plug.job->Job().Running()) plug.job->Job().Stop();
    for (auto& job : m_gone)
        job->Job().Stop();
    for (auto& [key, plug] : m_present)
        if (plug.job && plug.begun) Finish(std::move(plug.job));
    for (auto& job : m_gone)
        Finish(std::move(job));
    std::vector<const CBenchCamera*> all;
    for (const auto& job : m_finished)
        all.push_back(job.get());
    const std::string why =
        m_settings.stop->Taken() ? m_settings.stop->Name() : std::string("the log failed");
    const std::string ended =
        BenchText(m_settings.lang, kBenchStationEnded, {why, std::to_string(m_finished.size())});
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
    PrintSummary(all, m_settings.lang, m_output);
    // How the station ended, for its supervisor; each camera's result is in its record.
    if (m_logBroken) return kExitLogFailed;
    return m_settings.stop->Taken() ? kExitSignalBase + m_settings.stop->Taken() : 0;
}

} // namespace

int RunSeveral(const std::vector<FoundCamera>& cameras, const RunSettings& settings) {
    CSharedOutput output(*settings.console);
    const bool live = settings.console->ErrIsTerminal() != 0;
    std::vector<std::unique_ptr<CBenchCamera>> jobs;
    for (const FoundCamera& camera : cameras)
        jobs.push_back(std::make_unique<CBenchCamera>(camera, settings, output, live));
    std::vector<const CBenchCamera*> shown;
    std::vector<CCameraJob*> run;
    for (const auto& job : jobs) {
        shown.push_back(job.get());
        run.push_back(&job->Job());
    }
    CLiveBoard board([&output](const std::string& text) { output.Err(text); });
    int64_t drawnMs = 0;
    const int stopping = RunJobs(run, *settings.stop, [&](bool running) {
        if (!live) return kWaitForever;
        const int64_t nowMs = platform::TimeMilliseconds();
        if (nowMs - drawnMs >= kRedrawMs || !running) {
            DrawBoard(board, shown, settings.lang);
            drawnMs = nowMs;
        }
        return static_cast<int>(
            std::max<int64_t>(0, drawnMs + kRedrawMs - platform::TimeMilliseconds()));
    });
    PrintSummary(shown, settings.lang, output);
    if (live) {
        std::string why;
        for (const CBenchCamera* job : shown)
            why += job->WhyLine();
        if (!why.empty()) output.Out(why);
    }
    if (stopping) {
        SayStopped(*settings.console, *settings.stop, shown.size());
        return kExitSignalBase + settings.stop->Taken();
    }
    for (const CBenchCamera* job : shown)
        if (job->Job().ExitCode() != 0) return job->Job().ExitCode();
    return 0;
}

int RunStation(const CameraFinder& find, const StationOptions& options,
               const RunSettings& settings) {
    CStation station(find, options, settings);
    return station.Run();
}

} // namespace cli
