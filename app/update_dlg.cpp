#include "app/update_dlg.h"

#include <iterator>
#include <string>

#include "framework/file_dialog.h"
#include "frontend/outcome.h"
#include "frontend/status_view.h"
#include "frontend/texts.h"
#include "res/resource.h"
#include "serial/setupapi_ports.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the text table is UTF-16");

namespace {

constexpr wchar_t kTitle[] = L"Kestrix UPDATER";
// The working file: a new file of the tool's own in the user's temporary folder.
constexpr wchar_t kWorkingFilePrefix[] = L"TolmUpdate-";
constexpr wchar_t kWorkingFileSuffix[] = L".bin";
constexpr int kWorkingFileTries = 100;
constexpr wchar_t kResourceTypeOther[] = L"OTHER";
constexpr wchar_t kResourceTypeFont[] = L"OTF";
constexpr wchar_t kFileFilter[] = L"bin文件 ( *.bin)|*.bin|";

// The user-interface font.
constexpr wchar_t kUiFontFace[] = L"Elektra Text Pro";
constexpr int kUiFontHeight = 24;

// The banner's size, used for the layout when the bitmap cannot be loaded.
constexpr int kBannerWidth = 452;
constexpr int kBannerHeight = 211;

// The layout below the banner, in pixels.
constexpr int kExtraHeight = 180;
constexpr int kMargin = 5;
constexpr int kButtonsWidth = 260;
constexpr int kButtonWidth = 130;
constexpr int kButtonHeight = 35;
constexpr int kHiddenButtonWidth = 90;
constexpr int kHiddenButtonInset = 100;
constexpr int kLineHeight = 20;
constexpr int kProgressHeight = 25;
constexpr int kProgressInset = 15;
constexpr int kSetupY = 2;
constexpr int kStateY = 10;
constexpr int kFileY = 42;
constexpr int kProgressY = 52;
constexpr int kButtonsY = 90;
constexpr int kVersionY = 130;

constexpr short kProgressMax = 100;

// The preparation wait.
constexpr DWORD kPrepPauseMs = 500;
constexpr int kPrepStep = 5;
constexpr uint8_t kPrepRunning = 1;
constexpr uint8_t kPrepDone = 2;

// The monitor ends within one scan plus its stop check; this bounds the teardown's wait for it.
constexpr DWORD kMonitorStopWaitMs = 10000;
// How often the wait for the monitor looks at the message queue.
constexpr unsigned kMonitorPollMs = 10;

// Waits up to `timeoutMs` for `ended` while handling the messages other threads send to this
// thread's windows, so that a thread blocked in SendMessageW to us can finish. 1 it has ended.
template <class Ended> int WaitHandlingSentMessages(Ended ended, ULONGLONG timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (!ended(kMonitorPollMs)) {
        if (GetTickCount64() >= deadline) return 0;
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    return 1;
}

// Sleeps until the update's worker has ended, as its last act signals `ended`, or until one of
// the messages `wakeMask` selects comes; `onWake` handles those and gives 0 to stop waiting. 1 the
// worker has ended (or none ran), 0 stopped.
template <class OnWake>
int WaitForWorkerEnd(frontend::CCameraUpdate* update, HANDLE ended, DWORD wakeMask, OnWake onWake) {
    while (update && update->Running()) {
        const DWORD woke =
            MsgWaitForMultipleObjectsEx(1, &ended, INFINITE, wakeMask, MWMO_INPUTAVAILABLE);
        if (woke == WAIT_OBJECT_0) break;
        if (woke == WAIT_FAILED) Sleep(1); // no event: the look above is the wait
        if (!onWake()) return 0;
    }
    // After its last act the worker only returns.
    if (update) update->Wait();
    return 1;
}

// The bytes of resource `type`/`id` of this program, valid for the process's life; nullptr when
// it is missing or empty.
const void* ResourceBytes(const wchar_t* type, WORD id, DWORD* size) {
    HMODULE module = AfxGetResourceHandle();
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (!found) return nullptr;
    *size = SizeofResource(module, found);
    HGLOBAL loaded = *size ? LoadResource(module, found) : nullptr;
    return loaded ? LockResource(loaded) : nullptr;
}

} // namespace

CUpdateDlg::CUpdateDlg(HWND parent)
    : CDialog(IDD_UPDATE_DIALOG, parent),
      m_hIcon(LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME))),
      m_monitor(std::make_shared<CMonitorState>()), m_bConnected(m_monitor->connected),
      m_nPort(m_monitor->port), m_hStopEvent(m_monitor->stopEvent), m_nBannerId(IDB_BANNER) {
    // Manual reset: set by the worker's last act, cleared before the next worker starts.
    m_hWorkerEnded.Attach(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE ended = m_hWorkerEnded;
    m_settings.workerEnded = [ended] {
        if (ended) SetEvent(ended);
    };
    m_settings.lang = GetSystemDefaultLangID();
}

// The update waits for its worker when it goes; with the window gone, the worker's messages fail
// at once, so that wait ends.
CUpdateDlg::~CUpdateDlg() = default;

const wchar_t* CUpdateDlg::GetText(int index) {
    return reinterpret_cast<const wchar_t*>(texts::TextFor(GetSystemDefaultLangID(), index));
}

const MessageMap* CUpdateDlg::GetMessageMap() const {
    static const MessageMapEntry entries[] = {
        {WM_PAINT, 0, 0, msgmap::Void<CUpdateDlg, &CUpdateDlg::OnPaint>},
        {WM_QUERYDRAGICON, 0, 0, msgmap::Cursor<CUpdateDlg, &CUpdateDlg::OnQueryDragIcon>},
        {WM_COMMAND, BN_CLICKED, IDC_SETUP, msgmap::Void<CUpdateDlg, &CUpdateDlg::OnSetup>},
        {WM_COMMAND, BN_CLICKED, IDC_UPDATE, msgmap::Void<CUpdateDlg, &CUpdateDlg::OnUpdate>},
        {WM_COMMAND, BN_CLICKED, IDC_FILE, msgmap::Void<CUpdateDlg, &CUpdateDlg::OnFileSelect>},
        {WM_UPDATE_STATUS, 0, 0, msgmap::WParamLParam<CUpdateDlg, &CUpdateDlg::OnUpdateStatus>},
        {kMsgCtlColor, 0, 0, msgmap::CtlColor<CUpdateDlg, &CUpdateDlg::OnCtlColor>},
    };
    static const MessageMap map = {CDialog::GetMessageMap(), entries, std::size(entries)};
    return &map;
}

void CUpdateDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_PROGRESS, m_progress);
}

void CUpdateDlg::LoadUiFont() {
    DWORD size = 0;
    const void* data = ResourceBytes(kResourceTypeFont, IDR_FONT_BOLD, &size);
    if (!data) return;
    DWORD added = 0;
    m_hFontRes = AddFontMemResourceEx(const_cast<void*>(data), size, nullptr, &added);
}

BOOL CUpdateDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    LoadUiFont();
    static_assert(texts::kCharsetAnsi == ANSI_CHARSET && texts::kCharsetGb2312 == GB2312_CHARSET &&
                      texts::kCharsetChineseBig5 == CHINESEBIG5_CHARSET,
                  "the font's character sets are the Win32 ones");
    m_fontUi.Attach(CreateFontW(kUiFontHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                texts::UiFontCharset(GetSystemDefaultLangID()), OUT_DEFAULT_PRECIS,
                                CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS,
                                kUiFontFace));
    for (int id : {IDC_UPDATE, IDCANCEL, IDC_VERSION, IDC_STATE})
        GetDlgItem(id).SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(m_fontUi.GetHandle()),
                                   TRUE);
    SetWindowText(kTitle);

    int width = 0;
    int height = 0;
    SetBannerAndSize(&width, &height);
    LayOut(width, height);
    GetDlgItem(IDC_SETUP).ShowWindow(SW_HIDE);
    GetDlgItem(IDC_FILE).ShowWindow(SW_HIDE);
    m_progress.SetRange(0, kProgressMax);
    m_progress.SetPos(0);
    GetDlgItem(IDC_VERSION).SetWindowText(L"");
    SetControlTexts();

    // Unnamed: a second copy of the tool must not be able to stop this one's monitor.
    m_hStopEvent.Attach(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    m_nPort = 0;
    m_monitor->window = m_hWnd;
    m_view.SetWindow(m_hWnd);
    StartMonitor();
    return TRUE;
}

void CUpdateDlg::SetBannerAndSize(int* width, int* height) {
    *width = kBannerWidth;
    *height = kBannerHeight;
    BITMAP info = {};
    if (m_bmpBanner.LoadBitmap(m_nBannerId) && m_bmpBanner.GetBitmap(&info)) {
        *width = info.bmWidth;
        *height = info.bmHeight;
        GetDlgItem(IDC_STATIC)
            .SendMessage(STM_SETIMAGE, IMAGE_BITMAP,
                         reinterpret_cast<LPARAM>(m_bmpBanner.GetHandle()));
    }
    RECT rect;
    GetWindowRect(&rect);
    MoveWindow(rect.left, rect.top, *width, *height + kExtraHeight, TRUE);
    // The layout's outer size leaves the client area room for the bottom line and a margin under
    // the frame of 96 DPI. Where the frame takes more (a taller caption at a higher DPI), the
    // window grows by that much; the width stays, and with it the lines cut by the frame.
    RECT client;
    GetClientRect(&client);
    const int needed = *height + kVersionY + kLineHeight + kMargin;
    if (client.bottom < needed)
        MoveWindow(rect.left, rect.top, *width, *height + kExtraHeight + needed - client.bottom,
                   TRUE);
    CenterWindow(GetDesktopWindow());
}

// Client coordinates, so they start at 0, 0 wherever the system has put the window.
void CUpdateDlg::LayOut(int w, int h) {
    const int gap = (w - kButtonsWidth) / 3;
    const int hiddenX = w - kHiddenButtonInset;
    GetDlgItem(IDC_SETUP).MoveWindow(hiddenX, h + kSetupY, kHiddenButtonWidth, kButtonHeight);
    GetDlgItem(IDC_STATE).MoveWindow(kMargin, h + kStateY, w, kLineHeight);
    GetDlgItem(IDC_FILE).MoveWindow(hiddenX, h + kFileY, kHiddenButtonWidth, kButtonHeight);
    GetDlgItem(IDC_UPDATE).MoveWindow(kMargin + gap, h + kButtonsY, kButtonWidth, kButtonHeight);
    GetDlgItem(IDCANCEL).MoveWindow(kMargin + 2 * gap + kButtonWidth, h + kButtonsY, kButtonWidth,
                                    kButtonHeight);
    m_progress.MoveWindow(kMargin, h + kProgressY, w - kProgressInset, kProgressHeight);
    GetDlgItem(IDC_VERSION).MoveWindow(kMargin, h + kVersionY, w, kLineHeight);
}

void CUpdateDlg::SetControlTexts() {
    GetDlgItem(IDC_SETUP).SetWindowText(GetText(texts::kTextSetup));
    GetDlgItem(IDC_SETUP).ShowWindow(SW_HIDE);
    GetDlgItem(IDCANCEL).SetWindowText(GetText(texts::kTextExit));
    GetDlgItem(IDC_UPDATE).SetWindowText(GetText(texts::kTextUpdate));
    GetDlgItem(IDC_FILE).SetWindowText(GetText(texts::kTextFilePath));
    GetDlgItem(IDC_STATE).SetWindowText(GetText(texts::kTextStateSearching));
}

void CUpdateDlg::StartMonitor() {
    auto* reference = new std::shared_ptr<CMonitorState>(m_monitor);
    if (!m_monitorThread.Start(&CUpdateDlg::MonitorThreadProc, reference)) delete reference;
}

BOOL CUpdateDlg::PreTranslateMessage(MSG* msg) {
    // Escape must not close the window, nor Return press a button.
    if (msg->message == WM_KEYDOWN && (msg->wParam == VK_ESCAPE || msg->wParam == VK_RETURN))
        return TRUE;
    return CDialog::PreTranslateMessage(msg);
}

void CUpdateDlg::OnPaint() {
    CPaintDC dc(*this);
    if (!IsIconic()) return;
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    RECT client;
    GetClientRect(&client);
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CUpdateDlg::OnQueryDragIcon() {
    return m_hIcon;
}

HBRUSH CUpdateDlg::OnCtlColor(HDC dc, HWND wnd, UINT ctlType) {
    HBRUSH brush = reinterpret_cast<HBRUSH>(DefWindowProcW(m_hWnd, WM_CTLCOLORMSGBOX + ctlType,
                                                           reinterpret_cast<WPARAM>(dc),
                                                           reinterpret_cast<LPARAM>(wnd)));
    CDC(dc).SelectObject(m_fontUi);
    return brush;
}

// ---- device discovery ----

int CUpdateDlg::GetPortFriendlyName(DWORD index, const wchar_t* className, wchar_t* buffer) {
    return discovery::GetPortFriendlyName(index, className, buffer);
}

int CUpdateDlg::FindDevicePort(CMonitorState& state) {
    return discovery::FindDevicePort(state.port);
}

void CUpdateDlg::MonitorDevice(CMonitorState& state) {
    HWND window = state.window;
    discovery::MonitorHooks hooks;
    hooks.findDevice = [&state] { return FindDevicePort(state); };
    hooks.onFound = [window] {
        SetDlgItemTextW(window, IDC_STATE, GetText(texts::kTextStateConnected));
    };
    hooks.onLost = [window] {
        SetDlgItemTextW(window, IDC_STATE, GetText(texts::kTextStateDisconnected));
        SendDlgItemMessageW(window, IDC_PROGRESS, PBM_SETPOS, 0, 0);
    };
    discovery::RunMonitor(state.stopEvent, state.connected, hooks);
}

unsigned CUpdateDlg::MonitorThreadProc(void* param) {
    std::unique_ptr<std::shared_ptr<CMonitorState>> reference(
        static_cast<std::shared_ptr<CMonitorState>*>(param));
    MonitorDevice(**reference);
    return 1;
}

// ---- the update command ----

int CUpdateDlg::ExtractResourceToFile(WORD id, const wchar_t* path) {
    DWORD size = 0;
    const void* data = ResourceBytes(kResourceTypeOther, id, &size);
    if (!data) return 0;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    BOOL ok = WriteFile(file, data, size, &written, nullptr);
    CloseHandle(file);
    return ok && written == size ? 1 : 0;
}

void CUpdateDlg::PumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

DWORD WINAPI CUpdateDlg::PrepareThreadProc(LPVOID param) {
    static_cast<CUpdateDlg*>(param)->m_nPrepState = kPrepDone;
    return 1;
}

void CUpdateDlg::OnUpdate() {
    // From the click to the update's final status, further clicks start nothing: the preparation
    // pumps messages, and the button may come back before the worker has ended.
    if (m_bBusy) return;
    m_bBusy = 1;
    m_progress.SetPos(0);
    if (!m_bConnected.load()) {
        ShowBox(texts::kTextNoDevice, MB_ICONERROR);
    } else if (WaitForPreviousWorker()) {
        m_nPrepState = kPrepRunning;
        if (!WriteWorkingFile()) {
            ShowBox(texts::kTextExtractFailed, MB_ICONERROR);
        } else {
            GetDlgItem(IDC_STATE).SetWindowText(GetText(texts::kTextStatePreparing));
            RunPreparation();
            // The window may have been closed while the preparation pumped its messages.
            if (!IsEnding()) {
                StartWorker();
                return;
            }
        }
    }
    m_bBusy = 0;
}

// The previous worker may still be closing the file and the port, or sending its last status,
// after its final status; a new update must not overlap it. 0 when the window closes meanwhile.
int CUpdateDlg::WaitForPreviousWorker() {
    return WaitForWorkerEnd(m_update.get(), m_hWorkerEnded, QS_ALLINPUT, [this] {
        PumpMessages();
        return !IsEnding();
    });
}

// A new file of the window's own, made so that no file that was there before is ever
// overwritten; the one of the previous update goes first. 1 written.
int CUpdateDlg::WriteWorkingFile() {
    DeleteWorkingFile();
    wchar_t dir[MAX_PATH + 1];
    const DWORD dirLen = GetTempPathW(MAX_PATH + 1, dir);
    if (dirLen == 0 || dirLen > MAX_PATH) return 0;
    const std::wstring base =
        std::wstring(dir) + kWorkingFilePrefix + std::to_wstring(GetCurrentProcessId());
    for (int n = 0; n < kWorkingFileTries; ++n) {
        const std::wstring path = base + L"-" + std::to_wstring(n) + kWorkingFileSuffix;
        HANDLE made = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (made == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return 0;
        }
        CloseHandle(made);
        m_strWorkingFile = path;
        return ExtractResourceToFile(IDR_IMAGE, path.c_str());
    }
    return 0;
}

void CUpdateDlg::DeleteWorkingFile() {
    if (m_strWorkingFile.empty()) return;
    DeleteFileW(m_strWorkingFile.c_str());
    m_strWorkingFile.clear();
}

void CUpdateDlg::RunPreparation() {
    if (m_bPrepareInline) {
        PrepareThreadProc(this);
    } else {
        HANDLE thread = CreateThread(nullptr, 0, &CUpdateDlg::PrepareThreadProc, this, 0, nullptr);
        if (thread)
            CloseHandle(thread);
        else
            PrepareThreadProc(this); // else the wait below would never end
    }
    int pos = 0;
    while (m_nPrepState.load() != kPrepDone) {
        Sleep(kPrepPauseMs);
        m_progress.SetPos(pos);
        pos += kPrepStep;
        if (pos > kProgressMax) pos = 0;
        PumpMessages();
    }
}

void CUpdateDlg::StartWorker() {
    m_progress.SetPos(0);
    // A disabled button cannot keep the focus: without a move it would be lost, and Tab would no
    // longer reach Exit during the update. Not Exit itself: someone who presses Space again, as
    // the window shows nothing for its first half second, would close it mid-update. The bar
    // takes no key, and Tab still reaches Exit from it.
    HWND update = GetDlgItem(IDC_UPDATE).GetSafeHwnd();
    if (::GetFocus() == update) {
        SendMessage(WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(m_progress.GetSafeHwnd()), TRUE);
        m_bFocusMoved = 1;
    }
    GetDlgItem(IDC_UPDATE).EnableWindow(FALSE);
    GetDlgItem(IDC_STATE).SetWindowText(GetText(texts::kTextStateUpdating));
    frontend::FoundCamera camera;
    camera.device = "COM" + std::to_string(m_nPort.load());
    m_settings.image = m_strFilePath.empty() ? m_strWorkingFile : m_strFilePath;
    m_update = std::make_unique<frontend::CCameraUpdate>(camera, m_settings, m_view);
    if (m_hWorkerEnded) ResetEvent(m_hWorkerEnded);
    // A port that does not open, or a worker that cannot start, ends the update at once, as a
    // link error, through the view as any end.
    m_pfnStartWorker(*m_update);
}

// Only once the update's box has been closed: until then a click on the button, which only a
// tool can send while the box disables the window, is ignored. It would start an update inside
// the box's own message loop and wait there for the worker that waits for the box.
void CUpdateDlg::EndUpdate() {
    m_bBusy = 0;
    if (!m_bFocusMoved) return;
    m_bFocusMoved = 0;
    // Space then starts the next try rather than quitting. Not while another program is in
    // front: the focus would activate this window behind the user's back.
    if (::GetActiveWindow() == m_hWnd)
        SendMessage(WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(IDC_UPDATE).GetSafeHwnd()),
                    TRUE);
}

void CUpdateDlg::ShowBox(int textIndex, UINT icon) {
    m_pfnMessageBox(m_hWnd, GetText(textIndex), GetText(texts::kTextBoxCaption), MB_OK | icon);
}

LRESULT CUpdateDlg::OnUpdateStatus(WPARAM value, LPARAM code) {
    // The window is going: the teardown has cancelled the worker, which ends after its final
    // notifications, and those show nothing now.
    if (m_bClosing) return 1;
    // With the version comes the database version of the image being sent; an image without one
    // shows as the file read error, but the worker goes on.
    const flash::VersionEvent& version = m_view.Version();
    const bool known = code != kStatusVersion || version.databaseKnown;
    // The message's value is the status's own unsigned one, widened to WPARAM by its sender.
    ShowView(frontend::ViewOfStatus(static_cast<int>(code), platform::SystemCast<unsigned>(value),
                                    known ? &version.databaseVersion : nullptr));
    return 1;
}

// The bar, the button, the state line, the box and the version line, in that order; the button's
// clicks count again only once the box has been closed.
void CUpdateDlg::ShowView(const frontend::StatusView& view) {
    if (view.progress != frontend::kUnchanged) m_progress.SetPos(view.progress);
    if (view.buttonBack) GetDlgItem(IDC_UPDATE).EnableWindow(TRUE);
    if (view.stateText != frontend::kUnchanged)
        GetDlgItem(IDC_STATE).SetWindowText(GetText(view.stateText));
    if (view.boxText != frontend::kUnchanged)
        ShowBox(view.boxText, view.box == outcome::kWarningBox ? MB_ICONWARNING : MB_ICONERROR);
    if (view.versionLine[0]) {
        wchar_t wide[frontend::kVersionLineSize];
        size_t i = 0;
        for (; view.versionLine[i] && i + 1 < std::size(wide); ++i)
            wide[i] = static_cast<unsigned char>(view.versionLine[i]);
        wide[i] = L'\0';
        GetDlgItem(IDC_VERSION).SetWindowText(wide);
    }
    if (view.ends) EndUpdate();
}

void CUpdateDlg::OnFileSelect() {
    CFileDialog dialog(TRUE, nullptr, L"", OFN_EXPLORER | OFN_HIDEREADONLY, kFileFilter, this);
    if (dialog.DoModal() == IDOK) m_strFilePath = dialog.GetPathName();
}

// ---- teardown ----

void CUpdateDlg::StopMonitor() {
    if (m_hStopEvent) SetEvent(m_hStopEvent);
    // The monitor sends the state line and the bar to this thread: keep handling those. One that
    // does not end in time keeps what it uses alive itself.
    if (WaitHandlingSentMessages([this](DWORD ms) { return m_monitorThread.Wait(ms); },
                                 kMonitorStopWaitMs))
        m_monitorThread.Release();
}

void CUpdateDlg::StopWorker() {
    // A worker waiting on a silent device gives up within a tenth of a second; one blocked
    // sending us a notification gets it handled (it shows nothing now) and then gives up.
    if (m_update) m_update->Stop();
    WaitForWorkerEnd(m_update.get(), m_hWorkerEnded, QS_SENDMESSAGE, [] {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        return 1;
    });
}

BOOL CUpdateDlg::DestroyWindow() {
    m_bClosing = 1;
    StopMonitor();
    StopWorker();
    DeleteWorkingFile();
    GetDlgItem(IDC_STATIC).SendMessage(STM_SETIMAGE, IMAGE_BITMAP, 0);
    m_bmpBanner.DeleteObject();
    m_fontUi.DeleteObject();
    if (m_hFontRes) RemoveFontMemResourceEx(m_hFontRes);
    m_hFontRes = nullptr;
    // A monitor that has not ended holds the event through its own reference.
    if (!m_monitorThread.IsRunning()) m_hStopEvent.Close();
    return CDialog::DestroyWindow();
}
