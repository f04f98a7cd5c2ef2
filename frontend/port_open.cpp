#include "frontend/port_open.h"

#include "platform/os.h"

namespace frontend {

PortOpen OpenFailure(const CFLASH& flash, std::string* why) {
    *why = platform::SystemErrorText(flash.Ending().sysError);
    return platform::IsBusyError(flash.Ending().sysError) ? PortOpen::Busy : PortOpen::Failed;
}

} // namespace frontend
