// Device discovery over SetupAPI against devices registered in the prefix's registry, the probe
// on a pseudo-terminal mapped as a COM port, and the monitor loop with a device that goes away and
// comes back. The pseudo-terminal comes from scripts/fake-com.py, started from here.
#include "serial/setupapi_ports.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "tests/win/fake_com.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using discovery::kNameChars;
using discovery::kNameOk;
using discovery::kNoMoreDevices;
using discovery::kNoName;
using discovery::kNoSuchClass;

// Registers made-up serial devices in the registry, maps pseudo-terminals as COM ports, and checks
// what discovery lists, which port it picks and how its monitor loop reacts. A CRegisteredDevice
// supplies the registry entry and a CFakeCom the port behind it; tests remove either one
// separately to tell "listed" from "can be opened". The line rate left on a pseudo-terminal shows
// whether a probe touched it. The monitor tests pass RunMonitor hooks that write to a CMonitorLog,
// on which the test thread can wait. Fixtures that need ports skip when DosDevicesDir is empty.
const wchar_t kPortsClass[] = L"Ports";
const wchar_t kPortsClassGuid[] = L"{4D36E978-E325-11CE-BFC1-08002BE10318}";
// Ends in a backslash because the instance name is appended directly: L"KXDISC1" becomes the last
// key of the path.
const wchar_t kEnumKey[] = L"System\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_5678\\";
// Serves both as the description and as the start of the friendly names, so a test can tell which
// of the two was listed only by the text that follows it.
const std::wstring kDesc = L"Talvor USB-Serial Communications Port";
// The pseudo-terminal's port, and one that nothing is mapped to.
const int kPtyPort = 7;
const int kUnmappedPort = 8;
using fakecom::CFakeCom;
using fakecom::DosDevicesDir;
using fakecom::kIdleBaud;
// The rate of a probe.
const int kProbeBaud = static_cast<int>(discovery::kProbeBaud);
// An upper limit, not a fixed delay: the waits that use it return as soon as their condition
// holds.
const DWORD kMonitorWaitMs = 10000;

// One registered device instance; removed again by the destructor.
class CRegisteredDevice {
  public:
    // An empty friendly name or description leaves that value out.
    CRegisteredDevice(const std::wstring& instance, const std::wstring& friendlyName,
                      const std::wstring& description, int port)
        : m_path(kEnumKey + instance) {
        HKEY key = nullptr;
        // RegCreateKeyExW also opens a key that already exists, so an entry left by an interrupted
        // run does not make this fail.
        m_ok = RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, &key, nullptr) == ERROR_SUCCESS;
        if (!m_ok) return;
        if (!friendlyName.empty()) SetString(key, L"FriendlyName", friendlyName);
        if (!description.empty()) SetString(key, L"DeviceDesc", description);
        SetString(key, L"Mfg", L"Talvor");
        SetString(key, L"Class", L"Ports");
        HKEY params = nullptr;
        if (RegCreateKeyExW(key, L"Device Parameters", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &params, nullptr) == ERROR_SUCCESS) {
            // This value and the number inside the friendly name are set separately. Callers pass
            // the same number to both, as in FriendlyName(kPtyPort) with kPtyPort.
            SetString(params, L"PortName", L"COM" + std::to_wstring(port));
            RegCloseKey(params);
        }
        // Last, as a driver would: the device is listed once its class is known.
        SetString(key, L"ClassGUID", kPortsClassGuid);
        RegCloseKey(key);
    }
    ~CRegisteredDevice() { Remove(); }
    // A copy would delete the same registry key when it went out of scope, taking the device away
    // from under the original.
    CRegisteredDevice(const CRegisteredDevice&) = delete;
    CRegisteredDevice& operator=(const CRegisteredDevice&) = delete;

    bool ok() const { return m_ok; }
    // May be called before the destructor, which then calls it again: m_ok is false by that time,
    // so the tree deletion is skipped and the key deletion finds nothing.
    void Remove() {
        if (m_ok) RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_path.c_str());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_path.c_str());
        m_ok = false;
    }

  private:
    // Clears m_ok on failure and never sets it, so one failed write among several still shows in
    // ok() after the constructor.
    void SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
        // The registry wants the size in bytes with the terminator: "COM7" is 5 characters, 10
        // bytes at two bytes each.
        const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
        if (RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           bytes) != ERROR_SUCCESS) {
            m_ok = false;
        }
    }
    std::wstring m_path;
    bool m_ok = false;
};

// Port 7 gives "Talvor USB-Serial Communications Port (COM7)".
std::wstring FriendlyName(int port) {
    return kDesc + L" (COM" + std::to_wstring(port) + L")";
}

// For kNoName the name is empty; the entry is kept so that the list's positions match the class's
// indexes.
struct Listed {
    int code;
    std::wstring name;
};

// Every index of the class up to the end, as GetPortFriendlyName reports it.
std::vector<Listed> ListDevices(const wchar_t* className, int* endCode) {
    std::vector<Listed> list;
    // The cap keeps an enumeration that reports no end from hanging the test; the list then holds
    // 1000 entries and *endCode is 0.
    for (DWORD index = 0; index < 1000; ++index) {
        wchar_t buffer[kNameChars];
        // Filled with a visible character first, so the checks for an empty string prove that the
        // call wrote the terminator itself.
        wmemset(buffer, L'X', kNameChars);
        const int code = discovery::GetPortFriendlyName(index, className, buffer);
        // A device without a name still takes up an index, so kNoName goes on to the next one; any
        // other code ends the walk.
        if (code != kNameOk && code != kNoName) {
            *endCode = code;
            EXPECT_EQ(L'\0', buffer[0]) << "code " << code;
            return list;
        }
        if (code == kNoName) {
            EXPECT_EQ(L'\0', buffer[0]);
        }
        list.push_back({code, buffer});
    }
    *endCode = 0;
    return list;
}

// Compares the whole name and counts duplicates, so an expected 1 also fails when a device is
// listed twice.
int CountNamed(const std::vector<Listed>& list, const std::wstring& name) {
    int n = 0;
    for (const Listed& l : list)
        n += (l.code == kNameOk && l.name == name) ? 1 : 0;
    return n;
}

// Used for devices that have no name to look for, where only the code tells them apart.
int CountCode(const std::vector<Listed>& list, int code) {
    int n = 0;
    for (const Listed& l : list)
        n += l.code == code ? 1 : 0;
    return n;
}

// ---- GetPortFriendlyName ----

TEST(GetPortFriendlyNameTest, ListsFriendlyNameAndEndsWithMinusOne) {
    CRegisteredDevice device(L"KXDISC1", FriendlyName(kPtyPort), kDesc, kPtyPort);
    ASSERT_TRUE(device.ok());
    int end = 0;
    const std::vector<Listed> list = ListDevices(kPortsClass, &end);
    EXPECT_EQ(kNoMoreDevices, end);
    EXPECT_EQ(1, CountNamed(list, FriendlyName(kPtyPort)));
    // The description is not listed too: the friendly name wins.
    EXPECT_EQ(0, CountNamed(list, kDesc));

    wchar_t buffer[kNameChars];
    wmemset(buffer, L'X', kNameChars);
    // Indexes run from 0 without gaps, so the list's size is the first index past the end: with
    // one device listed, index 1.
    EXPECT_EQ(kNoMoreDevices,
              discovery::GetPortFriendlyName(static_cast<DWORD>(list.size()), kPortsClass, buffer));
    EXPECT_EQ(L'\0', buffer[0]);
}

TEST(GetPortFriendlyNameTest, GoneDeviceIsNoLongerListed) {
    int end = 0;
    // Other devices may be registered in this class, so the test compares with a count taken
    // beforehand instead of a fixed number.
    const size_t before = ListDevices(kPortsClass, &end).size();
    {
        // The inner scope ends this registration before the last listing, which must then be back
        // at the first count.
        CRegisteredDevice device(L"KXDISC1", FriendlyName(kPtyPort), kDesc, kPtyPort);
        ASSERT_TRUE(device.ok());
        EXPECT_EQ(before + 1, ListDevices(kPortsClass, &end).size());
    }
    const std::vector<Listed> after = ListDevices(kPortsClass, &end);
    EXPECT_EQ(before, after.size());
    EXPECT_EQ(0, CountNamed(after, FriendlyName(kPtyPort)));
}

TEST(GetPortFriendlyNameTest, FallsBackToDeviceDescription) {
    // No FriendlyName value is written at all, which leaves the description as the only name to
    // report.
    CRegisteredDevice device(L"KXDISC2", L"", kDesc, kPtyPort);
    ASSERT_TRUE(device.ok());
    int end = 0;
    EXPECT_EQ(1, CountNamed(ListDevices(kPortsClass, &end), kDesc));
}

TEST(GetPortFriendlyNameTest, DeviceWithoutNamesGivesMinusFour) {
    int end = 0;
    // Taken before the device is registered, so nameless devices that were already there do not
    // count as this one.
    const int before = CountCode(ListDevices(kPortsClass, &end), kNoName);
    CRegisteredDevice device(L"KXDISC3", L"", L"", kPtyPort);
    ASSERT_TRUE(device.ok());
    const std::vector<Listed> list = ListDevices(kPortsClass, &end);
    EXPECT_EQ(before + 1, CountCode(list, kNoName));
    EXPECT_EQ(kNoMoreDevices, end);
}

// The buffer holds 255 characters with the terminator: a longer friendly name does not fit and
// the description is taken instead.
TEST(GetPortFriendlyNameTest, FriendlyNameMustFitTheBuffer) {
    // kDesc has 37 characters, so 217 are added: 254 in all, and the terminator fills the 255th
    // place.
    const std::wstring fits = kDesc + std::wstring(kNameChars - 1 - kDesc.size(), L'f');
    // One character more: 37 + 218 = 255, which with the terminator needs 256 places.
    const std::wstring tooLong = kDesc + std::wstring(kNameChars - kDesc.size(), L'l');
    CRegisteredDevice fitting(L"KXDISC4", fits, L"fitting description", kPtyPort);
    CRegisteredDevice overlong(L"KXDISC5", tooLong, L"overlong description", kPtyPort);
    ASSERT_TRUE(fitting.ok());
    ASSERT_TRUE(overlong.ok());
    int end = 0;
    const std::vector<Listed> list = ListDevices(kPortsClass, &end);
    EXPECT_EQ(1, CountNamed(list, fits));
    EXPECT_EQ(0, CountNamed(list, L"fitting description"));
    // Looks for the first 254 characters of the long name, which is what a cut-off copy would have
    // listed.
    EXPECT_EQ(0, CountNamed(list, tooLong.substr(0, kNameChars - 1)));
    EXPECT_EQ(1, CountNamed(list, L"overlong description"));
}

TEST(GetPortFriendlyNameTest, UnknownClassGivesMinusTwo) {
    wchar_t buffer[kNameChars];
    wmemset(buffer, L'X', kNameChars);
    // An unknown class has a code of its own, so a caller can tell it from a class whose devices
    // have all been listed.
    EXPECT_EQ(kNoSuchClass, discovery::GetPortFriendlyName(0, L"KestrixNoSuchClass", buffer));
    EXPECT_EQ(L'\0', buffer[0]);
}

// ---- FindDevicePort and the monitor, with a pseudo-terminal as the device's port ----

class DiscoveryPtyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests can
        // use m_com without checking it.
        if (DosDevicesDir().empty()) GTEST_SKIP() << "needs Wine: the port is a pseudo-terminal";
        m_com.reset(new CFakeCom(kPtyPort));
        ASSERT_TRUE(m_com->ok()) << "scripts/fake-com.py did not start";
    }
    std::unique_ptr<CFakeCom> m_com;
};

TEST_F(DiscoveryPtyTest, ProbeOpensOnlyAMappedPort) {
    EXPECT_EQ(1, discovery::ProbePort(kPtyPort));
    // The probe closed the port again: it opens once more.
    EXPECT_EQ(1, discovery::ProbePort(kPtyPort));
    EXPECT_EQ(0, discovery::ProbePort(kUnmappedPort));
}

TEST_F(DiscoveryPtyTest, FindsTheDevicesPort) {
    CRegisteredDevice device(L"KXDISC1", FriendlyName(kPtyPort), kDesc, kPtyPort);
    ASSERT_TRUE(device.ok());
    // Passed by reference, the number is both input and output: 0 means none is remembered, and a
    // successful search stores the port found.
    std::atomic<int> port{0};
    EXPECT_EQ(1, discovery::FindDevicePort(port));
    EXPECT_EQ(kPtyPort, port.load());
}

TEST_F(DiscoveryPtyTest, DeviceWhosePortDoesNotOpenIsNotTaken) {
    CRegisteredDevice device(L"KXDISC1", FriendlyName(kUnmappedPort), kDesc, kUnmappedPort);
    ASSERT_TRUE(device.ok());
    std::atomic<int> port{0};
    // The device is registered but its port is not mapped, so being listed is not enough, and the
    // caller's number stays at 0.
    EXPECT_EQ(0, discovery::FindDevicePort(port));
    EXPECT_EQ(0, port.load());
}

TEST_F(DiscoveryPtyTest, SecondDeviceTakenWhenFirstPortDoesNotOpen) {
    // Only COM7 opens. A search that gave up after the failure on COM8 would return 0 here.
    CRegisteredDevice absent(L"KXDISC1", FriendlyName(kUnmappedPort), kDesc, kUnmappedPort);
    CRegisteredDevice present(L"KXDISC2", FriendlyName(kPtyPort), kDesc, kPtyPort);
    ASSERT_TRUE(absent.ok());
    ASSERT_TRUE(present.ok());
    std::atomic<int> port{0};
    EXPECT_EQ(1, discovery::FindDevicePort(port));
    EXPECT_EQ(kPtyPort, port.load());
}

TEST_F(DiscoveryPtyTest, DeviceGoesAwayAndComesBack) {
    // Declared outside the inner scope so that the remembered number outlives the device's
    // registration.
    std::atomic<int> port{0};
    {
        CRegisteredDevice device(L"KXDISC1", FriendlyName(kPtyPort), kDesc, kPtyPort);
        ASSERT_TRUE(device.ok());
        ASSERT_EQ(1, discovery::FindDevicePort(port));
        ASSERT_EQ(kPtyPort, port.load());

        // The port goes first: the remembered number is still accepted without a probe, which
        // is what keeps the device connected while an update holds its port.
        ASSERT_TRUE(m_com->Unplug());
        EXPECT_EQ(0, discovery::ProbePort(kPtyPort));
        EXPECT_EQ(1, discovery::FindDevicePort(port));
        // The same search with no number remembered has to probe, and the missing port makes it
        // fail. Only the remembered 7 made the call before succeed.
        std::atomic<int> fresh{0};
        EXPECT_EQ(0, discovery::FindDevicePort(fresh));
        EXPECT_EQ(0, fresh.load());
    }
    // Unplugged: neither the device nor its port.
    EXPECT_EQ(0, discovery::FindDevicePort(port));
    EXPECT_EQ(kPtyPort, port.load()) << "the remembered number is kept while the device is away";

    ASSERT_TRUE(m_com->Plug());
    // Uses the same instance name again; the first registration deleted that key at the end of its
    // scope, so this one is written anew.
    CRegisteredDevice back(L"KXDISC1", FriendlyName(kPtyPort), kDesc, kPtyPort);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(1, discovery::FindDevicePort(port));
    EXPECT_EQ(kPtyPort, port.load());
}

// Two cameras of a kind: Windows names the second "... #2 (COMn)". Its port is n, and COM2, which
// here belongs to some other device that would open, is never touched.
class TwoCamerasTest : public ::testing::Test {
  protected:
    static constexpr int kSecondPort = 11;
    static constexpr int kOtherDevicesPort = 2;
    void SetUp() override {
        if (DosDevicesDir().empty()) GTEST_SKIP() << "needs Wine: the ports are pseudo-terminals";
        // The order here fixes the positions that First, Second and OtherDevice read: 0, 1 and 2.
        for (int number : {kPtyPort, kSecondPort, kOtherDevicesPort}) {
            m_coms.emplace_back(new CFakeCom(number));
            ASSERT_TRUE(m_coms.back()->ok()) << "scripts/fake-com.py did not start for " << number;
        }
    }
    CFakeCom& First() { return *m_coms[0]; }
    CFakeCom& Second() { return *m_coms[1]; }
    CFakeCom& OtherDevice() { return *m_coms[2]; }
    std::vector<std::unique_ptr<CFakeCom>> m_coms;
};

// The 11 repeats kSecondPort, so the two must change together. The "#2" stands before the port, so
// code that took the first number in the name would go to COM2.
const std::wstring kSecondCamera = kDesc + L" #2 (COM11)";

TEST_F(TwoCamerasTest, SecondCameraAloneIsFoundOnItsOwnPort) {
    CRegisteredDevice second(L"KXDISC2", kSecondCamera, kDesc, kSecondPort);
    ASSERT_TRUE(second.ok());
    std::atomic<int> port{0};
    EXPECT_EQ(1, discovery::FindDevicePort(port));
    EXPECT_EQ(kSecondPort, port.load());
    // A probe leaves its rate on the port, while a port nobody opened still reports kIdleBaud.
    // This pair of checks shows which ports were touched.
    EXPECT_EQ(kProbeBaud, Second().LineRate());
    EXPECT_EQ(kIdleBaud, OtherDevice().LineRate()) << "COM2 was opened";
}

TEST_F(TwoCamerasTest, FirstCameraTakenWhenBothAreThere) {
    CRegisteredDevice first(L"KXDISC1", FriendlyName(kPtyPort), kDesc, kPtyPort);
    CRegisteredDevice second(L"KXDISC2", kSecondCamera, kDesc, kSecondPort);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    // Starts with the second camera's port remembered. The result must still be 7, so a remembered
    // number does not outrank the first camera when both are there.
    std::atomic<int> port{kSecondPort};
    EXPECT_EQ(1, discovery::FindDevicePort(port));
    EXPECT_EQ(kPtyPort, port.load());
    EXPECT_EQ(kProbeBaud, First().LineRate());
    EXPECT_EQ(kIdleBaud, OtherDevice().LineRate()) << "COM2 was opened";
}

TEST_F(TwoCamerasTest, BothAreCountedAndOnlyTheFirstIsOpened) {
    CRegisteredDevice first(L"KXDISC1", FriendlyName(kPtyPort), kDesc, kPtyPort);
    CRegisteredDevice second(L"KXDISC2", kSecondCamera, kDesc, kSecondPort);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    std::atomic<int> port{0};
    // Starts at a value no count can have, so the check also proves that FindDevicePort wrote it.
    int cameras = -1;
    EXPECT_EQ(1, discovery::FindDevicePort(port, &cameras));
    EXPECT_EQ(2, cameras);
    EXPECT_EQ(kPtyPort, port.load());
    EXPECT_EQ(kIdleBaud, Second().LineRate()) << "the second camera was opened to count it";
    // One gone: one is counted.
    second.Remove();
    EXPECT_EQ(1, discovery::FindDevicePort(port, &cameras));
    EXPECT_EQ(1, cameras);
}

TEST_F(TwoCamerasTest, SecondCameraTakenWhenFirstPortIsGone) {
    CRegisteredDevice first(L"KXDISC1", FriendlyName(kPtyPort), kDesc, kPtyPort);
    CRegisteredDevice second(L"KXDISC2", kSecondCamera, kDesc, kSecondPort);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    // Only the port goes; the first camera stays registered and listed, so the search must pass
    // over it after its probe fails.
    ASSERT_TRUE(First().Unplug());
    std::atomic<int> port{0};
    EXPECT_EQ(1, discovery::FindDevicePort(port));
    EXPECT_EQ(kSecondPort, port.load());
    EXPECT_EQ(kProbeBaud, Second().LineRate());
    EXPECT_EQ(kIdleBaud, OtherDevice().LineRate()) << "COM2 was opened";

    // The second camera's port gone too: nothing is taken, and still COM2 is left alone.
    ASSERT_TRUE(Second().Unplug());
    // By now port holds 11, and a remembered number is accepted without a probe. A fresh 0 makes
    // the search try the ports.
    std::atomic<int> fresh{0};
    EXPECT_EQ(0, discovery::FindDevicePort(fresh));
    EXPECT_EQ(0, fresh.load());
    EXPECT_EQ(kIdleBaud, OtherDevice().LineRate()) << "COM2 was opened";
}

// What the monitor's hooks saw, for a test thread to wait on.
class CMonitorLog {
  public:
    // Called through the hooks on the monitor's thread while the test thread may be waiting, so
    // the entry is added under the lock before waiters are woken.
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(entry);
        m_changed.notify_all();
    }
    // Waits until the log has `count` entries; returns them.
    std::vector<std::string> WaitFor(size_t count, DWORD ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is checked before sleeping and after each wake-up, so entries added before
        // the call count too. On a timeout the shorter log is returned, and the caller's
        // comparison then shows what was missing.
        m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return m_entries.size() >= count; });
        return m_entries;
    }
    // Returns a copy made under the lock, since the monitor may still be adding entries.
    std::vector<std::string> Entries() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_entries;
};

class CEvent {
  public:
    // An auto-reset event, not signalled at first: one successful wait uses up the signal, and a
    // signal set before anyone waits is kept until then.
    CEvent() : m_h(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~CEvent() { CloseHandle(m_h); }
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;
    HANDLE Get() const { return m_h; }

  private:
    HANDLE m_h;
};

// The hooks hold references to log, port and scans, so all three must outlive the RunMonitor call
// that uses them.
discovery::MonitorHooks LoggingHooks(CMonitorLog& log, std::atomic<int>& port,
                                     std::atomic<int>& scans) {
    discovery::MonitorHooks hooks;
    hooks.findDevice = [&port, &scans] {
        // Counted before the search, so a higher count means that a scan has begun, not that it
        // has finished.
        ++scans;
        return discovery::FindDevicePort(port);
    };
    hooks.onFound = [&log] { log.Add("found"); };
    hooks.onLost = [&log] { log.Add("lost"); };
    return hooks;
}

TEST_F(DiscoveryPtyTest, MonitorFollowsTheDevice) {
    std::atomic<int> port{0};
    std::atomic<int> connected{0};
    std::atomic<int> scans{0};
    CMonitorLog log;
    CEvent stop;
    const discovery::MonitorHooks hooks = LoggingHooks(log, port, scans);
    // Held by pointer so that the test can unregister the device and register it again while the
    // monitor runs.
    std::unique_ptr<CRegisteredDevice> device(
        new CRegisteredDevice(L"KXDISC1", FriendlyName(kPtyPort), kDesc, kPtyPort));
    ASSERT_TRUE(device->ok());

    // The thread works on this function's own variables, so it must be joined before they go out
    // of scope.
    std::thread monitor([&] { discovery::RunMonitor(stop.Get(), connected, hooks); });
    std::vector<std::string> seen = log.WaitFor(1, kMonitorWaitMs);
    EXPECT_EQ(std::vector<std::string>{"found"}, seen);
    // Read right after "found" arrives in the log, so RunMonitor has to store the new state before
    // it calls onFound.
    EXPECT_EQ(1, connected.load());
    EXPECT_EQ(kPtyPort, port.load());

    // While the device stays, the state line is left alone.
    const int scansConnected = scans.load();
    // Lets another scan begin while the device is present. Had the monitor reported it again, a
    // second "found" would break the exact comparison below.
    while (scans.load() < scansConnected + 1)
        Sleep(10);

    // Unplugging alone would not end the connection, because the remembered port is accepted while
    // the device is listed. The loss comes from device.reset() removing the registration.
    ASSERT_TRUE(m_com->Unplug());
    device.reset();
    seen = log.WaitFor(2, kMonitorWaitMs);
    EXPECT_EQ((std::vector<std::string>{"found", "lost"}), seen);
    EXPECT_EQ(0, connected.load());

    ASSERT_TRUE(m_com->Plug());
    device.reset(new CRegisteredDevice(L"KXDISC1", FriendlyName(kPtyPort), kDesc, kPtyPort));
    ASSERT_TRUE(device->ok());
    // Watches the state instead of waiting for a third log entry, since that entry may be another
    // "lost". At 10 ms a step it gives up after 1000 sleeps.
    for (DWORD waited = 0; waited < kMonitorWaitMs && connected.load() == 0; waited += 10)
        Sleep(10);
    EXPECT_EQ(1, connected.load());
    seen = log.Entries();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ("found", seen.back());
    // Between the loss and the return only further "lost" cycles may have come.
    for (size_t i = 2; i + 1 < seen.size(); ++i)
        EXPECT_EQ("lost", seen[i]);

    // A stop during the pause between scans is seen at the next 10 ms check, not after it.
    const auto signalled = std::chrono::steady_clock::now();
    SetEvent(stop.Get());
    // Returns only when RunMonitor has returned, so the time measured covers the whole stop.
    monitor.join();
    const auto waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - signalled)
                              .count();
    EXPECT_LT(waitedMs, static_cast<long long>(discovery::kScanIntervalMs / 2));
}

TEST(MonitorStopTest, StopBeforeFirstScanMeansNoScan) {
    std::atomic<int> port{0};
    std::atomic<int> connected{0};
    std::atomic<int> scans{0};
    CMonitorLog log;
    CEvent stop;
    // Signalled before the loop starts, so its first look at the event must already end it, ahead
    // of any call to findDevice.
    SetEvent(stop.Get());
    // Runs on the test's own thread, so the counts are final once it returns and need no waiting.
    discovery::RunMonitor(stop.Get(), connected, LoggingHooks(log, port, scans));
    EXPECT_EQ(0, scans.load());
    EXPECT_TRUE(log.Entries().empty());
}

// A stop event that is not (or no longer) a handle ends the loop instead of letting it spin.
TEST(MonitorStopTest, InvalidStopHandleEndsTheLoop) {
    std::atomic<int> port{0};
    std::atomic<int> connected{0};
    std::atomic<int> scans{0};
    CMonitorLog log;
    // Waiting on a null handle fails at once instead of timing out, so the loop must tell a failed
    // wait from an elapsed one. No scan may come before that check.
    discovery::RunMonitor(nullptr, connected, LoggingHooks(log, port, scans));
    EXPECT_EQ(0, scans.load());
}

} // namespace
