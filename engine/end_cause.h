// Why an update ended, as data: recorded by the step that ended it, where the cause is known, and
// read by a front end once the worker has ended. The words for a person are the front end's.
#pragma once

#include <cstdint>

namespace flash {

// Where the update was when it ended.
enum class EndStep : int {
    None = 0,
    Open,  // opening the port
    Query, // the version query and its listening
    Start, // the start command and its reply
    Block, // a data packet and its reply (block, blocks)
    Eot,   // the end of the transfer and its reply
};

enum class EndReason : int {
    None = 0,          // no update has ended yet
    Done,              // every block taken; the last one or the end confirmed
    OpenFailed,        // the port did not open (sysError)
    WriteFailed,       // a write failed (sysError; 0: the device took nothing in time)
    HungUp,            // the device hung up or went away
    NoReply,           // nothing came within `seconds`
    Unexpected,        // `byte` came where it means nothing (or no ACK followed it after EOT)
    Refused,           // CAN, or NAK to the start command (`byte`)
    NakLimit,          // the same packet NAKed `count` times in a row
    ImageUnreadable,   // the image could not be opened, measured or read (sysError where known)
    ImageTooLarge,     // the image is larger than the capacity code allows (capacity, limit, size)
    Cancelled,         // the user stopped the update
    VersionUnanswered, // the version query went unanswered where a reply was required
    Unconfirmed,       // every block sent, but the device acknowledged neither the last one nor EOT
    VersionDamaged,    // a version reply began but never came whole and valid
    Echoed,            // the port gave back the version query itself: no camera answered
    VersionLate,       // a version reply came after the start command had gone out
};

struct EndCause {
    EndReason reason = EndReason::None;
    EndStep step = EndStep::None;
    int32_t block = 0;  // the block of the step Block, 1-based; 0 none
    int32_t blocks = 0; // the image's block count, once known
    int byte = -1;      // the byte that came; -1 none
    int seconds = 0;    // the time that ran out
    int count = 0;      // NAKs in a row
    int sysError = 0;   // errno or GetLastError where the system said why; 0 none
    int capacityCode = -1;
    uint32_t capacityLimit = 0;
    uint64_t imageSize = 0;
    // The version that the reply which ended the handshake gave (major * 256 + minor): a camera
    // too small for the image says no version status before it; -1 none.
    int32_t deviceVersion = -1;
    // The device, still taking the image, was told that the transfer is over (CAN CAN).
    bool aborted = false;
};

} // namespace flash
