// What the window shows: each status of an update, the monitor's scans, and the door's rules over
// both (what Update does, what the state line says); the boxes with the cause of a failure.
#include "app/update_dlg.h"

#include <iterator>
#include <string>

#include "frontend/outcome.h"
#include "frontend/texts.h"
#include "res/resource.h"

LRESULT CUpdateDlg::OnUpdateStatus(WPARAM value, LPARAM code) {
    // The window is going: the teardown has cancelled the worker, which ends after its final
    // notifications, and those show nothing now.
    if (m_bClosing) return 1;
    // With the version comes the database version of the image being sent; an image without one
    // shows as the file read error, but the worker goes on.
    const flash::VersionEvent& version = m_view.Version();
    const bool known = code != kStatusVersion || version.databaseKnown;
    // The message's value is the status's own unsigned one, widened to WPARAM by its sender.
    const int status = static_cast<int>(code);
    ShowView(status, frontend::ViewOfStatus(status, platform::SystemCast<unsigned>(value),
                                            known ? &version.databaseVersion : nullptr));
    return 1;
}

LRESULT CUpdateDlg::OnCamerasSeen(WPARAM cameras, LPARAM port) {
    if (m_bClosing) return 0;
    const int count = platform::SystemCast<int>(cameras);
    m_nSeenPort = count > 0 ? static_cast<int>(port) : 0;
    m_door.Seen(count, m_nSeenPort ? "COM" + std::to_string(m_nSeenPort) : "");
    // A scan without the camera clears the bar, as it always has; not during an update, whose
    // own end follows.
    if (count == 0 && !IsUpdateUnderWay()) m_progress.SetPos(0);
    ShowDoor();
    return 0;
}

// The bar, the button and the state line, the box and the version line, in that order; the
// button's clicks count again only once the box has been closed. At an end the door has the
// button and the state line: after a success Update waits for the camera to go and come back,
// after a failure the line says so until the next update starts.
void CUpdateDlg::ShowView(int code, const frontend::StatusView& view) {
    // The question whether to close is moot once the update has ended.
    if (view.ends && m_bAsking) DismissQuestion();
    if (view.progress != frontend::kUnchanged) m_progress.SetPos(view.progress);
    if (view.ends) {
        m_door.Ended(code);
        ShowDoor();
    }
    if (view.boxText != frontend::kUnchanged) {
        const UINT icon = view.box == outcome::kWarningBox ? MB_ICONWARNING : MB_ICONERROR;
        ShowBoxText(view.ends ? EndBoxText(view.boxText) : CString(GetText(view.boxText)), icon);
    }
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

// The box's text, and under it why the update failed, in the owner's language, as the command
// line says it.
CString CUpdateDlg::EndBoxText(int textIndex) const {
    CString text = GetText(textIndex);
    std::string cause;
    if (m_update && m_update->HowEnded() == frontend::CCameraUpdate::End::NotOpened)
        cause = texts::Format(m_settings.lang, texts::kCauseCannotOpen, {m_update->OpenError()});
    else if (m_update)
        cause = m_update->Cause(m_settings.lang);
    if (!cause.empty()) text += L"\r\n\r\n" + WindowText(cause);
    return text;
}

// The door's state line and button. The line is written only when the door's changes, so that
// the update command's own text (the preparation's) stays meanwhile.
void CUpdateDlg::ShowDoor() {
    const std::string line = m_door.StateLine().Text(m_settings.lang);
    if (line != m_strDoorLine) {
        m_strDoorLine = line;
        GetDlgItem(IDC_STATE).SetWindowText(WindowText(line).c_str());
    }
    const bool enabled = m_door.UpdateEnabled();
    GetDlgItem(IDC_UPDATE).EnableWindow(enabled ? TRUE : FALSE);
    if (enabled && !m_bBusy) GiveFocusBack();
}

// Only once the update's box has been closed: until then a click on the button, which only a
// tool can send while the box disables the window, is ignored. It would start an update inside
// the box's own message loop and wait there for the worker that waits for the box.
void CUpdateDlg::EndUpdate() {
    m_bBusy = 0;
    if (m_door.UpdateEnabled()) GiveFocusBack();
}

// The focus that the update parked on the bar goes back to Update once it can be pressed again,
// so that Space tries again rather than quitting; not where the owner has moved it meanwhile, nor
// while another program is in front (the focus would activate this window behind their back).
void CUpdateDlg::GiveFocusBack() {
    if (!m_bFocusMoved) return;
    m_bFocusMoved = 0;
    if (::GetFocus() != m_progress.GetSafeHwnd()) return;
    SendMessage(WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(IDC_UPDATE).GetSafeHwnd()),
                TRUE);
}

void CUpdateDlg::ShowBox(int textIndex, UINT icon) {
    ShowBoxText(GetText(textIndex), icon);
}

void CUpdateDlg::ShowBoxText(const CString& text, UINT icon) {
    m_pfnMessageBox(m_hWnd, text.c_str(), GetText(texts::kTextBoxCaption), MB_OK | icon);
}
