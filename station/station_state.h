// What a station keeps across its restarts in its state file (--state FILE): the plugs it has
// updated that may still be plugged in, so that a restart (of the service, or of the machine)
// updates none of them again, and its counts of the day, the week and all its time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace station {

// One plug of one camera that the station updated. The bus gives a device a new number at each
// plug, so a camera pulled out and plugged in again is another plug.
struct PlugMark {
    std::string usbPort;      // its place on the bus, "1-1.4.2"
    unsigned long devnum = 0; // the bus's number for the plug
    std::string serial;
    std::string imageSha256; // the image it got: with another image it is not done
    int64_t unixTime = 0;    // when its update ended
    bool seen = false;       // listed by a look since the state was read (not kept in the file)
};

struct Tally {
    int updated = 0, failed = 0;
};

struct StationState {
    std::vector<PlugMark> plugs; // the oldest first
    std::string since;           // the first day counted, "2027-01-04"; "" nothing counted yet
    Tally all;
    std::string day, week; // the day ("2027-01-04") and ISO week ("2027-W01") of today, thisWeek
    Tally today, thisWeek;
};

// The plugs remembered: at most this many, the oldest forgotten first.
constexpr size_t kMaxPlugMarks = 256;
// A state file longer than this is no state of ours.
constexpr size_t kMaxStateBytes = 256 * 1024;

// The local calendar's day and ISO week of `unixTime`: "2027-01-04", "2027-W01".
std::string DayOf(int64_t unixTime);
std::string WeekOf(int64_t unixTime);

// An update's end counted at `unixTime`: a new day or week counts from 0.
void CountEnd(StationState& state, bool updated, int64_t unixTime);
// The day's and the week's counts as of `unixTime`: those of a day or week gone by are 0.
Tally TodayOf(const StationState& state, int64_t unixTime);
Tally ThisWeekOf(const StationState& state, int64_t unixTime);

// The plug remembered as `mark` describes it (serial, place, number and image), or null.
PlugMark* FindPlug(StationState& state, const PlugMark& mark);
// Remembers `mark` (once), forgetting the oldest beyond kMaxPlugMarks.
void AddPlug(StationState& state, const PlugMark& mark);
// Forgets the plug that `mark` describes; true when there was one.
bool ForgetPlug(StationState& state, const PlugMark& mark);

// The state as its file holds it, a line per item.
std::string StateAsText(const StationState& state);
// 1 when `text` is a station's state, read into `state`: lines that cannot be read are left out
// and counted in `damaged`. 0 when it is not one at all (another program's file, or garbage).
int StateFromText(const std::string& text, StationState* state, int* damaged);

// The state file: read when the station starts, written whole after each change.
class CStateFile {
  public:
    // Reads `path`. What the station has to say about it comes back in `said` ("" nothing): a
    // file that is not a station's state is set aside (renamed, with ".damaged" added) and made
    // anew; one that is not a regular file, or cannot be read, keeps the state in memory only.
    void Open(const std::string& path, std::string* said);
    // Whether there is a file to keep the state in.
    bool IsOpen() const { return !m_path.empty(); }
    StationState& State() { return m_state; }
    const StationState& State() const { return m_state; }
    // Writes the state when it has changed since it was last written (`changed`). "" written, or
    // nothing to write; else the failure's words, once until a write works again.
    std::string Save(bool changed);

  private:
    std::string m_path;
    StationState m_state;
    bool m_dirty = false;
    bool m_failing = false;
};

} // namespace station
