#include "frontend/port_open.h"

#include "platform/os.h"

namespace frontend {

std::string PortError(const CFLASH& flash) {
    return platform::SystemErrorText(flash.Ending().sysError);
}

int OpenFailure(const CFLASH& flash, std::string* why) {
    *why = PortError(flash);
    return platform::IsBusyError(flash.Ending().sysError) ? kPortBusy : 0;
}

} // namespace frontend
