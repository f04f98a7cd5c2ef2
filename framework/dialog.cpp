#include "framework/dialog.h"

#include <commctrl.h>

#include <iterator>

#include "platform/dll_search.h"

namespace {

// Messages whose result a dialog procedure returns itself instead of through DWLP_MSGRESULT.
bool ReturnsResultDirectly(UINT msg) {
    return (msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC) || msg == WM_QUERYDRAGICON ||
           msg == WM_COMPAREITEM || msg == WM_VKEYTOITEM || msg == WM_CHARTOITEM;
}

// The progress bar's window class lives in comctl32 and must be registered before a template
// that names it is created. comctl32 is no known DLL, so it is not imported: an import would take
// a comctl32.dll lying beside the program. The library stays loaded, as its classes must.
void InitCommonControlsOnce() {
    // The static's initializer runs once per process, so a failed load is not tried again.
    static const BOOL done = [] {
        using InitFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
        HMODULE comctl = platform::LoadSystemLibrary(L"comctl32.dll");
        auto init = comctl ? reinterpret_cast<InitFn>(reinterpret_cast<void*>(
                                 ::GetProcAddress(comctl, "InitCommonControlsEx")))
                           : nullptr;
        INITCOMMONCONTROLSEX classes = {sizeof(classes), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        return init ? init(&classes) : FALSE;
    }();
    (void)done;
}

} // namespace

HINSTANCE AfxGetResourceHandle() {
    return ::GetModuleHandleW(nullptr);
}

void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
    control = pDX->m_pDlgWnd->GetDlgItem(id);
}

CDialog::CDialog(UINT templateId, HWND parent) : m_nIDTemplate(templateId), m_hParent(parent) {}

CDialog::~CDialog() {
    // By now the derived part is gone, so messages sent during this call find only CDialog's own
    // map.
    if (m_hWnd) ::DestroyWindow(m_hWnd);
}

const MessageMap* CDialog::GetMessageMap() const {
    static const MessageMapEntry entries[] = {
        {WM_COMMAND, BN_CLICKED, IDOK, msgmap::Void<CDialog, &CDialog::OnOK>},
        {WM_COMMAND, BN_CLICKED, IDCANCEL, msgmap::Void<CDialog, &CDialog::OnCancel>},
    };
    // The null base ends FindEntry's walk; a derived class's map points to this one to inherit OK
    // and Cancel.
    static const MessageMap map = {nullptr, entries, std::size(entries)};
    return &map;
}

BOOL CDialog::Create() {
    InitCommonControlsOnce();
    m_bEnding = 0;
    HWND hWnd =
        ::CreateDialogParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_nIDTemplate), m_hParent,
                             &CDialog::DialogProc, reinterpret_cast<LPARAM>(this));
    return hWnd != nullptr;
}

INT_PTR CDialog::DoModal() {
    if (!Create()) return -1;
    m_nModalResult = -1;
    MSG msg;
    // m_hWnd is tested too, because a handler may destroy the window without calling EndDialog.
    while (!m_bEnding && m_hWnd) {
        BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            // Leave the quit request for whoever runs the outer loop.
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (got == -1) break;
        if (!PreTranslateMessage(&msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                   SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
    DestroyWindow();
    return m_nModalResult;
}

// Only records the result and the wish to end. DoModal does the destroying; a caller that used
// Create must watch IsEnding and destroy the window itself.
void CDialog::EndDialog(int result) {
    m_nModalResult = result;
    m_bEnding = 1;
    // Wakes the modal loop if it waits in GetMessageW.
    if (m_hWnd) ::PostMessageW(m_hWnd, WM_NULL, 0, 0);
}

void CDialog::TakeOverDpiChanges() const {
    // DDC_DISABLE_ALL, of an enumeration that older headers lack; the call is looked up at run
    // time, since older systems have none.
    constexpr int kDisableAll = 0x0001;
    using BehaviorFn = BOOL(WINAPI*)(HWND, int, int);
    static const auto setBehavior = reinterpret_cast<BehaviorFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetDialogDpiChangeBehavior")));
    if (setBehavior && m_hWnd) setBehavior(m_hWnd, kDisableAll, kDisableAll);
}

BOOL CDialog::DestroyWindow() {
    if (!m_hWnd) return FALSE;
    // The handle is cleared only afterwards, since handlers still run for the messages this call
    // sends.
    BOOL destroyed = ::DestroyWindow(m_hWnd);
    m_hWnd = nullptr;
    return destroyed;
}

BOOL CDialog::PreTranslateMessage(MSG* msg) {
    // Turns Enter and Esc into IDOK and IDCANCEL commands, which reach OnOK and OnCancel through
    // the map.
    return ::IsDialogMessageW(m_hWnd, msg);
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    CDataExchange dx = {this, saveAndValidate};
    DoDataExchange(&dx);
    return TRUE;
}

BOOL CDialog::OnInitDialog() {
    // Binds the controls first, so an override that calls this one can use them afterwards.
    UpdateData(FALSE);
    return TRUE;
}

const MessageMapEntry* CDialog::FindEntry(UINT msg, WPARAM wParam) const {
    UINT key = (msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC) ? kMsgCtlColor : msg;
    for (const MessageMap* map = GetMessageMap(); map; map = map->base) {
        for (size_t i = 0; i < map->count; ++i) {
            const MessageMapEntry& entry = map->entries[i];
            if (entry.message != key) continue;
            // A click on OK arrives with wParam 1: high word 0 is BN_CLICKED, low word 1 is IDOK.
            // Both must match.
            if (key == WM_COMMAND && (entry.code != HIWORD(wParam) || entry.id != LOWORD(wParam)))
                continue;
            return &entry;
        }
    }
    return nullptr;
}

INT_PTR CDialog::Dispatch(UINT msg, WPARAM wParam, LPARAM lParam) {
    const MessageMapEntry* entry = FindEntry(msg, wParam);
    LRESULT result = 0;
    if (!entry || !entry->call(this, msg, wParam, lParam, &result)) return FALSE;
    // LRESULT and INT_PTR are the same width on each system.
    const INT_PTR direct = result;
    if (ReturnsResultDirectly(msg)) return direct;
    ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
        auto* self = reinterpret_cast<CDialog*>(lParam);
        ::SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
        self->m_hWnd = hWnd;
        return self->OnInitDialog();
    }
    auto* self = reinterpret_cast<CDialog*>(::GetWindowLongPtrW(hWnd, DWLP_USER));
    // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG has stored the pointer.
    if (!self) return FALSE;
    // The window's last message: unlinking both sides here keeps the object from using a dead
    // handle.
    if (msg == WM_NCDESTROY) {
        ::SetWindowLongPtrW(hWnd, DWLP_USER, 0);
        self->m_hWnd = nullptr;
        return FALSE;
    }
    return self->Dispatch(msg, wParam, lParam);
}
