// Camera discovery over sysfs: one directory scan and a few small attribute files per device.
#include "serial/sysfs_ports.h"
#include "serial/device_text.h"
#include "serial/usb_id.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysfsports {
namespace {

constexpr char kTtyPrefix[] = "ttyACM";
constexpr size_t kTtyPrefixLength = sizeof(kTtyPrefix) - 1;
constexpr size_t kMaxAttribute = 256; // USB string descriptors are shorter

// Only ttyACM followed by digits: no other tty, and no name that could step out of a folder.
bool IsAcmName(const std::string& name) {
    if (name.size() <= kTtyPrefixLength || name.compare(0, kTtyPrefixLength, kTtyPrefix) != 0)
        return false;
    return std::all_of(name.begin() + kTtyPrefixLength, name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// Natural order: runs of digits compare by value.
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool digitB = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (!digitA || !digitB) {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
            continue;
        }
        size_t endA = i, endB = j;
        while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA])))
            ++endA;
        while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB])))
            ++endB;
        while (i + 1 < endA && a[i] == '0')
            ++i;
        while (j + 1 < endB && b[j] == '0')
            ++j;
        if (endA - i != endB - j) return endA - i < endB - j;
        const int order = a.compare(i, endA - i, b, j, endB - j);
        if (order != 0) return order < 0;
        i = endA;
        j = endB;
    }
    return a.size() - i < b.size() - j;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first line of a small regular file; "" when it is missing or anything else. Nothing else is
// opened: in a moved tree a FIFO would hang the search, and a device node is not ours to open.
std::string ReadAttribute(const std::string& path) {
    if (!IsRegularFile(path)) return "";
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat st {};
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[kMaxAttribute];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) text.assign(buffer, size_t(n));
    }
    close(fd);
    const size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Walks up from the tty's device to the USB device that carries the ids, staying inside the tree.
std::string FindUsbParent(const std::string& root, const std::string& ttyDir) {
    std::string dir = RealPath(ttyDir + "/device");
    const std::string inside = root == "/" ? root : root + "/";
    while (!dir.empty() && dir.compare(0, inside.size(), inside) == 0) {
        if (IsRegularFile(dir + "/idVendor") && IsRegularFile(dir + "/idProduct")) return dir;
        dir.resize(dir.find_last_of('/'));
    }
    return "";
}

std::vector<std::string> AcmNames(const std::string& classDir) {
    std::vector<std::string> names;
    DIR* dir = opendir(classDir.c_str());
    if (!dir) return names;
    while (const dirent* entry = readdir(dir))
        if (IsAcmName(entry->d_name)) names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool Contains(const std::string& text, const std::string& lowerPart) {
    return Lower(text).find(lowerPart) != std::string::npos;
}

std::string Printable(const std::string& text) {
    return text.empty() ? "-" : devicetext::Shown(text);
}

// The inode of a directory entry itself, 0 when it is not there.
unsigned long EntryInode(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_ino ? st.st_ino : 1;
}

// Which enumeration of the device this is: the class entry's inode (sysfs numbers its nodes anew
// for each device it adds) with the USB device number, which the bus hands out afresh each time a
// device is plugged in (a tree on a disk may give a freed inode number out again at once).
unsigned long PlugIdentity(unsigned long entryInode, unsigned long devnum) {
    const unsigned long id = entryInode * 0x9E3779B97F4A7C15ul ^ devnum;
    return id ? id : 1;
}

} // namespace

std::vector<SysfsPort> ListSysfsPorts(const std::string& sysfsRoot, const std::string& devDir) {
    std::vector<SysfsPort> ports;
    const std::string root = RealPath(sysfsRoot);
    if (root.empty()) return ports;
    const std::string classDir = root + "/class/tty";
    for (const std::string& name : AcmNames(classDir)) {
        const std::string entry = classDir + "/" + name;
        const unsigned long inode = EntryInode(entry);
        const std::string usb = FindUsbParent(root, entry);
        if (!inode || usb.empty()) continue;
        SysfsPort port;
        port.name = name;
        port.device = devDir + "/" + name;
        port.vid = ReadAttribute(usb + "/idVendor");
        port.pid = ReadAttribute(usb + "/idProduct");
        port.manufacturer = ReadAttribute(usb + "/manufacturer");
        port.product = ReadAttribute(usb + "/product");
        port.serial = ReadAttribute(usb + "/serial");
        port.usbPort = usb.substr(usb.find_last_of('/') + 1);
        port.usbDevnum = std::strtoul(ReadAttribute(usb + "/devnum").c_str(), nullptr, 10);
        port.entryId = PlugIdentity(inode, port.usbDevnum);
        // The node's inode alone: udev changes its group and mode after it appears, which is
        // no new plug.
        port.nodeId = EntryInode(port.device);
        // A device taken away while its attributes were read is half read: it is not listed.
        if (EntryInode(entry) != inode) continue;
        ports.push_back(port);
    }
    std::sort(ports.begin(), ports.end(),
              [](const SysfsPort& a, const SysfsPort& b) { return NaturalLess(a.name, b.name); });
    return ports;
}

namespace {

int MatchesItem(const SysfsPort& port, const std::string& pattern) {
    std::string vid, pid;
    if (usbid::Parse(pattern, &vid, &pid))
        return Lower(vid) == Lower(port.vid) && Lower(pid) == Lower(port.pid) ? 1 : 0;
    const std::string part = Lower(pattern);
    return Contains(port.product, part) || Contains(port.manufacturer, part) ? 1 : 0;
}

} // namespace

int MatchesPort(const SysfsPort& port, const std::string& pattern) {
    size_t begin = 0;
    for (;;) {
        const size_t end = pattern.find(',', begin);
        const std::string item =
            pattern.substr(begin, end == std::string::npos ? end : end - begin);
        if (!item.empty() && MatchesItem(port, item)) return 1;
        if (end == std::string::npos) return 0;
        begin = end + 1;
    }
}

std::string FormatPort(const SysfsPort& port) {
    return port.device + "  " + Printable(port.vid) + ":" + Printable(port.pid) + "  " +
           Printable(port.product) + "  serial " + Printable(port.serial);
}

std::string RootOrDefault(const char* value, const char* fallback) {
    return value && *value ? std::string(value) : std::string(fallback);
}

} // namespace sysfsports
