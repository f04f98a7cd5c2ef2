// The main window: finds the device, runs the update command and shows how it goes.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "app/window_status.h"
#include "framework/controls.h"
#include "framework/dialog.h"
#include "framework/gdi.h"
#include "framework/handle.h"
#include "framework/string.h"
#include "frontend/camera_update.h"
#include "frontend/status_view.h"
#include "platform/platform.h"

// What the connection monitor's thread uses. The thread holds a reference of its own, so a
// monitor that outlives the window's teardown still finds all of it; it reaches the window only by
// its handle, which fails harmlessly once the window is gone.
struct CMonitorState {
    CHandle stopEvent;
    std::atomic<int> connected{0};
    std::atomic<int> port{0};
    HWND window = nullptr;
};

class CUpdateDlg : public CDialog {
  public:
    explicit CUpdateDlg(HWND parent = nullptr);
    ~CUpdateDlg() override;

    // The text `index` of the table in the system's default language.
    static const wchar_t* GetText(int index);

    // Device discovery: the name of the present device `index` of a setup class, the device's
    // port among the "Ports" devices, and the monitor that watches it.
    static int GetPortFriendlyName(DWORD index, const wchar_t* className, wchar_t* buffer);
    static int FindDevicePort(CMonitorState& state);
    static void MonitorDevice(CMonitorState& state);
    static unsigned MonitorThreadProc(void* param);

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
    const std::shared_ptr<CMonitorState> m_monitor;
    std::atomic<int>& m_bConnected;
    std::atomic<int>& m_nPort;
    CHandle& m_hStopEvent;
    // The image the engine reads; empty: the working file.
    CString m_strFilePath;
    // The working file this window made for its last update; the only file it ever deletes.
    CString m_strWorkingFile;
    // Set by the update's worker as its last act; it outlives the update.
    CHandle m_hWorkerEnded;
    // What every update is given: the image, the language, the worker's end.
    frontend::UpdateSettings m_settings;
    // Before the update, whose worker sends through it until it has ended.
    CWindowView m_view;
    // The last update, kept until the next one begins or the window goes.
    std::unique_ptr<frontend::CCameraUpdate> m_update;
    std::atomic<uint8_t> m_nPrepState{0};
    // The banner's bitmap resource (another in tests of a banner that cannot be loaded).
    UINT m_nBannerId;

    // Seams for the tests: the preparation run on the window's thread at once, and what starts
    // the update (the view shows its end, also of one that never began).
    int m_bPrepareInline = 0;
    using WorkerStartFn = void (*)(frontend::CCameraUpdate& update);
    WorkerStartFn m_pfnStartWorker = [](frontend::CCameraUpdate& update) { update.Start(); };
    // 1 while the last update's worker runs.
    int IsWorkerRunning() const { return m_update && m_update->Running() ? 1 : 0; }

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
    int WriteWorkingFile();
    void DeleteWorkingFile();
    void RunPreparation();
    void StartWorker();
    void EndUpdate();
    void ShowBox(int textIndex, UINT icon);
    void ShowView(const frontend::StatusView& view);
    void StopMonitor();
    void StopWorker();

    platform::CThread m_monitorThread;
    // 1 from a click on the update button until the box of the update's final status has been
    // closed (or until it turns out not to start): clicks meanwhile are ignored.
    int m_bBusy = 0;
    // 1 when the update took the focus from its button to the bar; it goes back when the update
    // ends.
    int m_bFocusMoved = 0;
    // 1 once the teardown has begun: notifications then show nothing.
    int m_bClosing = 0;
    MessageBoxFn m_pfnMessageBox = &::MessageBoxW;
};
