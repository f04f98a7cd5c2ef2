// Finding cameras on Linux: the USB CDC-ACM serial devices that sysfs lists, with the ids and
// strings of their USB parents. Reads sysfs only; it never opens a device node.
#pragma once

#include <string>
#include <vector>

namespace sysfsports {

// Where the trees are by default; the caller may take others from the environment (tests).
constexpr char kDefaultSysfsRoot[] = "/sys";
constexpr char kDefaultDevDir[] = "/dev";
constexpr char kSysfsRootVariable[] = "KESTRIX_SYSFS_ROOT";
constexpr char kDevDirVariable[] = "KESTRIX_DEV_DIR";

struct SysfsPort {
    std::string device; // the node in the device folder, e.g. /dev/ttyACM0
    std::string name;   // ttyACM0
    std::string vid, pid;
    std::string manufacturer, product, serial; // empty when the device has none
    // Which plug this is: the class entry's inode with the USB device number, and the inode of
    // the device node (0 when it is not there yet). A camera pulled out and plugged back between
    // two looks gets new ones; udev setting the node's group and mode changes neither.
    unsigned long entryId = 0, nodeId = 0;
    // The USB device's place on the bus, its sysfs name: "1-1.4.2" (bus 1, port 1, hub ports 4, 2).
    std::string usbPort;
    // The number the bus gave the device for this plug (its devnum); 0 when not known.
    unsigned long usbDevnum = 0;
};

// The ttyACM devices under `sysfsRoot`/class/tty that have a USB parent, with their nodes named
// under `devDir`, sorted by name in natural order (ttyACM2 before ttyACM10). A ttyACM without a
// USB device above it is left out: it is no camera.
std::vector<SysfsPort> ListSysfsPorts(const std::string& sysfsRoot, const std::string& devDir);

// `--match`: a comma list, any item of which may match. "VVVV:PPPP" (hexadecimal, any case)
// compares the USB ids; any other text is looked for, without regard to case, in the product and
// manufacturer strings. 1 matches, 0 not.
int MatchesPort(const SysfsPort& port, const std::string& pattern);

// One `--list` line, without its newline: device, USB ids, product, serial. Control characters
// from the device's strings are shown as '?', so that a device cannot drive the terminal.
std::string FormatPort(const SysfsPort& port);

// The root from `value` (an environment variable's, or null), else `fallback`.
std::string RootOrDefault(const char* value, const char* fallback);

} // namespace sysfsports
