#include "cli/multi.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "app/texts.h"
#include "cli/bench_texts.h"
#include "cli/cause.h"
#include "cli/live_board.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/sha256.h"
#include "cli/station_log.h"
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

std::string FirstLine(const std::string& text) {
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl);
}

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

// One camera's update, seen from the outside while it runs and summed up when it has ended.
class CCameraJob final : public IRunView {
  public:
    CCameraJob(const FoundCamera& camera, const RunSettings& settings, CSharedOutput& output,
               bool live)
        : m_camera(camera), m_device(devicetext::Shown(camera.device)),
          m_serial(devicetext::Shown(camera.serial)), m_settings(settings), m_output(output),
          m_live(live), m_progress(nullptr, false, settings.imageSize, protocol::kMaxBlockSize),
          m_run(*this) {
        m_startMs = platform::TimeMilliseconds();
    }

    // 1 the port is open and the update may begin; else OpenPort's failure, with `why`.
    int Open(std::string* why) {
        const int opened = OpenPort(m_flash, m_camera.device, why);
        if (opened != 1) return opened;
        m_flash.SetRequireVersionReply(m_settings.requireReply);
        return 1;
    }
    // With the port open: 1 the update runs; 0 it could not start, which is its outcome.
    int Begin() {
        m_flash.SetImagePath(m_settings.image.c_str());
        // The main thread sleeps until a worker's end (or a stop, or its periodic work).
        m_flash.SetEndHook([this] {
            m_workerEnded.store(true);
            m_settings.stop->Wake();
        });
        if (!m_run.Start(m_flash)) {
            Finish(kExitNoOutcome, "the update could not be started");
            return 0;
        }
        m_begun.store(true);
        return 1;
    }
    // The port did not open: that is the outcome.
    void FailOpen(const std::string& why) {
        Finish(kStatusLinkError, "cannot open the port: " + devicetext::Shown(why));
    }
    int Start() {
        std::string why;
        if (Open(&why) != 1) {
            FailOpen(why);
            return 0;
        }
        return Begin();
    }
    void Stop() { m_run.Stop(); }
    // False from the worker's last act on; Wait then returns at once.
    bool Running() const { return m_flash.IsRunning() != 0 && !m_workerEnded.load(); }
    bool Ended() const { return m_ended.load(); }
    void Wait() {
        while (!m_flash.Wait(1000)) {
        }
    }

    const FoundCamera& Camera() const { return m_camera; }
    const std::string& Device() const { return m_device; }
    const std::string& Serial() const { return m_serial; }
    // 0 updated; else the exit status of its failure.
    int ExitCode() const {
        const int code = m_code.load();
        if (code == kStatusDone) return 0;
        if (code == 0) return kExitNoOutcome;
        if (WasStopped()) return kExitSignalBase + m_settings.stop->Taken();
        const outcome::Outcome* row = outcome::For(code);
        return row ? row->exitCode : code;
    }
    bool WasStopped() const { return m_run.Stopped() && m_code.load() != kStatusDone; }
    bool Updated() const { return m_code.load() == kStatusDone; }
    const std::string& Result() const { return m_result; }
    // What happened to a failed update, as a line of its own ("" none); after the worker ended.
    std::string WhyLine() const { return m_why.empty() ? "" : m_device + " " + m_why + "\n"; }
    double Seconds() const { return double(m_endMs.load() - m_startMs) / 1000.0; }
    std::string VersionNumber() const {
        const unsigned v = m_version.load();
        if (v == kNoVersion) return "";
        char text[16];
        std::snprintf(text, sizeof text, "%u.%02u", (v >> 8) & 0xFF, v & 0xFF);
        return text;
    }
    std::string DeviceVersion() const {
        const std::string number = VersionNumber();
        return number.empty() ? "-" : "V" + number;
    }
    std::string DatabaseVersion() const {
        return m_version.load() == kNoVersion ? "-" : std::to_string(int32_t(m_db.load()));
    }

    // The live line: device, serial, state, per cent, rate.
    std::string LiveLine() const {
        char numbers[64];
        const int percent = m_percent.load();
        const int64_t end = m_endMs.load();
        const int64_t now = end ? end : platform::TimeMilliseconds();
        const double seconds = double(now - m_startMs) / 1000.0;
        const double rate = seconds > 0.05 ? double(m_bytes.load()) / seconds / 1024.0 : 0.0;
        std::snprintf(numbers, sizeof numbers, "%3d%%  %7.1f KiB/s", percent, rate);
        const std::string state = BenchText(m_settings.lang, State());
        return Padded(m_device, 24) + Padded(OrDash(m_serial), 14) +
               Padded(state, std::max<size_t>(12, size_t(DisplayWidth(state)) + 1)) + numbers;
    }
    // Running, or ended without an update: what the compact view keeps.
    bool Notable() const { return !m_ended.load() || (!Updated() && !WasStopped()); }
    int State() const {
        if (!m_ended.load()) {
            if (!m_begun.load()) return kBenchWaiting;
            return m_version.load() == kNoVersion ? kBenchStarting : kBenchUpdating;
        }
        if (WasStopped()) return kBenchStopped;
        return Updated() ? kBenchUpdated : kBenchFailed;
    }

    static std::string Padded(const std::string& s, size_t width) {
        const size_t shown = size_t(DisplayWidth(s));
        return shown >= width ? s + " " : s + std::string(width - shown, ' ');
    }

  private:
    static constexpr unsigned kNoVersion = 0xFFFFFFFF;

    void Event(int code, unsigned value) override {
        if (m_settings.events)
            m_output.Out(m_device + " status " + std::to_string(code) + " " +
                         std::to_string(value) + "\n");
    }
    void Version(unsigned value, uint32_t dbVersion) override {
        m_db.store(dbVersion);
        m_version.store(value);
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
    void End(int code, const outcome::Outcome& row, bool stopped) override {
        if (code == kStatusDone) {
            // Only the end of the update confirms the last block: now it is all there.
            const int before = m_percent.exchange(100);
            m_bytes.store(m_settings.imageSize);
            if (!m_live && before != 100) m_output.Err(m_device + " progress 100%\n");
        }
        const std::string text = stopped && code != kStatusDone
                                     ? BenchText(m_settings.lang, kBenchStopped)
                                     : FirstLine(Text(m_settings.lang, row.textIndex));
        if (code != kStatusDone && !stopped) m_why = DescribeEnd(m_flash.Ending());
        Finish(code, text);
    }
    void Finish(int code, const std::string& text) {
        m_result = text;
        m_code.store(code);
        m_endMs.store(platform::TimeMilliseconds());
        m_ended.store(true);
        if (!m_live) m_output.Out(m_device + " " + text + "\n" + WhyLine());
    }

    const FoundCamera m_camera;
    const std::string m_device, m_serial; // as shown: nothing from a device drives the terminal
    const RunSettings& m_settings;
    CSharedOutput& m_output;
    const bool m_live;
    const CProgress m_progress; // only its arithmetic: per cent and bytes of a progress value
    std::atomic<int> m_percent{0};
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<unsigned> m_version{kNoVersion};
    std::atomic<uint32_t> m_db{0};
    std::atomic<bool> m_begun{false};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_workerEnded{false};
    // Written by the worker, read by the live board; the result text only after the worker ended.
    std::atomic<int> m_code{0};
    std::atomic<int64_t> m_endMs{0};
    std::string m_result, m_why;
    int64_t m_startMs = 0;
    CUpdateRun m_run;
    // Last, so that it goes first: its destructor waits for the worker that calls into the rest.
    CFLASH m_flash;
};

struct Counts {
    int updated = 0, failed = 0, stopped = 0;
};

Counts CountOf(const std::vector<const CCameraJob*>& jobs) {
    Counts c;
    for (const CCameraJob* job : jobs) {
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

// The board's lines and its compact view's counts for the jobs shown.
void DrawBoard(CLiveBoard& board, const std::vector<const CCameraJob*>& jobs, uint16_t lang) {
    std::vector<BoardLine> lines;
    int running = 0, updated = 0, failed = 0;
    for (const CCameraJob* job : jobs) {
        lines.push_back({job->LiveLine(), job->Notable()});
        if (!job->Ended())
            ++running;
        else if (job->Updated())
            ++updated;
        else if (!job->WasStopped())
            ++failed;
    }
    board.Draw(lines, BenchText(lang, kBenchCompact,
                                {std::to_string(jobs.size()), std::to_string(running),
                                 std::to_string(updated), std::to_string(failed)}));
}

void PrintSummary(const std::vector<const CCameraJob*>& jobs, uint16_t lang,
                  CSharedOutput& output) {
    if (jobs.empty()) return; // an idle station has nothing to sum up
    // Each column as wide as its widest entry, heading included.
    std::vector<std::vector<std::string>> rows = {
        {BenchText(lang, kBenchDevice), BenchText(lang, kBenchSerial),
         BenchText(lang, kBenchDeviceVersion), BenchText(lang, kBenchDatabase),
         BenchText(lang, kBenchTime), BenchText(lang, kBenchResult)}};
    for (const CCameraJob* job : jobs) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", job->Seconds());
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
            table += CCameraJob::Padded(row[c], widths[c]);
        table += row[kColumns - 1] + "\n";
    }
    table += CountsLine(lang, CountOf(jobs)) + "\n";
    output.Out(table);
}

// ---- the station ----

// A camera the station has seen, and the update it got for this plug.
struct Plug {
    std::unique_ptr<CCameraJob> job;
    FoundCamera camera;
    int64_t firstTryMs = 0, nextTryMs = 0; // while its port does not open yet
    bool begun = false;
};

class CStation {
  public:
    CStation(const CameraFinder& find, const StationOptions& options, const RunSettings& settings)
        : m_find(find), m_options(options), m_settings(settings), m_output(*settings.console),
          m_board([this](const std::string& text) { m_output.Err(text); }),
          m_live(settings.console->ErrIsTerminal() != 0 && !settings.events) {}

    int Run();

  private:
    void Report(const std::string& line, bool logged);
    void Record(const CCameraJob& job);
    void LogFailed();
    void Finish(std::unique_ptr<CCameraJob> job);
    void Reap();
    void Scan();
    void TryOpen(Plug& plug, int64_t nowMs);
    void Redraw(int64_t nowMs);
    int WaitMs(int64_t nowMs, int64_t lastScanMs) const;
    std::string Name(const FoundCamera& camera) const;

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
    // Cameras by device and serial: updated once while they stay plugged in.
    std::map<std::pair<std::string, std::string>, Plug> m_present;
    std::vector<std::unique_ptr<CCameraJob>> m_gone; // unplugged while their update still ran
    std::vector<std::unique_ptr<CCameraJob>> m_finished;
    int64_t m_lastDrawMs = 0;
};

std::string CStation::Name(const FoundCamera& camera) const {
    return devicetext::Shown(camera.device) + " " + OrDash(devicetext::Shown(camera.serial));
}

void CStation::LogFailed() {
    if (m_logBroken) return;
    m_logBroken = true;
    m_board.Erase();
    m_output.Err("kestrix-update: " + m_log.Error() +
                 "; no new camera is taken, and the station ends once the running updates are "
                 "over\n");
}

// A station line: on the console, and in a text log.
void CStation::Report(const std::string& line, bool logged) {
    const std::string stamped = LocalTimestamp(std::time(nullptr)) + " " + line;
    if (m_live) m_board.Erase();
    m_output.Out(stamped + "\n");
    if (logged && m_log.IsOpen() && !m_log.Json() && !m_log.WriteLine(stamped)) LogFailed();
}

void CStation::Record(const CCameraJob& job) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", job.Seconds());
    Report(Name(job.Camera()) + " " + job.Result() + " (" + seconds + ")", true);
    if (!m_log.IsOpen() || !m_log.Json()) return;
    UpdateRecord r;
    r.unixTime = std::time(nullptr);
    r.device = devicetext::Shown(job.Camera().device);
    r.usbId = job.Camera().usbId;
    r.serial = job.Serial();
    r.deviceVersion = job.VersionNumber();
    r.databaseVersion = m_dbVersion;
    r.imageSize = m_settings.imageSize;
    r.imageSha256 = m_sha256;
    r.resultCode = job.ExitCode();
    r.result = job.Result();
    r.seconds = job.Seconds();
    if (!m_log.WriteLine(RecordAsJson(r))) LogFailed();
}

void CStation::Finish(std::unique_ptr<CCameraJob> job) {
    job->Wait();
    Record(*job);
    m_finished.push_back(std::move(job));
}

void CStation::Reap() {
    for (auto it = m_gone.begin(); it != m_gone.end();) {
        if ((*it)->Running()) {
            ++it;
            continue;
        }
        Finish(std::move(*it));
        it = m_gone.erase(it);
    }
    for (auto& [key, plug] : m_present)
        if (plug.job && plug.begun && !plug.job->Running()) Finish(std::move(plug.job));
}

void CStation::TryOpen(Plug& plug, int64_t nowMs) {
    if (!plug.job || plug.begun) return;
    if (m_logBroken) { // its record could not be kept: it waits for the next station
        plug.job.reset();
        return;
    }
    if (nowMs < plug.nextTryMs) return;
    std::string why;
    const int opened = plug.job->Open(&why);
    if (opened == 1) {
        plug.begun = true;
        plug.job->Begin();
        return;
    }
    // A node not made yet, or not yet ours to open, is waited for; a port that another program
    // holds (another station among them) is not: once it lets go the camera may be updated.
    if (opened != kPortBusy && nowMs - plug.firstTryMs < kOpenRetryMs) {
        plug.nextTryMs = nowMs + kOpenRetryEveryMs;
        return;
    }
    plug.job->FailOpen(why);
    plug.begun = true;
    Finish(std::move(plug.job));
}

void CStation::Scan() {
    std::map<std::pair<std::string, std::string>, FoundCamera> now;
    for (const FoundCamera& camera : m_find())
        now[{camera.device, camera.serial}] = camera;
    for (auto it = m_present.begin(); it != m_present.end();) {
        const auto found = now.find(it->first);
        bool same = found != now.end();
        if (same) {
            // The same name may be a new plug: pulled out and back between two looks.
            const FoundCamera& was = it->second.camera;
            const FoundCamera& is = found->second;
            same = !(was.entryId && is.entryId && was.entryId != is.entryId) &&
                   !(was.nodeId && is.nodeId && was.nodeId != is.nodeId);
            if (same && !was.nodeId) it->second.camera.nodeId = is.nodeId;
        }
        if (same) {
            ++it;
            continue;
        }
        // Gone: plugged in again, it is updated again. One that never opened has no update.
        Plug& plug = it->second;
        if (plug.job && plug.begun) m_gone.push_back(std::move(plug.job));
        it = m_present.erase(it);
    }
    if (m_logBroken) return; // no camera is updated whose record cannot be kept
    const int64_t nowMs = platform::TimeMilliseconds();
    for (const auto& [key, camera] : now) {
        if (m_present.count(key)) continue;
        Report(Name(camera) + " " + BenchText(m_settings.lang, kBenchPluggedIn), true);
        if (m_logBroken) return;
        Plug plug;
        plug.camera = camera;
        plug.job = std::make_unique<CCameraJob>(camera, m_settings, m_output, m_live);
        plug.firstTryMs = plug.nextTryMs = nowMs;
        Plug& stored = m_present[key] = std::move(plug);
        TryOpen(stored, nowMs);
    }
}

void CStation::Redraw(int64_t nowMs) {
    if (!m_live || nowMs - m_lastDrawMs < kRedrawMs) return;
    m_lastDrawMs = nowMs;
    std::vector<const CCameraJob*> shown;
    for (const auto& [key, plug] : m_present)
        if (plug.job) shown.push_back(plug.job.get());
    for (const auto& job : m_gone)
        shown.push_back(job.get());
    if (shown.empty())
        m_board.Erase();
    else
        DrawBoard(m_board, shown, m_settings.lang);
}

// Until the next scan, the next try of a port that did not open yet or, on a terminal, the next
// redraw; a worker's end or a stop signal ends the wait earlier.
int CStation::WaitMs(int64_t nowMs, int64_t lastScanMs) const {
    int64_t next = lastScanMs + kScanMs;
    for (const auto& [key, plug] : m_present)
        if (plug.job && !plug.begun) next = std::min(next, plug.nextTryMs);
    if (m_live) next = std::min(next, m_lastDrawMs + kRedrawMs);
    return static_cast<int>(std::max<int64_t>(0, next - nowMs));
}

int CStation::Run() {
    if (!m_options.logPath.empty() && !m_log.Open(m_options.logPath, m_options.logJson)) {
        m_output.Err("kestrix-update: " + m_log.Error() + "\n");
        return kExitLogFailed;
    }
    if (m_log.Json()) {
        CFLASH reader; // only to read the image's header
        reader.SetImagePath(m_settings.image.c_str());
        reader.ReadDatabaseVersion(&m_dbVersion);
        m_sha256 = Sha256OfFile(m_settings.image);
    }
    Report(BenchText(m_settings.lang, kBenchStationWaiting), true);
    if (m_logBroken) return kExitLogFailed;
    int64_t lastScanMs = 0;
    for (;;) {
        const bool quiet = m_logBroken && m_gone.empty() &&
                           std::none_of(m_present.begin(), m_present.end(),
                                        [](const auto& entry) { return bool(entry.second.job); });
        if (quiet || m_settings.stop->Taken()) break;
        Reap();
        const int64_t nowMs = platform::TimeMilliseconds();
        for (auto& [key, plug] : m_present)
            TryOpen(plug, nowMs);
        if (nowMs - lastScanMs >= kScanMs) {
            lastScanMs = nowMs;
            Scan();
        }
        Redraw(nowMs);
        m_settings.stop->Wait(WaitMs(platform::TimeMilliseconds(), lastScanMs));
    }
    m_board.Erase();
    // Stopped: running updates are cancelled cleanly, then the session is summed up.
    bool cancelled = false;
    for (auto& [key, plug] : m_present)
        if (plug.job && plug.begun && plug.job->Running()) {
            plug.job->Stop();
            cancelled = true;
        }
    for (auto& job : m_gone)
        job->Stop();
    for (auto& [key, plug] : m_present)
        if (plug.job && plug.begun) Finish(std::move(plug.job));
    for (auto& job : m_gone)
        Finish(std::move(job));
    std::vector<const CCameraJob*> all;
    int failure = 0;
    for (const auto& job : m_finished) {
        all.push_back(job.get());
        if (!failure && job->ExitCode() != 0 && !job->WasStopped()) failure = job->ExitCode();
    }
    const std::string why =
        m_settings.stop->Taken() ? m_settings.stop->Name() : std::string("the log failed");
    Report(BenchText(m_settings.lang, kBenchStationEnded, {why, std::to_string(m_finished.size())}),
           true);
    PrintSummary(all, m_settings.lang, m_output);
    if (m_logBroken) return kExitLogFailed;
    if (cancelled) return kExitSignalBase + m_settings.stop->Taken();
    return failure;
}

} // namespace

int RunSeveral(const std::vector<FoundCamera>& cameras, const RunSettings& settings) {
    CSharedOutput output(*settings.console);
    const bool live = settings.console->ErrIsTerminal() != 0;
    std::vector<std::unique_ptr<CCameraJob>> jobs;
    for (const FoundCamera& camera : cameras)
        jobs.push_back(std::make_unique<CCameraJob>(camera, settings, output, live));
    for (auto& job : jobs)
        job->Start();
    std::vector<const CCameraJob*> shown;
    for (const auto& job : jobs)
        shown.push_back(job.get());
    CLiveBoard board([&output](const std::string& text) { output.Err(text); });
    bool stopping = false;
    int64_t drawnMs = 0;
    for (;;) {
        const bool running =
            std::any_of(jobs.begin(), jobs.end(), [](const auto& job) { return job->Running(); });
        int64_t nowMs = platform::TimeMilliseconds();
        if (live && (nowMs - drawnMs >= kRedrawMs || !running)) {
            DrawBoard(board, shown, settings.lang);
            drawnMs = nowMs;
        }
        if (!running) break;
        // Asleep until a stop signal, a worker's end or, on a terminal, the next redraw.
        int waitMs = kWaitForever;
        if (live) {
            nowMs = platform::TimeMilliseconds();
            waitMs = static_cast<int>(std::max<int64_t>(0, drawnMs + kRedrawMs - nowMs));
        }
        if (settings.stop->Wait(waitMs) && !stopping) {
            stopping = true;
            for (auto& job : jobs)
                job->Stop();
        }
    }
    for (auto& job : jobs)
        job->Wait();
    PrintSummary(shown, settings.lang, output);
    if (live) {
        std::string why;
        for (const CCameraJob* job : shown)
            why += job->WhyLine();
        if (!why.empty()) output.Out(why);
    }
    if (stopping) {
        output.Err(std::string("kestrix-update: ") + settings.stop->Name() +
                   ": the updates were stopped; the cameras may need to be reconnected\n");
        return kExitSignalBase + settings.stop->Taken();
    }
    for (const CCameraJob* job : shown)
        if (job->ExitCode() != 0) return job->ExitCode();
    return 0;
}

int RunStation(const CameraFinder& find, const StationOptions& options,
               const RunSettings& settings) {
    CStation station(find, options, settings);
    return station.Run();
}

} // namespace cli
