#include "frontend/port_open.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os.h"
#include "serial/device_text.h"
#include "serial/port_holders.h"

namespace frontend {

namespace {
constexpr char kProcRoot[] = "/proc";
}

// What a user does about a port that is not theirs to open.
std::string PermissionFix() {
    const passwd* user = getpwuid(geteuid());
    const std::string name = user && user->pw_name ? user->pw_name : "$USER";
    return " (the port belongs to the dialout group: sudo usermod -aG dialout " + name +
           ", then log in again; or install the kestrix-update package, whose udev rule opens "
           "the camera to the user at the machine)";
}

PortOpen OpenPort(CFLASH& flash, const std::string& port, std::string* why) {
    if (!flash.OpenLinkDevice(platform::ToPath(port).c_str())) {
        const PortOpen failed = OpenFailure(flash, why);
        const int error = flash.Ending().sysError;
        if (error == EACCES || error == EPERM) *why += PermissionFix();
        return failed;
    }
    // Our exclusive open keeps out those who come later; one who came first would take the
    // camera's answers, so it is looked for before the first byte goes out.
    portholders::Holder holder;
    if (portholders::FindOtherHolder(port, kProcRoot, &holder)) {
        flash.CloseLink();
        *why = "busy: " + devicetext::Shown(holder.program) + " (pid " +
               std::to_string(holder.pid) + ") has the port open";
        return PortOpen::Busy;
    }
    return PortOpen::Opened;
}

} // namespace frontend
