/*
 * Turns an update record or a station event into a journal entry held in memory; sending it is
 * left to an IJournal. Both builders pass values through the same rule, that an empty one gives no
 * field, so a query for a field finds only entries that have a value for it.
 */
#include "station/journal.h"

#include <cstdio>

namespace station {

namespace {

void Add(std::vector<JournalField>& fields, const char* name, const std::string& value) {
    if (!value.empty()) fields.push_back({name, value});
}

} // namespace

JournalEntry RecordEntry(const UpdateRecord& r, const std::string& message) {
    JournalEntry entry;
    entry.message = message;
    const bool updated = r.resultCode == 0;
    const bool stopped = r.resultCode > 128; // 128 + the stop signal
    // The exit code picks the level: 0 gives a notice, 130 (128 + signal 2) a warning, 1 an error.
    // 128 itself is still an error, as the test is strict.
    entry.priority = updated ? kJournalNotice : stopped ? kJournalWarning : kJournalError;
    auto& f = entry.fields;
    Add(f, "KESTRIX_EVENT", "update");
    Add(f, "KESTRIX_RESULT", updated ? "updated" : stopped ? "stopped" : "failed");
    Add(f, "KESTRIX_RESULT_CODE", std::to_string(r.resultCode));
    Add(f, "KESTRIX_RESULT_TEXT", r.result);
    Add(f, "KESTRIX_CAUSE", r.cause);
    Add(f, "KESTRIX_DEVICE", r.device);
    Add(f, "KESTRIX_USB_ID", r.usbId);
    Add(f, "KESTRIX_PORT_PATH", r.usbPort);
    Add(f, "KESTRIX_SERIAL", r.serial);
    Add(f, "KESTRIX_DEVICE_VERSION", r.deviceVersion);
    // A number's text is never empty, so a version or size of zero is sent as "0" and not left
    // out.
    Add(f, "KESTRIX_IMAGE_DATABASE_VERSION", std::to_string(r.databaseVersion));
    Add(f, "KESTRIX_IMAGE_SIZE", std::to_string(r.imageSize));
    Add(f, "KESTRIX_IMAGE_SHA256", r.imageSha256);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
    Add(f, "KESTRIX_SECONDS", seconds);
    Add(f, "KESTRIX_START", UtcMillisTimestamp(r.startUnixMs));
    Add(f, "KESTRIX_END", UtcMillisTimestamp(r.endUnixMs));
    Add(f, "KESTRIX_STATION", r.station);
    Add(f, "KESTRIX_TOOL_VERSION", r.toolVersion);
    return entry;
}

JournalEntry EventEntry(int priority, const std::string& event, const std::string& message,
                        const std::string& station, const std::string& toolVersion,
                        std::vector<JournalField> fields) {
    JournalEntry entry;
    entry.priority = priority;
    entry.message = message;
    Add(entry.fields, "KESTRIX_EVENT", event);
    Add(entry.fields, "KESTRIX_STATION", station);
    Add(entry.fields, "KESTRIX_TOOL_VERSION", toolVersion);
    // `fields` is this function's own copy, so its strings can be moved out; empty values are
    // dropped as in Add.
    for (JournalField& field : fields)
        if (!field.value.empty()) entry.fields.push_back(std::move(field));
    return entry;
}

} // namespace station
