#include "frontend/port_open.h"

#include "platform/os.h"
#include "serial/com_name.h"

namespace frontend {

int OpenPort(CFLASH& flash, const std::string& port, std::string* why) {
    if (const int n = ComPortNumber(port)) return flash.OpenLink(n) ? 1 : OpenFailure(flash, why);
    return flash.OpenLinkDevice(platform::ToPath(port).c_str()) ? 1 : OpenFailure(flash, why);
}

} // namespace frontend
