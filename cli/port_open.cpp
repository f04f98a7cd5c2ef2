/*
 * Turns the system error a session recorded into a user's words and into kPortBusy or 0.
 */
#include "cli/port_open.h"

#include "cli/os.h"

namespace cli {

std::string PortError(const CFLASH& flash) {
    return SystemErrorText(flash.Ending().sysError);
}

int OpenFailure(const CFLASH& flash, std::string* why) {
    *why = PortError(flash);
    return IsBusyError(flash.Ending().sysError) ? kPortBusy : 0;
}

} // namespace cli
