// The main window: finds the device, runs the update command and shows how it goes.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/window_layout.h"
#include "app/window_status.h"
#include "app/working_file.h"
#include "framework/controls.h"
#include "framework/dialog.h"
#include "framework/gdi.h"
#include "framework/handle.h"
#include "framework/string.h"
#include "frontend/camera_update.h"
#include "frontend/door_state.h"
#include "frontend/status_view.h"
#include "platform/platform.h"

// The monitor's report of one scan, sent to the window, whose thread alone decides what it means:
// WPARAM the cameras present, LPARAM the port number of the one the window would update (0: none
// that opens, which counts as none present).
constexpr UINT WM_CAMERAS_SEEN = WM_APP + 1;

// The system menu's item of the About box (below 0xF000, a multiple of 16, as the system's own).
constexpr UINT IDM_ABOUT = 0x0010;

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
    // The About box: the program, its version, vendor and copyright, the built-in image.
    static CString AboutText();

    // Device discovery: the name of the present device `index` of a setup class, the device's
    // port among the "Ports" devices (and how many cameras are there), and the monitor that
    // watches it and reports every scan to the window.
    static int GetPortFriendlyName(DWORD index, const wchar_t* className, wchar_t* buffer);
    static int FindDevicePort(CMonitorState& state, int* cameras = nullptr);
    static void MonitorDevice(CMonitorState& state);
    static unsigned MonitorThreadProc(void* param);

    // Writes the "OTHER" resource `id` to `path`: 1 when every byte was written.
    static int ExtractResourceToFile(WORD id, const wchar_t* path) {
        return ::ExtractResourceToFile(id, path);
    }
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
    // The banner and the font at the window's DPI, m_nDpi.
    CBitmap m_bmpBanner;
    CFont m_fontUi;
    int m_nDpi = layout::kBaseDpi;
    HANDLE m_hFontRes = nullptr;
    const std::shared_ptr<CMonitorState> m_monitor;
    std::atomic<int>& m_bConnected;
    std::atomic<int>& m_nPort;
    CHandle& m_hStopEvent;
    // The image the engine reads; empty: the working file.
    CString m_strFilePath;
    // The file this window made for its last update; the only file it ever deletes.
    CWorkingFile m_workingFile;
    // Set by the update's worker as its last act; it outlives the update.
    CHandle m_hWorkerEnded;
    // What every update is given: the image, the language, the worker's end.
    frontend::UpdateSettings m_settings;
    // Before the update, whose worker sends through it until it has ended.
    CWindowView m_view;
    // The last update, kept until the next one begins or the window goes.
    std::unique_ptr<frontend::CCameraUpdate> m_update;
    // What Update does and what the state line says, from the monitor's scans and the updates.
    frontend::CDoorState m_door;
    std::atomic<uint8_t> m_nPrepState{0};
    // The banner's bitmap resources, plain and of twice the size (others in tests of a banner
    // that cannot be loaded).
    UINT m_nBannerId;
    UINT m_nBanner2xId;

    // Seams for the tests: the DPI to lay out at first (0: the window's own), the preparation run
    // on the window's thread at once, and what starts the update (the view shows its end, also of
    // one that never began).
    int m_nDpiOverride = 0;
    int m_bPrepareInline = 0;
    using WorkerStartFn = void (*)(frontend::CCameraUpdate& update);
    WorkerStartFn m_pfnStartWorker = [](frontend::CCameraUpdate& update) { update.Start(); };
    // 1 while the last update's worker runs.
    int IsWorkerRunning() const { return m_update && m_update->Running() ? 1 : 0; }
    // 1 from the start of an update until its end has come: closing now would cut it short.
    int IsUpdateUnderWay() const {
        return m_update && m_update->Running() && !m_update->Ended() ? 1 : 0;
    }

  protected:
    const MessageMap* GetMessageMap() const override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    // Exit, the close box, Alt+F4 and Ctrl+Break: during an update, only once the owner has said
    // so.
    void OnCancel() override;

    void LoadUiFont();
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnSetup() {}
    void OnUpdate();
    void OnFileSelect();
    LRESULT OnUpdateStatus(WPARAM value, LPARAM code);
    LRESULT OnCamerasSeen(WPARAM cameras, LPARAM port);
    HBRUSH OnCtlColor(HDC dc, HWND wnd, UINT ctlType);
    bool OnSysCommand(WPARAM command, LPARAM);
    LRESULT OnDpiChanged(WPARAM dpi, LPARAM suggested);
    LRESULT OnEndSession(WPARAM ending, LPARAM);

  private:
    // The window at `dpi`: font, banner, layout and size (at `topLeft` when given).
    void ApplyDpi(int dpi, const POINT* topLeft);
    void SetUiFont(int dpi);
    void SetBanner(int dpi, SIZE* size);
    void LayOut(const layout::WindowLayout& l);
    void SizeClientTo(SIZE client, const POINT* topLeft);
    void SetControlTexts();
    void AddAboutToSystemMenu();
    void StartMonitor();
    int WaitForPreviousWorker();
    int WriteWorkingFile() { return m_workingFile.Write(kImageResource); }
    void DeleteWorkingFile() { m_workingFile.Delete(); }
    void RunPreparation();
    void StartWorker();
    void EndUpdate();
    void GiveFocusBack();
    void ShowBox(int textIndex, UINT icon);
    void ShowBoxText(const CString& text, UINT icon);
    void ShowView(int code, const frontend::StatusView& view);
    void ShowDoor();
    CString EndBoxText(int textIndex) const;
    bool AskToClose();
    void DismissQuestion();
    void StopMonitor();
    // Until the worker has ended, or `limitMs` has passed.
    void StopWorker(ULONGLONG limitMs = INFINITE);

    static const WORD kImageResource;
    platform::CThread m_monitorThread;
    // The port of the camera the last scan would update (0 none).
    int m_nSeenPort = 0;
    // The state line as the door last had it: written again only when that changes, so that
    // what the update command puts there meanwhile stays.
    std::string m_strDoorLine;
    // 1 from a click on the update button until the box of the update's final status has been
    // closed (or until it turns out not to start): clicks meanwhile are ignored.
    int m_bBusy = 0;
    // 1 when the update took the focus from its button to the bar; it goes back when the button
    // can be pressed again.
    int m_bFocusMoved = 0;
    // 1 while the question whether to close during an update is up.
    int m_bAsking = 0;
    // 1 once the teardown has begun: notifications then show nothing.
    int m_bClosing = 0;
    MessageBoxFn m_pfnMessageBox = &::MessageBoxW;
};
