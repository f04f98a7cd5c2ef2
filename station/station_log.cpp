/*
 * Formats update records and station events as JSON, and appends lines to a log file that may be
 * moved, cut short or fail. WriteLine checks the path, reopens it if needed, writes, and on
 * failure takes the partial line back out. A failure is remembered in m_failed and blocks further
 * writes until RetryAfterFailure clears it. Lines held back meanwhile wait in CLogBacklog, which
 * replays them through WriteLine.
 */
#include "station/station_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/os.h"

namespace station {

std::string LocalTimestamp(int64_t unixTime) {
    const std::tm local = platform::BrokenDownTime(unixTime, false);
    char text[48];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

std::string UtcTimestamp(int64_t unixTime) {
    const std::tm utc = platform::BrokenDownTime(unixTime, true);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string UtcMillisTimestamp(int64_t unixMs) {
    // Rounds down before 1970 too, so that the milliseconds stay within 0 to 999: -1 gives second
    // -1 and .999, where plain division would give second 0 and -1.
    const int64_t seconds = unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000;
    const std::tm utc = platform::BrokenDownTime(seconds, true);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", int(unixMs - seconds * 1000));
    return std::string(text) + millis;
}

namespace {
std::string OrNull(const std::string& text) {
    return text.empty() ? std::string("null") : JsonString(text);
}
} // namespace

std::string EventAsJson(const std::string& event, int64_t unixMs, const std::string& station,
                        const std::string& toolVersion, const std::vector<std::string>& fields) {
    std::string out =
        "{\"event\":" + JsonString(event) + ",\"time\":" + JsonString(UtcMillisTimestamp(unixMs)) +
        ",\"station\":" + JsonString(station) + ",\"tool_version\":" + JsonString(toolVersion);
    for (const std::string& field : fields)
        out += "," + field;
    return out + "}";
}

// An empty device version, cause or USB port becomes null; other empty texts stay "".
std::string RecordAsJson(const UpdateRecord& r) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
    return "{\"time\":" + JsonString(UtcTimestamp(r.unixTime)) +
           ",\"device\":" + JsonString(r.device) + ",\"usb_id\":" + JsonString(r.usbId) +
           ",\"serial\":" + JsonString(r.serial) + ",\"device_version\":" +
           (r.deviceVersion.empty() ? std::string("null") : JsonString(r.deviceVersion)) +
           ",\"image_database_version\":" + std::to_string(r.databaseVersion) +
           ",\"image_size\":" + std::to_string(r.imageSize) +
           ",\"image_sha256\":" + JsonString(r.imageSha256) +
           ",\"result_code\":" + std::to_string(r.resultCode) +
           ",\"result\":" + JsonString(r.result) + ",\"seconds\":" + seconds +
           ",\"cause\":" + OrNull(r.cause) +
           ",\"start\":" + JsonString(UtcMillisTimestamp(r.startUnixMs)) +
           ",\"end\":" + JsonString(UtcMillisTimestamp(r.endUnixMs)) +
           ",\"station\":" + JsonString(r.station) +
           ",\"tool_version\":" + JsonString(r.toolVersion) + ",\"usb_port\":" + OrNull(r.usbPort) +
           "}";
}

CStationLog::~CStationLog() {
    if (m_file) std::fclose(m_file);
}

// Returns 0 so that callers can pass the failure on directly. They hand in the error number saved
// before any cleanup could change errno.
int CStationLog::Fail(const std::string& what, int error) {
    m_failed = 1;
    m_error = what + " " + m_path + ": " + platform::ErrnoText(error);
    return 0;
}

int CStationLog::Open(const std::string& path, bool json) {
    m_path = path;
    m_json = json;
    return OpenAndEndLine();
}

int CStationLog::OpenAndEndLine() {
    bool midLine = false;
    if (!OpenFile(m_path, &midLine)) return 0;
    // An empty line writes just the newline that ends the unfinished one.
    if (midLine && !WriteLine("")) return 0;
    return 1;
}

int CStationLog::Reopen() {
    if (!m_file || m_failed) return 0;
    std::fclose(m_file);
    // Cleared before opening, so that a failed open does not leave a closed file to be closed
    // again by the destructor.
    m_file = nullptr;
    return OpenAndEndLine();
}

int CStationLog::RetryAfterFailure() {
    if (!m_failed) return 1;
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    const std::string first = m_error;
    // Must be cleared before opening, since WriteLine refuses while it is set; a new failure sets
    // it again through Fail.
    m_failed = 0;
    const int opened = OpenAndEndLine();
    m_error = first;
    return opened;
}

int CStationLog::WriteLine(const std::string& line) {
    if (!m_file || m_failed) return 0;
    if (PathMoved() && !Reopen()) return 0;
    const std::string text = line + "\n";
    // Measured after a possible reopen, so it belongs to the file now being written. If 40 bytes
    // of a line reach a file of 1000, it is cut from 1040 back to 1000; an unknown length (-1)
    // means no cut.
    const int64_t before = Length();
    // Cleared so that an older error is not reported for this write; if none is set, EIO stands
    // in.
    errno = 0;
    const size_t n = std::fwrite(text.data(), 1, text.size(), m_file);
    if (n != text.size() || std::fflush(m_file) != 0) {
        const int why = errno ? errno : EIO;
        std::clearerr(m_file);
        if (before >= 0) CutTo(before);
        return Fail("cannot write the log", why);
    }
    return 1;
}

// When full, the oldest lines stay and the new one is turned away.
bool CLogBacklog::Keep(const std::string& line) {
    if (m_lines.size() >= kMaxLines) {
        ++m_dropped;
        return false;
    }
    m_lines.push_back(line);
    return true;
}

bool CLogBacklog::WriteTo(CStationLog& log) {
    while (!m_lines.empty()) {
        if (!log.WriteLine(m_lines.front())) return false;
        // Removed only after its write succeeded, so a later call resumes at the line that failed.
        m_lines.pop_front();
        ++m_written;
    }
    return true;
}

} // namespace station
