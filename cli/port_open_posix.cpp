#include "cli/port_open.h"

#include "cli/os.h"
#include "serial/device_text.h"
#include "serial/port_holders.h"

namespace cli {

namespace {
constexpr char kProcRoot[] = "/proc";
}

int OpenPort(CFLASH& flash, const std::string& port, std::string* why) {
    if (!flash.OpenLinkDevice(ToPath(port).c_str())) return OpenFailure(flash, why);
    // Our exclusive open keeps out those who come later; one who came first would take the
    // camera's answers, so it is looked for before the first byte goes out.
    portholders::Holder holder;
    if (portholders::FindOtherHolder(port, kProcRoot, &holder)) {
        flash.CloseLink();
        *why = "busy: " + devicetext::Shown(holder.program) + " (pid " +
               std::to_string(holder.pid) + ") has the port open";
        return kPortBusy;
    }
    return 1;
}

} // namespace cli
