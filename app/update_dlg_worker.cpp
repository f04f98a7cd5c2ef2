// The update's worker: started through the update core, waited for before the next one, and
// stopped when the window goes.
#include "app/update_dlg.h"

#include <string>

#include "frontend/texts.h"
#include "res/resource.h"

namespace {

// Sleeps until the update's worker has ended, as its last act signals `ended`, or until one of
// the messages `wakeMask` selects comes; `onWake` handles those and gives 0 to stop waiting. 1 the
// worker has ended (or none ran), 0 stopped or `limitMs` passed.
template <class OnWake>
int WaitForWorkerEnd(frontend::CCameraUpdate* update, HANDLE ended, DWORD wakeMask, OnWake onWake,
                     ULONGLONG limitMs = INFINITE) {
    const ULONGLONG start = GetTickCount64();
    while (update && update->Running()) {
        const ULONGLONG waited = GetTickCount64() - start;
        if (limitMs != INFINITE && waited >= limitMs) return 0;
        const DWORD timeout = limitMs == INFINITE ? INFINITE : static_cast<DWORD>(limitMs - waited);
        const DWORD woke =
            MsgWaitForMultipleObjectsEx(1, &ended, timeout, wakeMask, MWMO_INPUTAVAILABLE);
        if (woke == WAIT_OBJECT_0) break;
        if (woke == WAIT_FAILED) Sleep(1); // no event: the look above is the wait
        if (woke != WAIT_TIMEOUT && !onWake()) return 0;
    }
    // After its last act the worker only returns.
    if (update) update->Wait();
    return 1;
}

} // namespace

// The previous worker may still be closing the file and the port, or sending its last status,
// after its final status; a new update must not overlap it. 0 when the window closes meanwhile.
int CUpdateDlg::WaitForPreviousWorker() {
    return WaitForWorkerEnd(m_update.get(), m_hWorkerEnded, QS_ALLINPUT, [this] {
        PumpMessages();
        return !IsEnding();
    });
}

void CUpdateDlg::StartWorker() {
    m_progress.SetPos(0);
    // A disabled button cannot keep the focus: without a move it would be lost, and Tab would no
    // longer reach Exit during the update. Not Exit itself: someone who presses Space again, as
    // the window shows nothing for its first half second, would be asked whether to close. The
    // bar takes no key, and Tab still reaches Exit from it.
    HWND update = GetDlgItem(IDC_UPDATE).GetSafeHwnd();
    if (::GetFocus() == update) {
        SendMessage(WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(m_progress.GetSafeHwnd()), TRUE);
        m_bFocusMoved = 1;
    }
    m_door.Started();
    ShowDoor();
    frontend::FoundCamera camera;
    camera.device = "COM" + std::to_string(m_nSeenPort);
    m_settings.image = m_strFilePath.empty() ? m_workingFile.Path() : m_strFilePath;
    m_update = std::make_unique<frontend::CCameraUpdate>(camera, m_settings, m_view);
    if (m_hWorkerEnded) ResetEvent(m_hWorkerEnded);
    // A port that does not open, or a worker that cannot start, ends the update at once, as a
    // link error, through the view as any end.
    m_pfnStartWorker(*m_update);
}

void CUpdateDlg::StopWorker(ULONGLONG limitMs) {
    // A worker waiting on a silent device gives up within a tenth of a second; one blocked
    // sending us a notification gets it handled (it shows nothing now) and then gives up. A
    // camera taking the image is told that it ends.
    if (m_update) m_update->Stop();
    WaitForWorkerEnd(
        m_update.get(), m_hWorkerEnded, QS_SENDMESSAGE,
        [] {
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
            return 1;
        },
        limitMs);
}
