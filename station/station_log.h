// The station's log: its service record. Text lines for people (the default) or one JSON object
// per line for machines. A record that cannot be written is never lost in silence: the write
// says so, and the station stops taking cameras.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace station {

// One update as it is recorded.
struct UpdateRecord {
    int64_t unixTime = 0;                   // when it ended
    int64_t startUnixMs = 0, endUnixMs = 0; // its start and end, milliseconds since 1970 (UTC)
    std::string station, toolVersion;       // which station, which kestrix-update
    std::string usbPort;                    // "1-1.4.2"; "" when not known
    std::string cause;                      // why a failed update failed; "" none
    std::string device, usbId, serial;
    std::string deviceVersion; // "2.05"; "" when the camera never said
    uint32_t databaseVersion = 0;
    uint64_t imageSize = 0;
    std::string imageSha256;
    int resultCode = 0; // the exit status this update alone would give: 0 updated
    std::string result; // its text
    double seconds = 0;
};

// "2026-12-21 06:29:38 +0100", in local time with its offset.
std::string LocalTimestamp(int64_t unixTime);
// "2026-12-21T05:29:38Z".
std::string UtcTimestamp(int64_t unixTime);
// `text` as a JSON string, quotes included.
std::string JsonString(const std::string& text);
// "2026-12-21T05:29:38.123Z".
std::string UtcMillisTimestamp(int64_t unixMs);
std::string RecordAsJson(const UpdateRecord& record);
// The station's own events in the JSON log, told from the updates by their "event" field:
// "station_start", "station_stop", "log_failed". `fields` are more members, each already as
// `"name":value`.
std::string EventAsJson(const std::string& event, int64_t unixMs, const std::string& station,
                        const std::string& toolVersion, const std::vector<std::string>& fields);

class CStationLog {
  public:
    CStationLog() = default;
    ~CStationLog();
    CStationLog(const CStationLog&) = delete;
    CStationLog& operator=(const CStationLog&) = delete;

    // Opens `path` for appending; a last line left without its newline is ended first, so that
    // nothing is glued onto it. 1, or 0 with Error().
    int Open(const std::string& path, bool json);
    // Opened once; a log that failed since stays open, its writes failing.
    int IsOpen() const { return m_file != nullptr || m_failed; }
    bool Json() const { return m_json; }
    // One line, written to the system at once. 1, or 0 with Error() (a full disk, a short write);
    // a line cut short is taken back out of the file, so that it can be written whole later.
    // After a failure every later write fails too.
    // Before each line the path is looked at: a log renamed or removed under the station
    // (logrotate) is reopened at its path, so no record goes to the old file or is lost with it.
    int WriteLine(const std::string& line);
    // Closes the file and opens its path again (a hang-up asks for that). 1, or 0 with Error().
    int Reopen();
    // After a failure, once: the path opened anew, so that the failure itself can be recorded if
    // the log takes lines again (space freed). 1, or 0; Error() keeps the first failure's words.
    int RetryAfterFailure();
    int Failed() const { return m_failed; }
    const std::string& Error() const { return m_error; }

  private:
    int Fail(const std::string& what, int error);
    // Opens m_file for appending; `midLine` when the file's last line has no newline. 1, or
    // Fail's 0. One implementation per system: station_log_posix.cpp, station_log_win32.cpp.
    int OpenFile(const std::string& path, bool* midLine);
    // Whether the path no longer names the open file: another file is there, or none.
    bool PathMoved() const;
    // The open file's length, -1 unknown; and the file cut back to `length`, 1 or 0 (a FIFO:
    // then the next open ends the line that was cut short).
    int64_t Length() const;
    int CutTo(int64_t length);
    int OpenAndEndLine();

    FILE* m_file = nullptr;
    std::string m_path, m_error;
    bool m_json = false;
    int m_failed = 0;
};

// The lines kept for a log that cannot be written for now (the journal has the records
// meanwhile), in their order, up to a bound: beyond it they are only counted.
class CLogBacklog {
  public:
    static constexpr size_t kMaxLines = 10000;

    // False when the bound is reached: the line is then counted, not kept.
    bool Keep(const std::string& line);
    // The kept lines appended to `log` in order, each once; it stops at the first that fails,
    // which stays kept. True when none is left.
    bool WriteTo(CStationLog& log);
    size_t Kept() const { return m_lines.size(); }
    size_t Written() const { return m_written; }
    size_t Dropped() const { return m_dropped; }
    // Starts again from nothing, once the log has caught up.
    void Clear() { *this = CLogBacklog(); }

  private:
    std::deque<std::string> m_lines;
    size_t m_written = 0, m_dropped = 0;
};

} // namespace station
