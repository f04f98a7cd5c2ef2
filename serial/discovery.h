// Finding the device's COM port among the "Ports" devices by its name, and the connection monitor's
// decisions. Portable: the same logic runs natively in the tests and on Windows over SetupAPI, with
// names as UTF-16 code units (char16_t here, wchar_t on Windows; both are instantiated).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace discovery {

// The device description that a matching name begins with, compared without regard to case.
constexpr char kDeviceDescription[] = "Talvor USB-Serial Communications Port";
constexpr int kDescriptionLength = sizeof(kDeviceDescription) - 1; // 37
// Room for one zero-terminated device name, in UTF-16 code units.
constexpr int kNameChars = 255;
// A probe only opens the port at this rate and closes it again.
constexpr uint32_t kProbeBaud = 115200;

// The monitor's timing.
constexpr unsigned kFirstScanDelayMs = 500;
constexpr unsigned kScanIntervalMs = 3000;
constexpr unsigned kStopCheckMs = 10;

// Results of one name look-up (GetPortFriendlyName).
constexpr int kNameOk = 0;
constexpr int kNoMoreDevices = -1;
constexpr int kNoSuchClass = -2;
constexpr int kNoDeviceSet = -3;
constexpr int kNoName = -4;

// Fills `buffer` (kNameChars units) with the name of the device at `index` and returns kNameOk, or
// returns a negative code above with an empty `buffer`.
template <class Ch> using NameSource = std::function<int(uint32_t index, Ch* buffer)>;
// Tries to open COM port `number`: 1 opened (and closed again), 0 failed.
using PortProbe = std::function<int(int number)>;

// 1 when the first kDescriptionLength units of `name` equal the device description, ASCII letters
// compared without regard to case; a shorter name does not match.
template <class Ch> int MatchesDescription(const Ch* name);

// Scans the devices from index 0 for a matching name and takes its port number: the n of a name
// that ends in "(COMn)", else the first number behind the description that will do. A number will
// do when it equals `port` (accepted without a probe, since an update may hold that port open) or
// when its probe succeeds (then stored in `port`). 1 found, 0 not found.
// With `cameras`, the scan goes on to the end of the list and counts every matching name there
// (the device taken included), probing none of the others: a door that updates one camera must
// know when more than one is plugged in.
template <class Ch>
int FindDevicePort(const NameSource<Ch>& names, const PortProbe& probe, std::atomic<int>& port,
                   int* cameras = nullptr);

// What one monitor cycle does with its outcome; the front end chooses what to show.
struct MonitorHooks {
    std::function<int()> findDevice; // 1 the device was found
    std::function<void()> onFound;   // the device has just been found
    std::function<void()> onLost;    // a cycle without the device
};

// One cycle: scan, then update `connected` and tell the front end. onFound comes only when the
// flag changes to 1, so what an update shows stays while the device is there; onLost comes with
// every cycle without the device. The flag already holds the new state when a hook runs.
void MonitorScan(std::atomic<int>& connected, const MonitorHooks& hooks);

} // namespace discovery
