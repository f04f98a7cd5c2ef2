// The main window: finds the device, runs the update command and shows how it goes.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "engine/flash.h"
#include "framework/controls.h"
#include "framework/dialog.h"
#include "framework/gdi.h"
#include "framework/string.h"

class CUpdateDlg : public CDialog {
  public:
    explicit CUpdateDlg(HWND parent = nullptr);
    ~CUpdateDlg() override;

    // The text `index` of the table in the system's default language.
    static const wchar_t* GetText(int index);

    // Device discovery: the name of the present device `index` of a setup class, the device's
    // port among the "Ports" devices, and the monitor that watches it.
    static int GetPortFriendlyName(DWORD index, const wchar_t* className, wchar_t* buffer);
    int FindDevicePort();
    void MonitorDevice();
    static DWORD WINAPI MonitorThreadProc(LPVOID param);

    // Writes the "OTHER" resource `id` to `path`: 1 when every byte was written.
    static int ExtractResourceToFile(WORD id, const wchar_t* path);
    // Dispatches what the thread's queue holds, bypassing PreTranslateMessage.
    static void PumpMessages();
    static DWORD WINAPI PrepareThreadProc(LPVOID param);

    BOOL DestroyWindow() override;
    BOOL PreTranslateMessage(MSG* msg) override;

    // Every message box goes through this function (MessageBoxW unless replaced).
    using MessageBoxFn = int(WINAPI*)(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
    void SetMessageBoxFunction(MessageBoxFn fn) { m_pfnMessageBox = fn; }

    CProgressCtrl m_progress;
    HICON m_hIcon;
    CBitmap m_bmpBanner;
    CFont m_fontUi;
    HANDLE m_hFontRes = nullptr;
    std::atomic<int> m_bConnected{0};
    std::atomic<int> m_nPort{0};
    CString m_strFilePath;
    HANDLE m_hStopEvent = nullptr;
    CFLASH m_flash;
    std::atomic<uint8_t> m_nPrepState{0};
    // The banner's bitmap resource (another in tests of a banner that cannot be loaded).
    UINT m_nBannerId;

  protected:
    const MessageMap* GetMessageMap() const override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    void LoadUiFont();
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnSetup() {}
    void OnUpdate();
    void OnFileSelect();
    LRESULT OnUpdateStatus(WPARAM value, LPARAM code);
    HBRUSH OnCtlColor(HDC dc, HWND wnd, UINT ctlType);

  private:
    void LayOut(int width, int height);
    void SetBannerAndSize(int* width, int* height);
    void SetControlTexts();
    void StartMonitor();
    int WaitForPreviousWorker();
    void RunPreparation();
    void StartWorker();
    void ShowBox(int textIndex, UINT icon);
    void EndWithBox(int progress, int textIndex, UINT icon);
    void ShowVersionLine(unsigned value);
    void StopMonitor();
    void StopWorker();

    HANDLE m_hMonitorThread = nullptr;
    // 1 from a click on the update button until its worker has been started (or it gave up).
    int m_bStarting = 0;
    // 1 once the teardown has begun: notifications then stop the worker instead of showing.
    int m_bClosing = 0;
    MessageBoxFn m_pfnMessageBox = &::MessageBoxW;
};
