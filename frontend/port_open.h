// Opening a camera's port for its session, with a user's words for why it did not open.
#pragma once

#include <string>

#include "engine/flash.h"

namespace frontend {

// Why the session's port did not open, in a user's words.
std::string PortError(const CFLASH& flash);

// Opens the camera's port for `flash`. 1; or, with `why` in a user's words, kPortBusy when another
// program has it ("busy: PROGRAM (pid N) has the port open" when it can be named), 0 for any
// other failure (no such node, no access, not a serial port). One implementation per system.
constexpr int kPortBusy = -1;
// Another program of ours (another station) has taken the port's lock file (CPortLock).
constexpr int kPortLocked = -2;
int OpenPort(CFLASH& flash, const std::string& port, std::string* why);

// After a failed open, from the session's record of it: kPortBusy when another program holds the
// port, else 0; `why` in a user's words.
int OpenFailure(const CFLASH& flash, std::string* why);

} // namespace frontend
