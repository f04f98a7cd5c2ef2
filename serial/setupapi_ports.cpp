#include "serial/setupapi_ports.h"

#include "serial/serial_port.h"

#include <setupapi.h>

#include <algorithm>
#include <memory>
#include <new>

namespace discovery {
namespace {

// The setup class whose present devices are scanned.
constexpr wchar_t kPortsClassName[] = L"Ports";
constexpr DWORD kNameBytes = kNameChars * sizeof(wchar_t);

// The device set of one look-up, released on every path.
class CDeviceSet {
  public:
    explicit CDeviceSet(const GUID* classGuid)
        : m_hSet(SetupDiGetClassDevsW(classGuid, nullptr, nullptr, DIGCF_PRESENT)) {}
    ~CDeviceSet() {
        if (IsValid()) SetupDiDestroyDeviceInfoList(m_hSet);
    }
    CDeviceSet(const CDeviceSet&) = delete;
    CDeviceSet& operator=(const CDeviceSet&) = delete;
    int IsValid() const { return m_hSet != INVALID_HANDLE_VALUE; }
    HDEVINFO Get() const { return m_hSet; }

  private:
    HDEVINFO m_hSet;
};

// The class identifiers of `className`; null when the system knows no such class.
std::unique_ptr<GUID[]> ClassGuids(const wchar_t* className) {
    DWORD count = 0;
    SetupDiClassGuidsFromNameW(className, nullptr, 0, &count);
    if (count == 0) return nullptr;
    std::unique_ptr<GUID[]> guids(new (std::nothrow) GUID[count]);
    if (!guids) return nullptr;
    DWORD got = 0;
    if (!SetupDiClassGuidsFromNameW(className, guids.get(), count, &got) || got == 0)
        return nullptr;
    return guids;
}

int ReadName(const CDeviceSet& set, SP_DEVINFO_DATA* info, DWORD property, wchar_t* buffer) {
    return SetupDiGetDeviceRegistryPropertyW(set.Get(), info, property, nullptr,
                                             reinterpret_cast<BYTE*>(buffer), kNameBytes, nullptr)
               ? 1
               : 0;
}

int Fail(int code, wchar_t* buffer) {
    buffer[0] = L'\0';
    return code;
}

// 1 when the wait ended for any reason but its time-out: a signalled event, or a handle that is no
// longer valid, which must end the loop too rather than let it spin.
int StopSignalled(HANDLE stopEvent, DWORD ms) {
    return WaitForSingleObject(stopEvent, ms) != WAIT_TIMEOUT ? 1 : 0;
}

// Waits `ms` in steps of kStopCheckMs, measured on the clock so that the steps do not stretch it.
int PauseUnlessStopped(HANDLE stopEvent, unsigned ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
        const DWORD step = static_cast<DWORD>(std::min<ULONGLONG>(kStopCheckMs, end - now));
        if (StopSignalled(stopEvent, step)) return 1;
    }
    return 0;
}

} // namespace

int GetPortFriendlyName(DWORD index, const wchar_t* className, wchar_t* buffer) {
    const std::unique_ptr<GUID[]> guids = ClassGuids(className);
    if (!guids) return Fail(kNoSuchClass, buffer);
    const CDeviceSet set(&guids[0]);
    if (!set.IsValid()) return Fail(kNoDeviceSet, buffer);
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof(info);
    if (!SetupDiEnumDeviceInfo(set.Get(), index, &info)) return Fail(kNoMoreDevices, buffer);
    if (!ReadName(set, &info, SPDRP_FRIENDLYNAME, buffer) &&
        !ReadName(set, &info, SPDRP_DEVICEDESC, buffer)) {
        return Fail(kNoName, buffer);
    }
    // A registry string stored without its terminator would otherwise run past the buffer.
    buffer[kNameChars - 1] = L'\0';
    return kNameOk;
}

int ProbePort(int number) {
    CSerialPort port;
    return port.Open(number, kProbeBaud);
}

int FindDevicePort(std::atomic<int>& port, int* cameras) {
    const NameSource<wchar_t> names = [](uint32_t index, wchar_t* buffer) {
        return GetPortFriendlyName(index, kPortsClassName, buffer);
    };
    return FindDevicePort<wchar_t>(names, ProbePort, port, cameras);
}

void RunMonitor(HANDLE stopEvent, std::atomic<int>& connected, const MonitorHooks& hooks) {
    if (PauseUnlessStopped(stopEvent, kFirstScanDelayMs)) return;
    for (;;) {
        if (StopSignalled(stopEvent, kStopCheckMs)) return;
        MonitorScan(connected, hooks);
        if (PauseUnlessStopped(stopEvent, kScanIntervalMs)) return;
    }
}

} // namespace discovery
