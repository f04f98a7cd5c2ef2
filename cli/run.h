// The pieces every kind of kestrix-update run shares: texts, stop signals, opening the port, and
// one camera's update turned from notifications into what a view shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "app/outcome.h"
#include "cli/stop_signals.h"
#include "engine/flash.h"
#include "platform/platform.h"

namespace cli {

constexpr int kExitNoOutcome = 1;
constexpr int kExitSignalBase = 128;
// Text `index` of the table in `lang`, with LF line ends and a final newline.
std::string Text(uint16_t lang, int index);

platform::PathString ToPath(const std::string& utf8);
// A system error in a user's words ("no such file", "permission denied", ...).
std::string ErrnoText(int error);
// Why the session's port did not open, in a user's words.
std::string PortError(const CFLASH& flash);
// Opens the camera's port for `flash`. 1; or, with `why` in a user's words, kPortBusy when another
// program has it ("busy: PROGRAM (pid N) has the port open" when it can be named), 0 for any
// other failure (no such node, no access, not a serial port).
constexpr int kPortBusy = -1;
int OpenPort(CFLASH& flash, const std::string& port, std::string* why);

// What one camera's notifications become; called on that camera's worker thread.
class IRunView {
  public:
    virtual void Event(int code, unsigned value) = 0;
    virtual void Version(unsigned value, uint32_t dbVersion) = 0;
    virtual void Progress(unsigned value) = 0;
    // The update has ended with `code` (its row); `stopped` when the user stopped it.
    virtual void End(int code, const outcome::Outcome& row, bool stopped) = 0;
    // A status that ends nothing (1) after the end: the view may close its progress display.
    virtual void Closing() {}

  protected:
    ~IRunView() = default;
};

// One camera's update: its session's notifications handed to a view, and its outcome.
class CUpdateRun {
  public:
    explicit CUpdateRun(IRunView& view) : m_view(view) {}
    // The sink set, then the worker started; 0 when it could not be.
    int Start(CFLASH& flash);
    // From the main thread: the outcome that follows is the stop's, not a failure to show.
    void Stop();
    // The final status seen (3, or a failure code); 0 while none came.
    int Outcome() const { return m_outcome.load(); }
    bool Stopped() const { return m_stopped.load(); }

  private:
    void OnStatus(unsigned value, int code);

    IRunView& m_view;
    CFLASH* m_flash = nullptr;
    std::atomic<bool> m_stopped{false};
    std::atomic<int> m_outcome{0};
};

} // namespace cli
