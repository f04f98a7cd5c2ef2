// Who else has a serial device open. An exclusive open keeps out only those who come later, so a
// reader that was there first (cat, a modem manager's probe) would take the camera's answers.
// Best effort: the descriptors of another user's processes cannot be seen without privileges.
#pragma once

#include <string>

namespace portholders {

struct Holder {
    int pid = 0;
    std::string program; // its command name, as the system shows it
};

// Looks through `procRoot` (normally /proc) for a process other than this one with `device` open.
// The far side of a pseudo-terminal (a process that holds its master too, like devsim) is the
// device itself, not a second reader. 1 with *found set, 0 when none is seen.
int FindOtherHolder(const std::string& device, const std::string& procRoot, Holder* found);

} // namespace portholders
