// How the window goes: asked first by an owner's close during an update, unasked when the system
// ends the session, and the teardown of everything it started.
#include "app/update_dlg.h"

#include <iterator>

#include "frontend/texts.h"
#include "res/resource.h"

namespace {

constexpr wchar_t kDialogClass[] = L"#32770";
// How long the session's end waits for the stopped update's worker.
constexpr ULONGLONG kSessionEndWaitMs = 3000;

struct QuestionSearch {
    HWND owner;
    HWND found;
};

// A message box of this thread that `owner` owns.
BOOL CALLBACK FindOwnedBox(HWND wnd, LPARAM param) {
    auto* search = reinterpret_cast<QuestionSearch*>(param);
    wchar_t cls[16] = L"";
    GetClassNameW(wnd, cls, static_cast<int>(std::size(cls)));
    if (GetWindow(wnd, GW_OWNER) != search->owner || lstrcmpW(cls, kDialogClass) != 0) return TRUE;
    search->found = wnd;
    return FALSE;
}

} // namespace

void CUpdateDlg::OnCancel() {
    if (IsUpdateUnderWay() && !AskToClose()) return;
    CDialog::OnCancel();
}

// "No" is the default button, so that Space or Enter, pressed as they were a moment ago, keep the
// update. The update goes on while the question is up. true: close.
bool CUpdateDlg::AskToClose() {
    // A second close while the question is up (only a tool can send one) asks nothing more.
    if (m_bAsking) return false;
    m_bAsking = 1;
    const int answer =
        m_pfnMessageBox(m_hWnd, GetText(texts::kTextCloseQuestion), GetText(texts::kTextBoxCaption),
                        MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
    m_bAsking = 0;
    return answer == IDYES;
}

// The update has ended under the question: it is answered "No" for the owner, who then sees the
// end's own box instead of a question about an update that is no longer running.
void CUpdateDlg::DismissQuestion() {
    QuestionSearch search = {m_hWnd, nullptr};
    EnumThreadWindows(GetCurrentThreadId(), &FindOwnedBox, reinterpret_cast<LPARAM>(&search));
    if (search.found)
        ::SendMessageW(search.found, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED),
                       reinterpret_cast<LPARAM>(::GetDlgItem(search.found, IDNO)));
}

// The system ends the process soon after this returns, and asks nobody: the camera is told now
// that its update ends, and the working file goes. The wait is bounded, as the system's patience
// is: a worker that waits for a box lower on this thread's stack cannot end before the box does.
LRESULT CUpdateDlg::OnEndSession(WPARAM ending, LPARAM) {
    if (!ending) return 0;
    m_bClosing = 1;
    StopWorker(kSessionEndWaitMs);
    DeleteWorkingFile();
    EndDialog(IDCANCEL);
    return 0;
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
