// Opening a camera's port for its session, with a user's words for why it did not open. The core's
// own: a door opens a port through CCameraUpdate.
#pragma once

#include <string>

#include "engine/flash.h"

namespace frontend {

enum class PortOpen : int {
    Opened,
    Failed, // no such node, no access, not a serial port
    Busy, // another program has it ("busy: PROGRAM (pid N) has the port open" when it can be named)
};

// Opens the camera's port for `flash`, `why` in a user's words when it did not open. One
// implementation per system.
PortOpen OpenPort(CFLASH& flash, const std::string& port, std::string* why);

// After a failed open, from the session's record of it: Busy when another program holds the
// port, else Failed; `why` in a user's words.
PortOpen OpenFailure(const CFLASH& flash, std::string* why);

} // namespace frontend
