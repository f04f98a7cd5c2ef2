// The journal through libsystemd's own client (Linux builds).
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "station/journal.h"

namespace station {

namespace {

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

class CSystemdJournal final : public IJournal {
  public:
    int Send(const JournalEntry& entry) override {
        // Each string becomes one whole NAME=value field. The three standard ones come first, then
        // the entry's own.
        std::vector<std::string> items = {"MESSAGE=" + entry.message,
                                          "PRIORITY=" + std::to_string(entry.priority),
                                          "SYSLOG_IDENTIFIER=kestrix-update"};
        for (const JournalField& field : entry.fields)
            items.push_back(field.name + "=" + field.value);
        // The iovecs point into the strings of `items`, so that vector must be complete before
        // this loop and outlive the send; a later push_back could move the strings.
        std::vector<iovec> parts;
        for (std::string& item : items)
            parts.push_back({&item[0], item.size()});
        // The client returns a negative errno on failure, which becomes the 0 that makes the
        // caller print the line.
        return sd_journal_sendv(parts.data(), int(parts.size())) >= 0 ? 1 : 0;
    }
};

// sd_notify's messages; the watchdog pinged at a quarter of its interval, so that a loaded
// machine's late wake-up does not count as a hang.
class CSystemdManager final : public IServiceManager {
  public:
    // The interval arrives in microseconds. Anything under 1000 becomes 0 here, which means no
    // watchdog.
    explicit CSystemdManager(uint64_t watchdogUsec) : m_watchdogMs(int64_t(watchdogUsec / 1000)) {}
    void Ready(const std::string& status) override {
        sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
    }
    void Status(const std::string& status) override {
        // Repeats are dropped, so a loop may report its state on each turn. Ready does not store
        // its text, so the same text passed here afterwards is sent once more.
        if (status == m_status) return;
        m_status = status;
        sd_notify(0, ("STATUS=" + status).c_str());
    }
    void Alive(int64_t nowMs) override {
        // With a 30 s watchdog, m_watchdogMs is 30000 and a ping goes out once 7500 ms have passed
        // since the last; calls before that return at once.
        if (m_watchdogMs <= 0 || nowMs - m_pingedMs < m_watchdogMs / 4) return;
        m_pingedMs = nowMs;
        sd_notify(0, "WATCHDOG=1");
    }
    int64_t PingDueMs() const override {
        // The same quarter as in Alive: a loop that wakes at this time finds the ping due, neither
        // early nor late.
        return m_watchdogMs > 0 ? m_pingedMs + m_watchdogMs / 4 : INT64_MAX;
    }
    void Stopping() override { sd_notify(0, "STOPPING=1"); }

  private:
    const int64_t m_watchdogMs;
    int64_t m_pingedMs = 0;
    std::string m_status;
};

} // namespace

std::unique_ptr<IServiceManager> OpenServiceManager() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) return nullptr;
    uint64_t watchdogUsec = 0;
    // Zero means that no watchdog is asked of this process and a negative value is an error; both
    // run without pings, while the other messages still go out.
    if (sd_watchdog_enabled(0, &watchdogUsec) <= 0) watchdogUsec = 0;
    return std::make_unique<CSystemdManager>(watchdogUsec);
}

int IsJournalStream(const char* journalStream, int fd) {
    if (!journalStream || !*journalStream) return 0;
    char* end = nullptr;
    const unsigned long long device = std::strtoull(journalStream, &end, 10);
    if (!end || *end != ':') return 0;
    const char* inodeText = end + 1;
    const unsigned long long inode = std::strtoull(inodeText, &end, 10);
    // Refuses "8:" with no inode and "8:123x" with text after it; only a complete pair is compared
    // with the open file.
    if (end == inodeText || *end != '\0') return 0;
    struct stat st {};
    if (fstat(fd, &st) != 0) return 0;
    return static_cast<unsigned long long>(st.st_dev) == device &&
                   static_cast<unsigned long long>(st.st_ino) == inode
               ? 1
               : 0;
}

std::unique_ptr<IJournal> OpenJournal() {
    if (!IsJournalStream(std::getenv("JOURNAL_STREAM"), 2)) return nullptr;
    // Without journald the client drops entries in silence: then the lines are printed.
    if (access(kJournalSocket, F_OK) != 0) return nullptr;
    return std::make_unique<CSystemdJournal>();
}

} // namespace station
