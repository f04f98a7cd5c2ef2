// The update command up to its worker: what pressing Update does, the working file, and the
// preparation wait, which keeps the window's messages flowing.
#include "app/update_dlg.h"

#include "frontend/texts.h"
#include "res/resource.h"

namespace {

constexpr DWORD kPrepPauseMs = 500;
constexpr int kPrepStep = 5;
constexpr int kProgressMax = 100;
constexpr uint8_t kPrepRunning = 1;
constexpr uint8_t kPrepDone = 2;

} // namespace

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
    using Press = frontend::CDoorState::Press;
    // From the click to the update's final status, further clicks start nothing: the preparation
    // pumps messages, and the button may come back before the worker has ended.
    if (m_bBusy) return;
    const Press press = m_door.OnPress();
    // Only a tool can click the button then, since it is disabled: nothing starts, nothing is said.
    if (press == Press::Wait || press == Press::Running) return;
    m_bBusy = 1;
    m_progress.SetPos(0);
    if (press == Press::NoCamera) {
        ShowBox(texts::kTextNoDevice, MB_ICONERROR);
    } else if (press == Press::SeveralCameras) {
        ShowBox(texts::kTextSeveralCameras, MB_ICONERROR);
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
