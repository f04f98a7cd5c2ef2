// One camera's update, from the opening of its port to its outcome: the one way kestrix-update runs
// a camera, whether it updates one, several or a station's. How it ends, its exit code and the
// cause of a failure are decided here; what a person sees of it is its view's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/flash.h"
#include "frontend/port_lock.h"
#include "frontend/trace.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/stop_signals.h"

namespace frontend {

constexpr int kExitNoOutcome = 1;
constexpr int kExitSignalBase = 128;
// A log that could not be written (EX_IOERR): the station's record is not whole.
constexpr int kExitLogFailed = 74;

// A camera as the finder sees it: where it is, and what tells it apart from the others.
struct FoundCamera {
    std::string device;
    std::string serial;
    std::string usbId;   // "vvvv:pppp", "" when not known
    std::string usbPort; // its place on the bus ("1-1.4.2"), "" when not known
    // Which plug it is (see sysfsports::SysfsPort); 0 unknown.
    unsigned long entryId = 0, nodeId = 0;
};

struct RunSettings {
    platform::CConsole* console;
    platform::CStopSignals* stop;
    uint16_t lang;
    bool events;
    platform::PathString image;
    uint64_t imageSize;
    // With several cameras (several --port, --all, the station) a camera that leaves the version
    // query unanswered is not updated unless --allow-old was given: there, silence is far more
    // often a second reader of the port or a camera still starting than an old camera.
    bool requireReply = false;
};

// A notification as --events shows it: "status 2 17", without a newline.
std::string StatusLine(int code, unsigned value);

class CCameraJob;

// What one camera's run shows. All but Ended are called on the camera's worker thread, in the
// order its session sends them.
class IJobView {
  public:
    virtual void Event(int code, unsigned value) = 0;
    virtual void Version(unsigned value, uint32_t dbVersion) = 0;
    virtual void Progress(unsigned value) = 0;
    // A status that ends nothing (1) after the end: the view may close its progress display.
    virtual void Closing() {}
    // The job has its outcome: on the worker thread for a status that ends the update, on the
    // main thread for a port that did not open or an update that did not start or gave none.
    virtual void Ended(const CCameraJob& job) = 0;

  protected:
    ~IJobView() = default;
};

class CCameraJob {
  public:
    // How the job ended.
    enum End : int {
        kEndNone = 0,   // not yet
        kEndStatus,     // its session sent a status that ends the update (Status())
        kEndNotOpened,  // the port did not open (OpenError())
        kEndNotStarted, // the worker could not be started
        kEndNoStatus,   // the worker ended without a status that ends the update
        kEndReplugged,  // the port opened on the camera's next plug, and was closed untouched
        kEndNotTaken,   // the station could not record it (its log failed): never opened
    };

    // `view` and `trace` (none: nullptr) outlive the job.
    CCameraJob(const FoundCamera& camera, const RunSettings& settings, IJobView& view,
               CTrace* trace = nullptr);
    CCameraJob(const CCameraJob&) = delete;
    CCameraJob& operator=(const CCameraJob&) = delete;

    // 1 the port is open and the update may begin; else OpenPort's failure, with `why`, or
    // kPortLocked when another process holds the port's lock. The lock is held until Wait has
    // seen the worker end (or the outcome came without one).
    int Open(std::string* why);
    // With the port open: 1 the update runs; 0 it could not start, which is its outcome.
    int Begin();
    // The port did not open: that is the outcome.
    void FailOpen(const std::string& why);
    // With the port open but no update begun: the port is the camera's next plug (it was pulled
    // out and plugged in again since it was found). It is closed untouched; that is the outcome.
    void Replugged();
    // Its record could not be kept, so the station does not take it: that is the outcome.
    void NotTaken() { Finish(kEndNotTaken, false); }
    // Open, then Begin; 0 when the outcome is already there.
    int Start();
    // From the main thread: the update is cancelled, and an end that follows is the stop's.
    void Stop();
    // False from the worker's last act on; Wait then returns at once.
    bool Running() const { return m_flash.IsRunning() != 0 && !m_workerEnded.load(); }
    bool Begun() const { return m_begun.load(); }
    bool Ended() const { return m_end.load() != kEndNone; }
    // Until the worker has ended; then the outcome is whole. From the main thread, once or more.
    void Wait();

    const FoundCamera& Camera() const { return m_camera; }
    End HowEnded() const { return static_cast<End>(m_end.load()); }
    // The status that ended the update (kStatusDone or a failure's); 0 none.
    int Status() const { return m_status.load(); }
    bool Updated() const { return Status() == kStatusDone; }
    // The user's stop ended the update before it was done.
    bool WasStopped() const;
    // 0 updated; else the exit status of its failure or its stop.
    int ExitCode() const;
    // Why a failed update failed, in one line ("" for a success, a stop or nothing recorded);
    // once Ended().
    const std::string& Cause() const { return m_cause; }
    // Why the port did not open, in a user's words.
    const std::string& OpenError() const { return m_openError; }
    bool HasVersion() const { return m_version.load() != kNoVersion; }
    // The version the camera reported in the reply that ended the update (a camera too small for
    // the image), -1 none; once Ended().
    int EndVersion() const { return m_endVersion; }
    // When the job was made and ended, in platform::TimeMilliseconds; the end is 0 until then.
    int64_t StartMs() const { return m_startMs; }
    int64_t EndMs() const { return m_endMs.load(); }
    // The camera's firmware version as its query answered it, and the image's database version.
    unsigned Version() const { return m_version.load(); }
    uint32_t DatabaseVersion() const { return m_db.load(); }
    // From the job's making to its end (or to now, while it runs).
    double Seconds() const;

  private:
    static constexpr unsigned kNoVersion = 0xFFFFFFFF;

    void OnStatus(unsigned value, int code);
    // The outcome is there; `stopped` when the stop had come by then.
    void Finish(End end, bool stopped);

    const FoundCamera m_camera;
    const RunSettings& m_settings;
    IJobView& m_view;
    CTrace* const m_trace;
    std::atomic<unsigned> m_version{kNoVersion};
    std::atomic<uint32_t> m_db{0};
    std::atomic<bool> m_begun{false};
    std::atomic<bool> m_workerEnded{false};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_endedByStop{false};
    std::atomic<int> m_status{0};
    std::atomic<int> m_end{kEndNone};
    std::atomic<int64_t> m_endMs{0};
    const int64_t m_startMs;
    bool m_waited = false; // the main thread's own
    // Written before m_end, read once Ended().
    std::string m_cause, m_openError;
    int m_endVersion = -1;
    CPortLock m_lock; // after the port closes: released once m_flash has gone
    // Last, so that it goes first: its destructor waits for the worker that calls into the rest.
    CFLASH m_flash;
};

// The main thread while cameras are updated: asleep until a stop signal, a worker's end or the
// caller's next periodic work. Each time it wakes, `more` does the caller's part (a redraw, a
// scan), says whether there is still something to wait for and sets `waitMs` to when it wants to
// be called again (kWaitForever: only at a worker's end or a signal). The first stop signal calls
// `stop` once. 1 when a stop signal came.
int WaitWhileRunning(platform::CStopSignals& signals, const std::function<bool(int* waitMs)>& more,
                     const std::function<void()>& stop);

// Starts `jobs` and waits until each has ended; a stop signal stops them all. `between` is called
// each time the main thread wakes, with whether any still runs, and once more when none does; it
// gives when it wants to be called again (kWaitForever: no sooner than a worker's end). 1 when a
// stop signal came.
int RunJobs(const std::vector<CCameraJob*>& jobs, platform::CStopSignals& signals,
            const std::function<int(bool running)>& between = {});

// After a stop signal ended the run of `cameras` cameras: one line that says so.
void SayStopped(platform::CConsole& console, const platform::CStopSignals& signals, size_t cameras);

} // namespace frontend
