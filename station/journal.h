// The systemd journal, for a station run as a service: each record as an entry with its priority
// and fields, so that `journalctl -u kestrix-station KESTRIX_RESULT=failed` answers. A priority
// prefix on a plain line would be no field.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "station/station_log.h"

namespace station {

// syslog's priorities, as the journal takes them.
enum JournalPriority : int {
    kJournalError = 3,
    kJournalWarning = 4,
    kJournalNotice = 5,
    kJournalInfo = 6,
    kJournalDebug = 7,
};

struct JournalField {
    std::string name; // KESTRIX_...
    std::string value;
};

struct JournalEntry {
    int priority = kJournalInfo;
    std::string message;
    std::vector<JournalField> fields;
};

class IJournal {
  public:
    virtual ~IJournal() = default;
    // 1 the journal has the entry; 0 it could not be sent (the caller then prints the line).
    virtual int Send(const JournalEntry& entry) = 0;
};

// 1 when `journalStream` (JOURNAL_STREAM's "DEVICE:INODE", as systemd sets it for a service's
// output) names the file that `fd` is: the service's standard error is the journal.
int IsJournalStream(const char* journalStream, int fd);

// An update's entry: `message` as the text log's line; an update a notice, a stop a warning, a
// failure an error. KESTRIX_RESULT is "updated", "stopped" or "failed".
JournalEntry RecordEntry(const UpdateRecord& record, const std::string& message);
// One of the station's own events (KESTRIX_EVENT) with `message` and `fields` beside the
// station's name and the tool's version.
JournalEntry EventEntry(int priority, const std::string& event, const std::string& message,
                        const std::string& station, const std::string& toolVersion,
                        std::vector<JournalField> fields = {});

// The system's journal when standard error is its stream and this build has it (libsystemd on
// Linux); else null, and lines are printed as ever.
std::unique_ptr<IJournal> OpenJournal();

} // namespace station

namespace station {

// The service manager (systemd's Type=notify): the station says when it is ready, what it has
// done, and that its main loop still runs (the watchdog).
class IServiceManager {
  public:
    virtual ~IServiceManager() = default;
    // Once the first look at the ports is done.
    virtual void Ready(const std::string& status) = 0;
    virtual void Status(const std::string& status) = 0;
    // From the waiting loop, as often as it likes: a watchdog ping when one is due.
    virtual void Alive(int64_t nowMs) = 0;
    // When the next ping is due (INT64_MAX: no watchdog), for the loop's wait.
    virtual int64_t PingDueMs() const = 0;
    virtual void Stopping() = 0;
};

// The manager that started us (NOTIFY_SOCKET), when this build can talk to it; else null.
std::unique_ptr<IServiceManager> OpenServiceManager();

} // namespace station
