#include "frontend/port_open.h"

namespace frontend {

// The page's port is the one the person chose in the browser; nobody else's holders can be seen.
int OpenPort(CFLASH& flash, const std::string& port, std::string* why) {
    return flash.OpenLinkDevice(port.c_str()) ? 1 : OpenFailure(flash, why);
}

} // namespace frontend
