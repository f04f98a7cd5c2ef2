#include "frontend/port_open.h"

#include "platform/os.h"
#include "serial/com_name.h"

namespace frontend {

PortOpen OpenPort(CFLASH& flash, const std::string& port, std::string* why) {
    const int n = ComPortNumber(port);
    const int opened = n ? flash.OpenLink(n) : flash.OpenLinkDevice(platform::ToPath(port).c_str());
    return opened ? PortOpen::Opened : OpenFailure(flash, why);
}

} // namespace frontend
