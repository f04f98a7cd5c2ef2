#include "cli/multi.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "app/texts.h"
#include "cli/cause.h"
#include "cli/options.h"
#include "cli/progress.h"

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

// One camera's update, seen from the outside while it runs and summed up when it has ended.
class CCameraJob : public IRunView {
  public:
    CCameraJob(std::string device, std::string serial, const RunSettings& settings,
               CSharedOutput& output, bool live)
        : m_device(std::move(device)), m_serial(std::move(serial)), m_settings(settings),
          m_output(output), m_live(live),
          m_progress(nullptr, false, settings.imageSize, protocol::kMaxBlockSize), m_run(*this) {}

    // 1 the update runs; 0 it could not start, which is its outcome.
    int Start() {
        m_startMs = platform::TimeMilliseconds();
        if (!OpenPort(m_flash, m_device)) {
            m_portError = PortError(m_flash);
            Finish(kStatusLinkError, "cannot open the port: " + m_portError);
            return 0;
        }
        m_flash.SetImagePath(m_settings.image.c_str());
        if (!m_run.Start(m_flash)) {
            Finish(kExitNoOutcome, "the update could not be started");
            return 0;
        }
        return 1;
    }
    void Stop() { m_run.Stop(); }
    bool Running() const { return m_flash.IsRunning() != 0; }
    void Wait() {
        while (!m_flash.Wait(1000)) {
        }
    }

    const std::string& Device() const { return m_device; }
    const std::string& Serial() const { return m_serial; }
    // 0 updated; else the exit status of its failure.
    int ExitCode() const {
        const int code = m_code.load();
        if (code == kStatusDone) return 0;
        if (code == 0) return kExitNoOutcome;
        const outcome::Outcome* row = outcome::For(code);
        return row ? row->exitCode : code;
    }
    bool WasStopped() const { return m_run.Stopped() && m_code.load() != kStatusDone; }
    const std::string& Result() const { return m_result; }
    // What happened to a failed update, as a line of its own ("" none); after the worker ended.
    std::string WhyLine() const { return m_why.empty() ? "" : m_device + " " + m_why + "\n"; }
    double Seconds() const { return double(m_endMs.load() - m_startMs) / 1000.0; }
    std::string DeviceVersion() const {
        const unsigned v = m_version.load();
        if (v == kNoVersion) return "-";
        char text[16];
        std::snprintf(text, sizeof text, "V%u.%02u", (v >> 8) & 0xFF, v & 0xFF);
        return text;
    }
    std::string DatabaseVersion() const {
        return m_version.load() == kNoVersion ? "-" : std::to_string(int32_t(m_db.load()));
    }

    // The live line: device, state, per cent, rate.
    std::string LiveLine() const {
        char line[200];
        const int percent = m_percent.load();
        const int64_t end = m_endMs.load();
        const int64_t now = end ? end : platform::TimeMilliseconds();
        const double seconds = double(now - m_startMs) / 1000.0;
        const double rate = seconds > 0.05 ? double(m_bytes.load()) / seconds / 1024.0 : 0.0;
        std::snprintf(line, sizeof line, "%-24s %-10s %3d%%  %7.1f KiB/s", m_device.c_str(),
                      State(), percent, rate);
        return line;
    }

  private:
    static constexpr unsigned kNoVersion = 0xFFFFFFFF;

    const char* State() const {
        if (!m_ended.load()) return m_version.load() == kNoVersion ? "starting" : "updating";
        if (WasStopped()) return "stopped";
        return m_code.load() == kStatusDone ? "updated" : "failed";
    }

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
                                     ? std::string("stopped")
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

    const std::string m_device, m_serial;
    const RunSettings& m_settings;
    CSharedOutput& m_output;
    const bool m_live;
    const CProgress m_progress; // only its arithmetic: per cent and bytes of a progress value
    std::atomic<int> m_percent{0};
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<unsigned> m_version{kNoVersion};
    std::atomic<uint32_t> m_db{0};
    std::atomic<bool> m_ended{false};
    // Written by the worker, read by the live board; the result text only after the worker ended.
    std::atomic<int> m_code{0};
    std::atomic<int64_t> m_endMs{0};
    std::string m_result, m_portError, m_why;
    int64_t m_startMs = 0;
    CUpdateRun m_run;
    // Last, so that it goes first: its destructor waits for the worker that calls into the rest.
    CFLASH m_flash;
};

// The live lines of several cameras, redrawn in place on the terminal in one write.
class CLiveBoard {
  public:
    explicit CLiveBoard(const std::vector<std::unique_ptr<CCameraJob>>& jobs) : m_jobs(jobs) {}
    void Draw() {
        std::string text;
        if (m_drawn) text += "\x1b[" + std::to_string(m_jobs.size()) + "A";
        for (const auto& job : m_jobs)
            text += "\r\x1b[2K" + job->LiveLine() + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        m_drawn = true;
    }

  private:
    const std::vector<std::unique_ptr<CCameraJob>>& m_jobs;
    bool m_drawn = false;
};

std::string Pad(const std::string& s, size_t width) {
    return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

void PrintSummary(const std::vector<const CCameraJob*>& jobs, CSharedOutput& output) {
    // Each column as wide as its widest entry, heading included.
    std::vector<std::vector<std::string>> rows = {{"device", "device version", "database", "time"}};
    for (const CCameraJob* job : jobs) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", job->Seconds());
        rows.push_back({job->Device(), job->DeviceVersion(), job->DatabaseVersion(), seconds});
    }
    size_t widths[4] = {};
    for (const auto& row : rows)
        for (size_t c = 0; c < 4; ++c)
            widths[c] = std::max(widths[c], row[c].size() + 2);
    std::string table = "\n";
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < 4; ++c)
            table += Pad(rows[r][c], widths[c]);
        table += (r == 0 ? std::string("result") : jobs[r - 1]->Result()) + "\n";
    }
    output.Out(table);
}

std::string Timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

} // namespace

int RunSeveral(const std::vector<std::string>& ports, const RunSettings& settings) {
    CSharedOutput output(*settings.console);
    const bool live = settings.console->ErrIsTerminal() != 0;
    std::vector<std::unique_ptr<CCameraJob>> jobs;
    for (const std::string& port : ports)
        jobs.push_back(std::make_unique<CCameraJob>(port, "", settings, output, live));
    for (auto& job : jobs)
        job->Start();
    CLiveBoard board(jobs);
    bool stopping = false;
    int sinceDraw = kRedrawMs;
    for (;;) {
        const bool running =
            std::any_of(jobs.begin(), jobs.end(), [](const auto& job) { return job->Running(); });
        if (live && (sinceDraw >= kRedrawMs || !running)) {
            board.Draw();
            sinceDraw = 0;
        }
        if (!running) break;
        if (settings.stop->Take(kStopCheckMs) && !stopping) {
            stopping = true;
            for (auto& job : jobs)
                job->Stop();
        }
        sinceDraw += kStopCheckMs;
    }
    std::vector<const CCameraJob*> done;
    for (auto& job : jobs) {
        job->Wait();
        done.push_back(job.get());
    }
    PrintSummary(done, output);
    if (live) {
        std::string why;
        for (const CCameraJob* job : done)
            why += job->WhyLine();
        if (!why.empty()) output.Out(why);
    }
    if (stopping) {
        output.Err(std::string("kestrix-update: ") + settings.stop->Name() +
                   ": the updates were stopped; the cameras may need to be reconnected\n");
        return kExitSignalBase + settings.stop->Taken();
    }
    for (const CCameraJob* job : done)
        if (job->ExitCode() != 0) return job->ExitCode();
    return 0;
}

int RunStation(const CameraFinder& find, const std::string& logPath, const RunSettings& settings) {
    CSharedOutput output(*settings.console);
    FILE* log = nullptr;
    if (!logPath.empty()) {
        log = std::fopen(logPath.c_str(), "a");
        if (!log) {
            output.Err("kestrix-update: cannot open the log " + logPath + "\n");
            return kExitUsage;
        }
    }
    const auto report = [&](const std::string& line) {
        output.Out(line + "\n");
        if (log) {
            std::fputs((line + "\n").c_str(), log);
            std::fflush(log);
        }
    };
    report(Timestamp() + " station: waiting for cameras (Ctrl-C ends)");
    // Cameras by device and serial: updated once while they stay plugged in.
    std::map<std::pair<std::string, std::string>, std::unique_ptr<CCameraJob>> present;
    std::vector<std::unique_ptr<CCameraJob>> finished;
    const auto finish = [&](std::unique_ptr<CCameraJob> job) {
        job->Wait();
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", job->Seconds());
        report(Timestamp() + " " + job->Device() +
               (job->Serial().empty() ? "" : " " + job->Serial()) + " " + job->Result() + " (" +
               seconds + ")");
        finished.push_back(std::move(job));
    };
    std::vector<std::unique_ptr<CCameraJob>> gone; // unplugged while their update still ran
    int sinceScan = kScanMs;
    while (!settings.stop->Take(sinceScan >= kScanMs ? 0 : kStopCheckMs)) {
        sinceScan += kStopCheckMs;
        for (auto it = gone.begin(); it != gone.end();) {
            if ((*it)->Running()) {
                ++it;
                continue;
            }
            finish(std::move(*it));
            it = gone.erase(it);
        }
        for (auto& [key, job] : present) {
            if (job && !job->Running()) finish(std::move(job));
        }
        if (sinceScan < kScanMs) continue;
        sinceScan = 0;
        std::map<std::pair<std::string, std::string>, bool> now;
        for (const FoundCamera& camera : find())
            now[{camera.device, camera.serial}] = true;
        for (auto it = present.begin(); it != present.end();) {
            if (now.count(it->first)) {
                ++it;
                continue;
            }
            // Gone: plugged in again, it is updated again.
            if (it->second) gone.push_back(std::move(it->second));
            it = present.erase(it);
        }
        for (const auto& [key, unused] : now) {
            (void)unused;
            if (present.count(key)) continue;
            auto job = std::make_unique<CCameraJob>(key.first, key.second, settings, output, false);
            report(Timestamp() + " " + key.first + (key.second.empty() ? "" : " " + key.second) +
                   " plugged in: updating");
            job->Start();
            present[key] = std::move(job);
        }
    }
    // Stopped: running updates are cancelled cleanly, then the session is summed up.
    bool cancelled = false;
    for (auto& [key, job] : present)
        if (job && job->Running()) {
            job->Stop();
            cancelled = true;
        }
    for (auto& job : gone)
        job->Stop();
    for (auto& [key, job] : present)
        if (job) finish(std::move(job));
    for (auto& job : gone)
        finish(std::move(job));
    std::vector<const CCameraJob*> all;
    int failure = 0;
    for (const auto& job : finished) {
        all.push_back(job.get());
        if (!failure && job->ExitCode() != 0 && !job->WasStopped()) failure = job->ExitCode();
    }
    report(Timestamp() + " station: " + settings.stop->Name() + " after " +
           std::to_string(finished.size()) + " update(s)");
    PrintSummary(all, output);
    if (log) std::fclose(log);
    if (cancelled) return kExitSignalBase + settings.stop->Taken();
    return failure;
}

} // namespace cli
