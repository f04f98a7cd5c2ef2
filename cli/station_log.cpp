/*
 * Formats update records as JSON objects and appends lines to a log file that stays open between
 * writes. Open first ends a line left unfinished in the file, and WriteLine flushes each line
 * before it reports success. The first failure is latched with its text in m_error, and later
 * writes then return 0 untried.
 */
#include "cli/station_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "cli/run.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace cli {

namespace {

// The reentrant calls fill our own tm instead of a shared static one; Windows takes the two
// arguments in the opposite order.
std::tm Broken(int64_t unixTime, bool utc) {
    const std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm out{};
#ifdef _WIN32
    if (utc)
        gmtime_s(&out, &t);
    else
        localtime_s(&out, &t);
#else
    if (utc)
        gmtime_r(&t, &out);
    else
        localtime_r(&t, &out);
#endif
    return out;
}

#ifndef _WIN32
// 1 when the regular file at `path` is not empty and its last byte is no newline.
int EndsMidLine(const std::string& path) {
    // O_NONBLOCK keeps this open from hanging on a FIFO that has no writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    struct stat st {};
    char last = '\n';
    // An empty or special file, or a failed read, leaves the newline in last and so counts as not
    // mid-line.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        pread(fd, &last, 1, st.st_size - 1) != 1)
        last = '\n';
    close(fd);
    return last != '\n';
}
#endif

} // namespace

std::string LocalTimestamp(int64_t unixTime) {
    const std::tm local = Broken(unixTime, false);
    char text[48];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

std::string UtcTimestamp(int64_t unixTime) {
    const std::tm utc = Broken(unixTime, true);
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

// An empty device version becomes null rather than an empty string; 2.5 seconds are written as
// 2.500.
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
           ",\"result\":" + JsonString(r.result) + ",\"seconds\":" + seconds + "}";
}

CStationLog::~CStationLog() {
    if (m_file) std::fclose(m_file);
}

int CStationLog::Fail(const std::string& what, int error) {
    m_failed = 1;
    m_error = what + " " + m_path + ": " + ErrnoText(error);
    return 0;
}

int CStationLog::Open(const std::string& path, bool json) {
    m_path = path;
    m_json = json;
#ifdef _WIN32
    m_file = _wfopen(ToPath(path).c_str(), L"ab");
    const bool midLine = false;
#else
    // Not blocking on a FIFO that nobody reads, and no log on a terminal's controlling side.
    const int fd =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) return Fail("cannot open the log", errno);
    const int flags = fcntl(fd, F_GETFL);
    // Non-blocking mode was for the open alone: from here a full pipe makes a write wait, not
    // fail.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    m_file = fdopen(fd, "a");
    if (!m_file) {
        // Saved first, since close may overwrite errno.
        const int why = errno;
        close(fd);
        return Fail("cannot open the log", why);
    }
    const bool midLine = EndsMidLine(path) != 0;
#endif
    if (!m_file) return Fail("cannot open the log", errno);
    // Without this newline the first new record would join the unfinished line.
    if (midLine && !WriteLine("")) return 0;
    return 1;
}

int CStationLog::WriteLine(const std::string& line) {
    if (!m_file || m_failed) return 0;
    const std::string text = line + "\n";
    // Cleared so that a stale errno is not reported for this write; if none is set, EIO stands in.
    errno = 0;
    const size_t n = std::fwrite(text.data(), 1, text.size(), m_file);
    if (n != text.size() || std::fflush(m_file) != 0) {
        const int why = errno ? errno : EIO;
        std::clearerr(m_file);
        return Fail("cannot write the log", why);
    }
    return 1;
}

} // namespace cli
