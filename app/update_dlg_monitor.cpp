// The connection monitor: a thread that scans the "Ports" devices for the camera and reports each
// scan to the window, until the window stops it.
#include "app/update_dlg.h"

#include "res/resource.h"
#include "serial/setupapi_ports.h"

namespace {

// The monitor ends within one scan plus its stop check; this bounds the teardown's wait for it.
constexpr ULONGLONG kMonitorStopWaitMs = 10000;
// How often the wait for the monitor looks at the message queue.
constexpr unsigned kMonitorPollMs = 10;

} // namespace

int CUpdateDlg::GetPortFriendlyName(DWORD index, const wchar_t* className, wchar_t* buffer) {
    return discovery::GetPortFriendlyName(index, className, buffer);
}

int CUpdateDlg::FindDevicePort(CMonitorState& state, int* cameras) {
    return discovery::FindDevicePort(state.port, cameras);
}

// The window draws every scan from its report: a camera whose port does not open counts as none,
// as it always has, and a second one makes the door refuse to guess.
void CUpdateDlg::MonitorDevice(CMonitorState& state) {
    HWND window = state.window;
    discovery::MonitorHooks hooks;
    hooks.findDevice = [&state, window] {
        int cameras = 0;
        const int found = FindDevicePort(state, &cameras);
        const LPARAM port = found ? state.port.load() : 0;
        ::SendMessageW(window, WM_CAMERAS_SEEN, static_cast<WPARAM>(found ? cameras : 0), port);
        return found;
    };
    hooks.onFound = [] {};
    hooks.onLost = [] {};
    discovery::RunMonitor(state.stopEvent, state.connected, hooks);
}

unsigned CUpdateDlg::MonitorThreadProc(void* param) {
    std::unique_ptr<std::shared_ptr<CMonitorState>> reference(
        static_cast<std::shared_ptr<CMonitorState>*>(param));
    MonitorDevice(**reference);
    return 1;
}

void CUpdateDlg::StartMonitor() {
    auto* reference = new std::shared_ptr<CMonitorState>(m_monitor);
    if (!m_monitorThread.Start(&CUpdateDlg::MonitorThreadProc, reference)) delete reference;
}

void CUpdateDlg::StopMonitor() {
    if (m_hStopEvent) SetEvent(m_hStopEvent);
    // The monitor sends its scans to this thread: keep handling those. One that does not end in
    // time keeps what it uses alive itself.
    const ULONGLONG deadline = GetTickCount64() + kMonitorStopWaitMs;
    while (!m_monitorThread.Wait(kMonitorPollMs)) {
        if (GetTickCount64() >= deadline) return;
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    m_monitorThread.Release();
}
