// The update core: one camera's update from the opening of its port to its outcome, the one way
// every door runs one (the window, the command line for one camera or several, the station, the
// page). It takes the port's lock, opens the port, gives the session the image and a trace, starts
// and stops the worker, and keeps how the update ended and why; a door draws what it says and
// touches none of the session's steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/events.h"
#include "frontend/port_lock.h"
#include "frontend/trace.h"
#include "platform/platform.h"

class CFLASH;

namespace frontend {

constexpr int kExitNoOutcome = 1;
constexpr int kExitSignalBase = 128;
// A log that could not be written (EX_IOERR): the station's record is not whole.
constexpr int kExitLogFailed = 74;

// A camera as the search sees it: where it is, and what tells it apart from the others.
struct FoundCamera {
    std::string device; // a device path, "COM7", or the page's chosen port
    std::string serial;
    std::string usbId;           // "vvvv:pppp", "" when not known
    std::string usbPort;         // its place on the bus ("1-1.4.2"), "" when not known
    unsigned long usbDevnum = 0; // the bus's number for this plug, 0 when not known
    // Which plug it is (see sysfsports::SysfsPort); 0 unknown.
    unsigned long entryId = 0, nodeId = 0;
};

struct UpdateSettings {
    platform::PathString image; // the image file, read whole when the update begins
    uint16_t lang = 0x0409;     // the person's language, for the words of the cause
    // A camera that leaves the version query unanswered is not updated (at the old cameras'
    // address) but ends the update: where silence is far more often a second reader of the port
    // or a camera still starting than an old camera (several cameras, the station, a port the
    // search found).
    bool requireReply = false;
    // Called on the worker thread as its very last act: a door sleeps until then.
    std::function<void()> workerEnded;
};

class CCameraUpdate;

// What a door draws of one camera's update. The events come on the worker thread, in the order
// the session sends them, each waited for; OnEnded comes once, with the port closed: on the
// worker thread for an update that ran, on the caller's for one that never began.
class IUpdateView {
  public:
    virtual void OnVersion(const flash::VersionEvent&) {}
    virtual void OnProgress(const flash::ProgressEvent&) {}
    // Each event as the status numbers it stands for, in order, for a door whose interface
    // carries them (--events).
    virtual void OnStatus(int /*code*/, unsigned /*value*/) {}
    virtual void OnEnded(const CCameraUpdate& update) = 0;

  protected:
    ~IUpdateView() = default;
};

class CCameraUpdate final : private flash::IEvents {
  public:
    // How the update ended.
    enum class End : int {
        None = 0,   // not yet
        Session,    // its session reported the end (Status(), Cause())
        NotOpened,  // the port did not open (OpenError())
        NotStarted, // the worker could not be started
        Replugged,  // the port opened on the camera's next plug, and was closed untouched
        NotTaken,   // the station could not record it (its log failed): never opened
    };
    enum class Opened : int {
        Yes = 1,
        Failed = 0,  // no such node, no access, not a serial port
        Busy = -1,   // another program has the port open
        Locked = -2, // another station of ours holds the port's lock file
    };

    // `view` and `trace` (none: nullptr) outlive the update.
    CCameraUpdate(const FoundCamera& camera, const UpdateSettings& settings, IUpdateView& view,
                  CTrace* trace = nullptr);
    ~CCameraUpdate();
    CCameraUpdate(const CCameraUpdate&) = delete;
    CCameraUpdate& operator=(const CCameraUpdate&) = delete;

    // Takes the port's lock and opens the port; `why` in a user's words when it did not. The lock
    // is held until Wait has seen the worker end (or the outcome came without one).
    Opened Open(std::string* why);
    // With the port open: true the update runs; false it could not start, which is its outcome.
    bool Begin();
    // Open, then Begin; false when the outcome is already there.
    bool Start();
    // The port did not open: that is the outcome.
    void FailOpen(const std::string& why);
    // With the port open but no update begun: the port is the camera's next plug (it was pulled
    // out and plugged in again since it was found). It is closed untouched; that is the outcome.
    void Replugged();
    // Its record could not be kept, so the station does not take it: that is the outcome.
    void NotTaken() { Finish(End::NotTaken, false); }
    // From any thread: the update is cancelled (a camera taking the image is told), and an end
    // that follows is the stop's; `signal` is what stopped it (for the exit code), 0 a person.
    void Stop(int signal = 0);
    // False from the worker's last act on; Wait then returns at once.
    bool Running() const;
    bool Begun() const { return m_begun.load(); }
    bool Ended() const { return m_end.load() != End::None; }
    // Once the start command has gone out and until the camera was told the transfer is over: the
    // camera is taking the image, and a door that goes away owes it the abort.
    bool TakingImage() const;
    // Until the worker has ended; then the outcome is whole. From the caller's thread.
    void Wait();

    const FoundCamera& Camera() const { return m_camera; }
    End HowEnded() const { return m_end.load(); }
    // The session's end, for the status numbers it stands for (flash::StatusesOf); once Ended()
    // with End::Session.
    const flash::EndEvent& EndEvent() const { return m_endEvent; }
    // The status that ended the update (kStatusDone or a failure's); 0 none.
    int Status() const { return m_status.load(); }
    bool Updated() const { return Status() == kStatusDone; }
    // The stop ended the update before it was done.
    bool WasStopped() const;
    // 0 updated; else the exit status of its failure or its stop.
    int ExitCode() const;
    // Why a failed update failed, in one line in `lang` ("" for a success, a stop or nothing
    // recorded); once Ended(). The records take it in English.
    std::string Cause(uint16_t lang = 0x0409) const;
    // Why the port did not open, in a user's words.
    const std::string& OpenError() const { return m_openError; }
    bool HasVersion() const { return m_version.load() != kNoVersion; }
    // The version the camera reported in the reply that ended the update (a camera too small for
    // the image), -1 none; once Ended().
    int EndVersion() const { return m_endEvent.cause.deviceVersion; }
    // When the update was made and ended, on the monotonic clock (platform::MonotonicMs); the end
    // is 0 until then.
    int64_t StartMs() const { return m_startMs; }
    int64_t EndMs() const { return m_endMs.load(); }
    // The camera's firmware version as its query answered it, and the image's database version.
    unsigned Version() const { return m_version.load(); }
    uint32_t DatabaseVersion() const { return m_db.load(); }
    // From the update's making to its end (or to now, while it runs).
    double Seconds() const;

  private:
    // The tests' way to the session (tests/unit/camera_update_test.cpp): its clock.
    friend struct CameraUpdateTestAccess;
    static constexpr unsigned kNoVersion = 0xFFFFFFFF;
    void OnVersion(const flash::VersionEvent& event) override;
    void OnProgress(const flash::ProgressEvent& event) override;
    void OnEnd(const flash::EndEvent& event) override;
    template <class Event> void Tell(const Event& event);
    // The outcome is there; `stopped` when the stop had come by then.
    void Finish(End end, bool stopped);

    const FoundCamera m_camera;
    const UpdateSettings& m_settings;
    IUpdateView& m_view;
    CTrace* const m_trace;
    std::atomic<unsigned> m_version{kNoVersion};
    std::atomic<uint32_t> m_db{0};
    std::atomic<bool> m_begun{false};
    std::atomic<bool> m_workerEnded{false};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_endedByStop{false};
    std::atomic<int> m_stopSignal{0};
    std::atomic<int> m_status{0};
    std::atomic<End> m_end{End::None};
    std::atomic<int64_t> m_endMs{0};
    const int64_t m_startMs;
    bool m_waited = false; // the caller's own
    // Written before m_end, read once Ended().
    flash::EndEvent m_endEvent;
    std::string m_openError;
    CPortLock m_lock; // after the port closes: released once the session has gone
    // Last, so that it goes first: its destructor waits for the worker that calls into the rest.
    std::unique_ptr<CFLASH> m_flash;
};

// The statuses the end of `update` stands for, for a door whose view is drawn from them: its
// session's end, or a link error for an update that never began (its port did not open, no
// worker). How many it wrote (at most 2).
int EndStatusesOf(const CCameraUpdate& update, flash::StatusNote out[2]);

// The camera's version by the version query alone, the bytes every update begins with and nothing
// else, on the caller's thread: what a door shows as soon as a camera is there.
enum class VersionQuery : int {
    Answered,   // *version is the camera's (major * 256 + minor)
    Unanswered, // no version came within the listening (an old camera, or no camera at all)
    NoLink,     // the port did not open (another program has it) or the camera went away
};
VersionQuery QueryVersion(const std::string& device, unsigned* version);

// The database version in the header of the image file `image`: true read, false not (0 then).
bool ReadImageDatabaseVersion(const platform::PathString& image, uint32_t* version);

} // namespace frontend
