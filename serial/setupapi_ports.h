// The device's port on Windows: names of the present devices of a setup class through SetupAPI,
// the probe, and the connection monitor's thread loop.
#pragma once

#include "serial/discovery.h"

#include <windows.h>

#include <atomic>

namespace discovery {

// Puts the friendly name (or else the device description) of the present device at `index` of
// class `className` into `buffer` (kNameChars wide characters) and returns kNameOk; otherwise one
// of kNoMoreDevices, kNoSuchClass, kNoDeviceSet, kNoName with `buffer` emptied.
int GetPortFriendlyName(DWORD index, const wchar_t* className, wchar_t* buffer);

// 1 when COM port `number` opens at the probe rate; the port is closed again at once.
int ProbePort(int number);

// Looks for the device among the "Ports" devices; `port` is the remembered number, updated when
// another number is probed successfully. 1 found, 0 not. With `cameras`: how many are present.
int FindDevicePort(std::atomic<int>& port, int* cameras = nullptr);

// The monitor thread's body: a scan after the first pause and then after each interval, until
// `stopEvent` is signalled; it is checked every kStopCheckMs also during the pauses, so a stop
// takes effect within one scan plus kStopCheckMs.
void RunMonitor(HANDLE stopEvent, std::atomic<int>& connected, const MonitorHooks& hooks);

} // namespace discovery
