// The window itself: its making, its messages, its DPI, its system menu and the About box. The
// rest of its jobs have files of their own (update_dlg_*.cpp).
#include "app/update_dlg.h"

#include <iterator>
#include <string>

#include "app/banner.h"
#include "build_info.h"
#include "framework/file_dialog.h"
#include "frontend/texts.h"
#include "res/resource.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the text table is UTF-16");

namespace {

constexpr char kProductName[] = "Kestrix UPDATER";
constexpr wchar_t kTitle[] = L"Kestrix UPDATER";
constexpr wchar_t kFileFilter[] = L"bin文件 ( *.bin)|*.bin|";
constexpr short kProgressMax = 100;

// The image's database version, as the version line shows it: signed.
std::string ShownDatabaseVersion(uint32_t version) {
    return std::to_string(static_cast<int32_t>(version));
}

} // namespace

const WORD CUpdateDlg::kImageResource = IDR_IMAGE;

CUpdateDlg::CUpdateDlg(HWND parent)
    : CDialog(IDD_UPDATE_DIALOG, parent),
      m_hIcon(LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME))),
      m_monitor(std::make_shared<CMonitorState>()), m_bConnected(m_monitor->connected),
      m_nPort(m_monitor->port), m_hStopEvent(m_monitor->stopEvent), m_nBannerId(IDB_BANNER),
      m_nBanner2xId(IDB_BANNER_2X) {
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

CString CUpdateDlg::AboutText() {
    const uint16_t lang = GetSystemDefaultLangID();
    std::string version = KESTRIX_TOOL_VERSION;
    if (KESTRIX_HAS_PRIVATE_BUILD) version += std::string(" (") + KESTRIX_PRIVATE_BUILD + ")";
    std::string text = std::string(kProductName) + "\n" +
                       texts::Format(lang, texts::kTextAboutVersion, {version}) + "\n";
    // A build for no vendor of its own names the product there; that is said once.
    if (std::string(KESTRIX_COMPANY_NAME) != kProductName) text += KESTRIX_COMPANY_NAME "\n";
    if (KESTRIX_HAS_COPYRIGHT) text += KESTRIX_COPYRIGHT "\n";
    text += "\n" + texts::Format(lang, texts::kTextAboutImage,
                                 {ShownDatabaseVersion(KESTRIX_IMAGE_DB_VERSION)});
    return WindowText(text);
}

const MessageMap* CUpdateDlg::GetMessageMap() const {
    static const MessageMapEntry entries[] = {
        {WM_PAINT, 0, 0, msgmap::Void<CUpdateDlg, &CUpdateDlg::OnPaint>},
        {WM_QUERYDRAGICON, 0, 0, msgmap::Cursor<CUpdateDlg, &CUpdateDlg::OnQueryDragIcon>},
        {WM_COMMAND, BN_CLICKED, IDC_SETUP, msgmap::Void<CUpdateDlg, &CUpdateDlg::OnSetup>},
        {WM_COMMAND, BN_CLICKED, IDC_UPDATE, msgmap::Void<CUpdateDlg, &CUpdateDlg::OnUpdate>},
        {WM_COMMAND, BN_CLICKED, IDC_FILE, msgmap::Void<CUpdateDlg, &CUpdateDlg::OnFileSelect>},
        {WM_UPDATE_STATUS, 0, 0, msgmap::WParamLParam<CUpdateDlg, &CUpdateDlg::OnUpdateStatus>},
        {WM_CAMERAS_SEEN, 0, 0, msgmap::WParamLParam<CUpdateDlg, &CUpdateDlg::OnCamerasSeen>},
        {kMsgCtlColor, 0, 0, msgmap::CtlColor<CUpdateDlg, &CUpdateDlg::OnCtlColor>},
        {WM_SYSCOMMAND, 0, 0, msgmap::Handled<CUpdateDlg, &CUpdateDlg::OnSysCommand>},
        {WM_DPICHANGED, 0, 0, msgmap::WParamLParam<CUpdateDlg, &CUpdateDlg::OnDpiChanged>},
        {WM_ENDSESSION, 0, 0, msgmap::WParamLParam<CUpdateDlg, &CUpdateDlg::OnEndSession>},
    };
    static const MessageMap map = {CDialog::GetMessageMap(), entries, std::size(entries)};
    return &map;
}

void CUpdateDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_PROGRESS, m_progress);
}

BOOL CUpdateDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
    SetWindowText(kTitle);

    LoadUiFont();
    TakeOverDpiChanges();
    ApplyDpi(m_nDpiOverride ? m_nDpiOverride : static_cast<int>(GetDpi()), nullptr);
    CenterWindow(GetDesktopWindow());
    GetDlgItem(IDC_SETUP).ShowWindow(SW_HIDE);
    GetDlgItem(IDC_FILE).ShowWindow(SW_HIDE);
    m_progress.SetRange(0, kProgressMax);
    m_progress.SetPos(0);
    GetDlgItem(IDC_VERSION).SetWindowText(L"");
    SetControlTexts();
    AddAboutToSystemMenu();

    // Unnamed: a second copy of the tool must not be able to stop this one's monitor.
    m_hStopEvent.Attach(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    m_nPort = 0;
    m_monitor->window = m_hWnd;
    m_view.SetWindow(m_hWnd);
    StartMonitor();
    return TRUE;
}

// ---- the window at its DPI ----

void CUpdateDlg::ApplyDpi(int dpi, const POINT* topLeft) {
    m_nDpi = dpi;
    SetUiFont(dpi);
    SIZE banner = {};
    SetBanner(dpi, &banner);
    const layout::WindowLayout l = layout::LayOut(dpi, banner);
    SizeClientTo(l.client, topLeft);
    LayOut(l);
}

void CUpdateDlg::SetBanner(int dpi, SIZE* size) {
    SIZE plain = {layout::kBannerWidth, layout::kBannerHeight};
    HBITMAP bitmap = LoadBanner(m_nBannerId, m_nBanner2xId, dpi, &plain);
    *size = SIZE{layout::Scale(plain.cx, dpi), layout::Scale(plain.cy, dpi)};
    // The control lets go of the old picture before it is deleted.
    GetDlgItem(IDC_STATIC)
        .SendMessage(STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap));
    m_bmpBanner.Attach(bitmap);
}

// The outer size that gives this client area under the window's own frame, whatever the frame
// takes at this DPI; at `topLeft` when given.
void CUpdateDlg::SizeClientTo(SIZE client, const POINT* topLeft) {
    RECT outer;
    RECT inner;
    GetWindowRect(&outer);
    GetClientRect(&inner);
    const int width = client.cx + (outer.right - outer.left) - inner.right;
    const int height = client.cy + (outer.bottom - outer.top) - inner.bottom;
    const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | (topLeft ? 0 : SWP_NOMOVE);
    SetWindowPos(m_hWnd, nullptr, topLeft ? topLeft->x : 0, topLeft ? topLeft->y : 0, width, height,
                 flags);
}

void CUpdateDlg::LayOut(const layout::WindowLayout& l) {
    const struct {
        int id;
        const RECT& at;
    } places[] = {{IDC_STATIC, l.banner},     {IDC_SETUP, l.setup},    {IDC_STATE, l.state},
                  {IDC_FILE, l.file},         {IDC_UPDATE, l.update},  {IDCANCEL, l.exit},
                  {IDC_PROGRESS, l.progress}, {IDC_VERSION, l.version}};
    for (const auto& p : places)
        GetDlgItem(p.id).MoveWindow(p.at.left, p.at.top, p.at.right - p.at.left,
                                    p.at.bottom - p.at.top);
}

// A window moved to a monitor of another DPI is laid out for it, where the system suggests.
LRESULT CUpdateDlg::OnDpiChanged(WPARAM dpi, LPARAM suggested) {
    const int newDpi = LOWORD(dpi);
    if (newDpi <= 0) return 0;
    const auto* rect = reinterpret_cast<const RECT*>(suggested);
    const POINT topLeft = rect ? POINT{rect->left, rect->top} : POINT{0, 0};
    ApplyDpi(newDpi, rect ? &topLeft : nullptr);
    return 0;
}

void CUpdateDlg::SetControlTexts() {
    GetDlgItem(IDC_SETUP).SetWindowText(GetText(texts::kTextSetup));
    GetDlgItem(IDC_SETUP).ShowWindow(SW_HIDE);
    GetDlgItem(IDCANCEL).SetWindowText(GetText(texts::kTextExit));
    GetDlgItem(IDC_UPDATE).SetWindowText(GetText(texts::kTextUpdate));
    GetDlgItem(IDC_FILE).SetWindowText(GetText(texts::kTextFilePath));
    GetDlgItem(IDC_STATE).SetWindowText(GetText(texts::kTextStateSearching));
}

// ---- the system menu ----

void CUpdateDlg::AddAboutToSystemMenu() {
    HMENU menu = GetSystemMenu(m_hWnd, FALSE);
    if (!menu) return;
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, IDM_ABOUT, GetText(texts::kTextAbout));
}

bool CUpdateDlg::OnSysCommand(WPARAM command, LPARAM) {
    // The low four bits are the system's own.
    if ((command & 0xFFF0) != IDM_ABOUT) return false;
    m_pfnMessageBox(m_hWnd, AboutText().c_str(), GetText(texts::kTextAbout),
                    MB_OK | MB_ICONINFORMATION);
    return true;
}

// ---- painting ----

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

void CUpdateDlg::OnFileSelect() {
    CFileDialog dialog(TRUE, nullptr, L"", OFN_EXPLORER | OFN_HIDEREADONLY, kFileFilter, this);
    if (dialog.DoModal() == IDOK) m_strFilePath = dialog.GetPathName();
}
