// The window's view of an update: each of the core's events is a status message to the window,
// sent and waited for, as the window's message has always carried them.
#pragma once

#include <windows.h>

#include "frontend/camera_update.h"

constexpr UINT WM_UPDATE_STATUS = WM_USER + 1;

// Sends every event to `window` as WM_UPDATE_STATUS (LPARAM the status, WPARAM its value) and
// waits until it is handled. The version's database version is kept for the handler of status 9
// to read while the worker waits: Version(). An update that never began (its port did not open,
// no worker) ends with a link error, as the window has always shown it (EndStatusesOf).
class CWindowView final : public frontend::IUpdateView {
  public:
    explicit CWindowView(HWND window = nullptr) : m_window(window) {}
    void SetWindow(HWND window) { m_window = window; }
    // The last version event; valid inside the handling of its status 9.
    const flash::VersionEvent& Version() const { return m_version; }

    void OnVersion(const flash::VersionEvent& event) override;
    void OnProgress(const flash::ProgressEvent& event) override;
    void OnEnded(const frontend::CCameraUpdate& update) override;

  private:
    void Send(int code, unsigned value);
    HWND m_window;
    flash::VersionEvent m_version;
};
