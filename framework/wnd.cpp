#include "framework/wnd.h"

CString CWnd::GetWindowText() const {
    int length = ::GetWindowTextLengthW(m_hWnd);
    // One character more than the length, because GetWindowTextW also writes a terminator; the
    // resize below cuts it off.
    CString text(static_cast<size_t>(length) + 1, L'\0');
    int copied = ::GetWindowTextW(m_hWnd, &text[0], length + 1);
    text.resize(copied > 0 ? static_cast<size_t>(copied) : 0);
    return text;
}

void CWnd::CenterWindow(HWND alternate) const {
    HWND centreOn = alternate ? alternate : ::GetDesktopWindow();
    RECT self, area;
    ::GetWindowRect(m_hWnd, &self);
    ::GetWindowRect(centreOn, &area);
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof(monitor);
    RECT work = area;
    if (::GetMonitorInfoW(::MonitorFromWindow(centreOn, MONITOR_DEFAULTTOPRIMARY), &monitor))
        work = monitor.rcWork;
    const int width = self.right - self.left;
    const int height = self.bottom - self.top;
    int x = (area.left + area.right) / 2 - width / 2;
    int y = (area.top + area.bottom) / 2 - height / 2;
    // Keep the whole window within the work area where it fits.
    if (x + width > work.right) x = work.right - width;
    // Tested after the right edge so that the left edge wins: 1200 wide in a work area of 0 to
    // 1000 gives x = -200, then 0.
    if (x < work.left) x = work.left;
    if (y + height > work.bottom) y = work.bottom - height;
    if (y < work.top) y = work.top;
    ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

UINT CWnd::GetDpi() const {
    // Looked up at run time: older systems have no such call, and the program must start there.
    using DpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto dpiForWindow = reinterpret_cast<DpiForWindowFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    const UINT dpi = dpiForWindow && m_hWnd ? dpiForWindow(m_hWnd) : 0;
    if (dpi) return dpi;
    HDC screen = ::GetDC(nullptr);
    const int system = screen ? ::GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen) ::ReleaseDC(nullptr, screen);
    return system > 0 ? static_cast<UINT>(system) : USER_DEFAULT_SCREEN_DPI;
}
