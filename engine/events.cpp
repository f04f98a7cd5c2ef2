/*
 * Flattens each typed event into code and value pairs, written to an array of two that the caller
 * provides.
 */
#include "engine/events.h"

namespace flash {

int StatusesOf(const VersionEvent& event, StatusNote out[2]) {
    out[0] = {kStatusVersion, event.version};
    if (event.databaseKnown) return 1;
    out[1] = {kStatusFileError, 0};
    return 2;
}

int StatusesOf(const ProgressEvent& event, StatusNote out[2]) {
    out[0] = {kStatusProgress, event.value};
    return 1;
}

int StatusesOf(const EndEvent& event, StatusNote out[2]) {
    out[0] = {event.status, event.value};
    // A failure during the handshake stays a single status.
    if (event.Succeeded() || !event.inTransfer) return 1;
    out[1] = {kStatusFailed, 0};
    return 2;
}

} // namespace flash
