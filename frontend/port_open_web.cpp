#include "frontend/port_open.h"

namespace frontend {

// The page's port is the one the person chose in the browser; nobody else's holders can be seen.
PortOpen OpenPort(CFLASH& flash, const std::string& port, std::string* why) {
    return flash.OpenLinkDevice(port.c_str()) ? PortOpen::Opened : OpenFailure(flash, why);
}

} // namespace frontend
