// Camera discovery over sysfs, against fake trees laid out as the kernel lays out its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "serial/sysfs_ports.h"
#include "tests/unit/temp_dir.h"

namespace {

using sysfsports::SysfsPort;
using Strings = std::map<std::string, std::string>; // attribute file -> content

// Makes each parent in turn and then the folder itself: for /a/b/c it makes /a, /a/b and /a/b/c.
// The search starts at 1 to pass over the leading slash. Results are ignored because entries share
// parents, and a folder that is already there is no error.
void MakeDirs(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

// ASSERT_NE returns from the function it stands in, which therefore has to be void. The caller
// goes on after a failure, with the test marked as failed.
void WriteText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// NotUsb has a `device` link that leads to a platform device, while NoDevice lies in the same kind
// of folder but has no link at all.
enum class Parent { Usb, NotUsb, NoDevice };

struct TtyEntry {
    std::string name;
    Parent parent;
    Strings usb; // the USB device's attributes (with newlines, as the kernel writes them)
};

// A sysfs tree in a temporary folder: class/tty/<name> is a symlink into devices/, and each
// tty's `device` link points at its parent, the USB interface below the USB device.
class CFakeSysfs {
  public:
    // class/tty is made at once, so that a tree without entries is an empty one and not a missing
    // one.
    CFakeSysfs() : m_dir("kestrix-sysfs"), m_root(m_dir.Path()) { MakeDirs(m_root + "/class/tty"); }
    const std::string& Root() const { return m_root; }

    // Builds the real folders under devices/ first and then the links that lead to them, in the
    // kernel's layout: USB device, interface, tty, name.
    void Add(const TtyEntry& e) {
        // Each entry gets a number of its own, counted from 1, so no two share a USB device. The
        // first USB entry of a tree is therefore usb1/1-1, a path that a test below writes out.
        const std::string port = std::to_string(++m_ports);
        const std::string bus = "devices/pci0000:00/0000:00:14.0/usb1";
        std::string parentDir;
        if (e.parent == Parent::Usb) {
            const std::string usbDev = bus + "/1-" + port;
            MakeDirs(m_root + "/" + usbDev);
            for (const auto& [file, text] : e.usb)
                WriteText(m_root + "/" + usbDev + "/" + file, text);
            // The attributes lie in the device's folder, one level above this interface, so a
            // reader has to climb from the `device` link to find them.
            parentDir = usbDev + "/1-" + port + ":1.0";
        } else {
            parentDir = "devices/platform/serial" + port; // no USB device anywhere above
        }
        const std::string ttyDir = parentDir + "/tty/" + e.name;
        MakeDirs(m_root + "/" + ttyDir);
        if (e.parent != Parent::NoDevice) {
            // The target is relative to the folder that holds the link: from 1-1:1.0/tty/ttyACM0
            // two steps up lead to 1-1:1.0.
            EXPECT_EQ(symlink("../..", (m_root + "/" + ttyDir + "/device").c_str()), 0);
        }
        // Two steps up from class/tty lead to the tree's root, so the link stays inside the fake
        // tree wherever the temporary folder lies.
        EXPECT_EQ(symlink(("../../" + ttyDir).c_str(), (m_root + "/class/tty/" + e.name).c_str()),
                  0);
    }

  private:
    // Must stay declared before m_root, which is initialised from its path.
    testsupport::CTempDir m_dir;
    const std::string m_root;
    int m_ports = 0;
};

// The values end in a newline, and the tests expect them without it, so the reader has to strip
// it.
const Strings kCamera = {{"idVendor", "1209\n"},
                         {"idProduct", "0001\n"},
                         {"manufacturer", "Kestrix\n"},
                         {"product", "Dash Camera\n"},
                         {"serial", "KX-0042\n"}};
// The least that gets a device listed; with the product id missing as well it is left out.
const Strings kIdsOnly = {{"idVendor", "1209\n"}, {"idProduct", "0001\n"}};

// Keeps the order of the ports, so that comparing the names checks the sorting too.
std::vector<std::string> Names(const std::vector<SysfsPort>& ports) {
    std::vector<std::string> names;
    for (const SysfsPort& p : ports)
        names.push_back(p.name);
    return names;
}

// `name` becomes part of the test's name, for which googletest takes only letters, digits and
// underscores, and each only once in the suite.
struct ListCase {
    const char* name;
    std::vector<TtyEntry> entries;
    std::vector<std::string> expected; // in this order
};

class SysfsList : public ::testing::TestWithParam<ListCase> {};

TEST_P(SysfsList, FindsTheUsbAcmDevicesInNaturalOrder) {
    CFakeSysfs tree;
    for (const TtyEntry& e : GetParam().entries)
        tree.Add(e);
    EXPECT_EQ(Names(sysfsports::ListSysfsPorts(tree.Root(), "/dev")), GetParam().expected);
}

// Sorted as plain text, ttyACM10 would come before ttyACM2. In the row of other ttys, ttyUSB0,
// ttyACM and ttyACM0x all have a camera as their parent, so only their names can keep them out.
INSTANTIATE_TEST_SUITE_P(
    Trees, SysfsList,
    ::testing::Values(
        ListCase{"Empty", {}, {}},
        ListCase{"OneCamera", {{"ttyACM0", Parent::Usb, kCamera}}, {"ttyACM0"}},
        ListCase{"NaturalOrder",
                 {{"ttyACM10", Parent::Usb, kCamera},
                  {"ttyACM2", Parent::Usb, kCamera},
                  {"ttyACM1", Parent::Usb, kCamera}},
                 {"ttyACM1", "ttyACM2", "ttyACM10"}},
        ListCase{"ParentNotUsb",
                 {{"ttyACM0", Parent::NotUsb, {}}, {"ttyACM1", Parent::Usb, kCamera}},
                 {"ttyACM1"}},
        ListCase{"NoDeviceLink", {{"ttyACM3", Parent::NoDevice, {}}}, {}},
        ListCase{"OtherTtysIgnored",
                 {{"ttyUSB0", Parent::Usb, kCamera},
                  {"ttyS0", Parent::NotUsb, {}},
                  {"ttyACM", Parent::Usb, kCamera},
                  {"ttyACM0x", Parent::Usb, kCamera},
                  {"ttyACM4", Parent::Usb, kIdsOnly}},
                 {"ttyACM4"}},
        ListCase{"ProductIdMissing", {{"ttyACM0", Parent::Usb, {{"idVendor", "1209\n"}}}}, {}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

TEST(SysfsPorts, ReadsIdsAndStringsAndLeavesMissingOnesEmpty) {
    CFakeSysfs tree;
    tree.Add({"ttyACM0", Parent::Usb, kCamera});
    tree.Add({"ttyACM1", Parent::Usb, kIdsOnly});
    // The device folder is not made by this test: it is only put in front of the name, whether or
    // not a node is there.
    const std::vector<SysfsPort> ports = sysfsports::ListSysfsPorts(tree.Root(), "/tmp/devs");
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].device, "/tmp/devs/ttyACM0");
    EXPECT_EQ(ports[0].vid, "1209");
    EXPECT_EQ(ports[0].pid, "0001");
    EXPECT_EQ(ports[0].manufacturer, "Kestrix");
    EXPECT_EQ(ports[0].product, "Dash Camera");
    EXPECT_EQ(ports[0].serial, "KX-0042");
    EXPECT_EQ(ports[1].vid, "1209");
    EXPECT_EQ(ports[1].manufacturer, "");
    EXPECT_EQ(ports[1].product, "");
    EXPECT_EQ(ports[1].serial, "");
}

TEST(SysfsPorts, AnAttributeThatIsNoRegularFileReadsAsMissing) {
    CFakeSysfs tree;
    tree.Add({"ttyACM0", Parent::Usb, kIdsOnly});
    // The fake tree numbers its first entry 1, hence 1-1.
    const std::string usb = tree.Root() + "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    ASSERT_EQ(mkfifo((usb + "/product").c_str(), 0644), 0); // opening it blocking would hang
    ASSERT_EQ(mkdir((usb + "/serial").c_str(), 0755), 0);
    const std::vector<SysfsPort> ports = sysfsports::ListSysfsPorts(tree.Root(), "/dev");
    // A string that cannot be read leaves its field empty but does not take the camera off the
    // list.
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].product, "");
    EXPECT_EQ(ports[0].serial, "");
}

TEST(SysfsPorts, AMissingRootListsNothing) {
    EXPECT_TRUE(sysfsports::ListSysfsPorts("/nonexistent/kestrix-sysfs", "/dev").empty());
}

// A variable that is set but empty counts as not set.
TEST(SysfsPorts, TheRootComesFromTheVariableWhenItIsSet) {
    EXPECT_EQ(sysfsports::RootOrDefault(nullptr, "/sys"), "/sys");
    EXPECT_EQ(sysfsports::RootOrDefault("", "/sys"), "/sys");
    EXPECT_EQ(sysfsports::RootOrDefault("/tmp/fake", "/sys"), "/tmp/fake");
}

struct MatchCase {
    const char* pattern;
    int expected;
};

class SysfsMatch : public ::testing::TestWithParam<MatchCase> {};

// The product id has letters in it, so that the patterns can show that case does not matter for
// ids either.
TEST_P(SysfsMatch, ComparesIdsOrLooksForTheText) {
    SysfsPort port;
    port.vid = "1209";
    port.pid = "a0f1";
    port.manufacturer = "Kestrix";
    port.product = "Dash Camera";
    EXPECT_EQ(sysfsports::MatchesPort(port, GetParam().pattern), GetParam().expected)
        << GetParam().pattern;
}

// Two groups of four hex digits around a colon are compared as ids; anything else is looked for as
// text, without regard to case. So 1209:a0f, one digit short, does not match as the beginning of
// an id. In a list each item is judged by itself: mirror,dash matches through its second item.
INSTANTIATE_TEST_SUITE_P(Patterns, SysfsMatch,
                         ::testing::Values(MatchCase{"1209:a0f1", 1}, MatchCase{"1209:A0F1", 1},
                                           MatchCase{"1209:a0f2", 0}, MatchCase{"1208:a0f1", 0},
                                           MatchCase{"dash", 1}, MatchCase{"CAMERA", 1},
                                           MatchCase{"kestrix", 1}, MatchCase{"mirror", 0},
                                           // Not two four-digit hex ids: text, found nowhere.
                                           MatchCase{"1209:a0f", 0}, MatchCase{"x209:a0f1", 0},
                                           MatchCase{"Dash Camera:1", 0},
                                           // A list matches when any of its items does.
                                           MatchCase{"2341:0043,1209:a0f1", 1},
                                           MatchCase{"2341:0043,mirror", 0},
                                           MatchCase{"mirror,dash", 1}));

TEST(SysfsFormat, OneLineWithDeviceIdsProductAndSerial) {
    SysfsPort port;
    port.device = "/dev/ttyACM0";
    port.vid = "1209";
    port.pid = "0001";
    port.product = "Dash Camera";
    port.serial = "KX-0042";
    EXPECT_EQ(sysfsports::FormatPort(port), "/dev/ttyACM0  1209:0001  Dash Camera  serial KX-0042");
    port.product.clear();
    port.serial.clear();
    // A dash stands for each empty string, so the line keeps its columns.
    EXPECT_EQ(sysfsports::FormatPort(port), "/dev/ttyACM0  1209:0001  -  serial -");
}

TEST(SysfsFormat, ControlCharactersFromTheDeviceAreNotPrinted) {
    SysfsPort port;
    port.device = "/dev/ttyACM0";
    port.vid = "1209";
    port.pid = "0001";
    port.product = "Cam\x1b]2;owned\x07\r";
    port.serial = "\x7f";
    // Each control character becomes one question mark: the ESC, then the BEL and the carriage
    // return at the end, and the DEL in the serial. Without its ESC, the start of a terminal's
    // title sequence prints as plain text.
    EXPECT_EQ(sysfsports::FormatPort(port), "/dev/ttyACM0  1209:0001  Cam?]2;owned??  serial ?");
}

} // namespace
