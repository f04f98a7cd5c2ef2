// What an update session tells the door that runs it, as typed events: the camera's version
// (with the database version of the image being sent), progress, and the end with its cause.
// Each is one synchronous call on the worker thread, in that order: the worker waits until the
// door has handled it.
#pragma once

#include <cstdint>

#include "engine/end_cause.h"
#include "engine/status.h"

namespace flash {

// The camera answered the version query, and the image fits it: the update goes on.
struct VersionEvent {
    unsigned version = 0; // major * 256 + minor
    // The database version in the header of the image being sent; not known for an image too
    // short to have one (0 then), which a door shows as a file read error while the update goes on.
    bool databaseKnown = false;
    uint32_t databaseVersion = 0;
};

// A data packet went out at one of the hundred progress points of the image.
struct ProgressEvent {
    unsigned value = 0; // the progress step: packets sent / the step (it can pass 100)
    int32_t blocksSent = 0;
    int32_t blockCount = 0;
};

// The update is over and the session's port is closed: the last event of every update.
struct EndEvent {
    int status = kStatusLinkError; // kStatusDone, or the failure's status (4, 5, 7, 10)
    unsigned value = 0;            // the status's value: 100 when done, else where it ended
    // The failure came after the handshake, during the transfer.
    bool inTransfer = false;
    EndCause cause;
    bool Succeeded() const { return status == kStatusDone; }
};

class IEvents {
  public:
    virtual void OnVersion(const VersionEvent& event) = 0;
    virtual void OnProgress(const ProgressEvent& event) = 0;
    virtual void OnEnd(const EndEvent& event) = 0;

  protected:
    ~IEvents() = default;
};

// ---- the status numbers, where they are an interface (the window's message, --events) ----

struct StatusNote {
    int code = 0;
    unsigned value = 0;
};

// The statuses that an event stands for, in order: version 9 (then 5 when the image's database
// version is not known); progress 2; the end 3, or the failure's status followed by 1 when the
// transfer had begun. Returns how many it wrote (at most 2).
int StatusesOf(const VersionEvent& event, StatusNote out[2]);
int StatusesOf(const ProgressEvent& event, StatusNote out[2]);
int StatusesOf(const EndEvent& event, StatusNote out[2]);

} // namespace flash
